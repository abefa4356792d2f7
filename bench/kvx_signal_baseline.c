/* The baseline of kvx_bench's BM_SignalWindow: a program that links only libsndfile and libFLAC
 * and takes SIGINT as kvx does, from its preinit array, once the dynamic loader has loaded and
 * linked them; then it waits to be killed. */
#include <FLAC/format.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

static void OnSignal(int signal) { (void)signal; }

static void TakeSignals(int argc, char** argv, char** env)
{
    (void)argc;
    (void)argv;
    (void)env;
    struct sigaction action = {0};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, NULL);
}

__attribute__((section(".preinit_array"), used)) static void (*const take)(int, char**, char**) = TakeSignals;

int main(void)
{
    /* Both libraries used, so that neither is dropped from what the loader loads. */
    if (sf_version_string() == NULL || FLAC__VERSION_STRING == NULL) return 1;
    pause();
    return 0;
}
