// Builds the precompiled header the test programs share (see kvx_test_pch in cmake/Kvx.cmake):
// nothing runs it.
int main() { return 0; }
