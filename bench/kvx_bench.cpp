// `kvx play --fast` of a 60 s file and of an hour, and `kvx record --fast` of an hour, each run as
// the program is (a child process): the speed-up over real time (audio seconds per wall-clock
// second; goal at least 50x for each play) and the child's peak resident memory (goal under 30 MB
// for the hour's play at 48 kHz stereo, flat in the length played, and under 100 MB for the hour's
// recording). The files are 1 kHz sines written with libsndfile into a temporary folder; the
// hour's play reads its WAV from a FIFO that a child process writes, so no 691 MB file is made.
// And the processor time of a real-time play of the sample beside that of the same play with
// --fast (the work alone, without the wall clock's pacing). And the start of `scripts/kvx.sh play`
// on a configured tree: its wall time beside the program's own run of the same play (goal within
// 0.5 s), and beside that the build's own look at the up-to-date tree, which the script skips.
// And the window after exec in which SIGINT still ends kvx without its summary (until the dynamic
// loader has run the program's preinit array), beside that of a program that links only
// libsndfile and libFLAC (goal: about the same). Figures that depend on the machine are given as
// ratios to a baseline run beside them, with the machine's load.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path Folder()
{
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("kvx-bench-" + std::to_string(getpid()));
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

std::string SineFile(int rate, int format, double seconds)
{
    const fs::path path = Folder() / ("sine-" + std::to_string(rate) + "-" + std::to_string(format) + ".wav");
    if (fs::exists(path)) return path.string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return {};
    std::vector<double> block(2 * 4800);
    for (sf_count_t at = 0; at < static_cast<sf_count_t>(seconds * rate); at += 4800) {
        for (size_t i = 0; i < 4800; ++i) {
            block[2 * i] = block[2 * i + 1] = 0.5 * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(at + i) / rate);
        }
        sf_writef_double(sf, block.data(), 4800);
    }
    sf_close(sf);
    return path.string();
}

struct ChildRun {
    bool Ok = false;
    double WallSeconds = 0;
    double CpuSeconds = 0;  // user and system
    double PeakMb = 0;
};

double Load()
{
    double load = 0;
    getloadavg(&load, 1);
    return load;
}

// Starts a program with its output discarded; its process id (-1 where it could not fork).
pid_t Start(const std::string& path, std::vector<std::string> args)
{
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a program with its output discarded; its exit status and peak resident memory.
ChildRun Run(const std::string& path, const std::vector<std::string>& args)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Start(path, args);
    int status = 0;
    rusage usage{};
    ChildRun run;
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        run.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        run.PeakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    return run;
}

ChildRun RunKvx(const std::vector<std::string>& args) { return Run(KVX_PROGRAM, args); }

void Report(benchmark::State& state, const ChildRun& run, double audioSeconds)
{
    state.SetIterationTime(run.WallSeconds);
    state.counters["speedup_x"] = run.WallSeconds > 0 ? audioSeconds / run.WallSeconds : 0;
    state.counters["peak_MB"] = run.PeakMb;
    state.counters["load"] = Load();
    if (!run.Ok) state.SkipWithError("kvx failed");
}

void PlayFast(benchmark::State& state, const char* profile, int rate, int format)
{
    const std::string file = SineFile(rate, format, 60);
    std::vector<std::string> args = {"play", file, "--fast"};
    if (profile != nullptr) args.insert(args.end(), {"--device", std::string(KVX_PROFILE_DIR) + "/" + profile});
    for (auto _ : state) Report(state, RunKvx(args), 60);
}

void BM_PlayFastUac1_48k16(benchmark::State& state) { PlayFast(state, nullptr, 48000, SF_FORMAT_PCM_16); }
void BM_PlayFastUac2_48k16(benchmark::State& state) { PlayFast(state, "uac2-headset.json", 48000, SF_FORMAT_PCM_16); }
void BM_PlayFastUac2_96k24(benchmark::State& state) { PlayFast(state, "uac2-headset.json", 96000, SF_FORMAT_PCM_24); }

void BM_RecordFastHour(benchmark::State& state)
{
    const std::string file = (Folder() / "hour.flac").string();
    for (auto _ : state) Report(state, RunKvx({"record", file, "--seconds", "3600", "--fast"}), 3600);
}

// An hour of 48 kHz 16-bit stereo WAV into `fifo` from a child process: the header (with the
// hour's length: a pipe cannot be rewound to write it after) and a second of sine over and over.
pid_t WriteHourToFifo(const std::string& fifo)
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) _exit(1);
    constexpr uint32_t rate = 48000, seconds = 3600, blockAlign = 4;
    const uint32_t dataBytes = rate * seconds * blockAlign;
    std::vector<uint8_t> header(44);
    auto put = [&header](size_t at, uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) header[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    std::memcpy(header.data(), "RIFF", 4);
    put(4, 36 + dataBytes, 4);
    std::memcpy(header.data() + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 2, 2);
    put(24, rate, 4);
    put(28, rate * blockAlign, 4);
    put(32, blockAlign, 2);
    put(34, 16, 2);
    std::memcpy(header.data() + 36, "data", 4);
    put(40, dataBytes, 4);
    std::vector<int16_t> second(2 * rate);
    for (size_t i = 0; i < rate; ++i) {
        second[2 * i] = second[2 * i + 1] = static_cast<int16_t>(16000 * std::sin(2 * 3.14159265358979 * 1000.0 * i / rate));
    }
    auto writeAll = [fd](const void* data, size_t bytes) {
        for (const auto* p = static_cast<const uint8_t*>(data); bytes > 0;) {
            const ssize_t n = write(fd, p, bytes);
            if (n <= 0) _exit(1);
            p += n;
            bytes -= static_cast<size_t>(n);
        }
    };
    writeAll(header.data(), header.size());
    for (uint32_t s = 0; s < seconds; ++s) writeAll(second.data(), second.size() * sizeof(int16_t));
    _exit(0);
}

void BM_PlayFastHour(benchmark::State& state)
{
    const std::string fifo = (Folder() / "hour.wav").string();
    for (auto _ : state) {
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            state.SkipWithError("mkfifo failed");
            break;
        }
        const pid_t writer = WriteHourToFifo(fifo);
        Report(state, RunKvx({"play", fifo, "--fast"}), 3600);
        kill(writer, SIGTERM);
        waitpid(writer, nullptr, 0);
    }
}

const std::string SAMPLE = std::string(KVX_SOURCE_DIR) + "/samples/sine-440hz-48k-16bit-stereo.wav";

// The sample played in real time and with --fast in turn, five times each: the real-time play's
// processor time (user and system) as a share of its wall time, and over the --fast play's (the
// same work without the pacing); the --fast play's speed over the real-time play's wall time; the
// lowest and highest of the five.
void BM_PlayCpu(benchmark::State& state)
{
    for (auto _ : state) {
        const double load = Load();
        std::vector<double> share, overFast, speedup;
        double cpu = 0;
        bool ok = true;
        for (int run = 0; run < 5; ++run) {
            const ChildRun paced = RunKvx({"play", SAMPLE});
            const ChildRun fast = RunKvx({"play", SAMPLE, "--fast"});
            ok = ok && paced.Ok && fast.Ok && fast.CpuSeconds > 0;
            share.push_back(paced.CpuSeconds / paced.WallSeconds);
            overFast.push_back(fast.CpuSeconds > 0 ? paced.CpuSeconds / fast.CpuSeconds : 0);
            speedup.push_back(fast.WallSeconds > 0 ? paced.WallSeconds / fast.WallSeconds : 0);
            cpu += paced.CpuSeconds;
        }
        std::sort(share.begin(), share.end());
        std::sort(overFast.begin(), overFast.end());
        std::sort(speedup.begin(), speedup.end());
        state.SetIterationTime(cpu / 5);
        state.counters["core_share_min"] = share.front();
        state.counters["core_share_max"] = share.back();
        state.counters["over_fast_min_x"] = overFast.front();
        state.counters["over_fast_max_x"] = overFast.back();
        state.counters["fast_speedup_min_x"] = speedup.front();
        state.counters["fast_speedup_max_x"] = speedup.back();
        state.counters["load"] = load;
        if (!ok) state.SkipWithError("kvx failed");
    }
}

// The program's own run of the sample, then the same through scripts/kvx.sh on the configured
// tree (its build is up to date: the benchmark was built with it): the script's wall time over
// the program's. And the build's look at that up-to-date tree (what the script would call, and
// skips while nothing changed), over the program's run too. One run of the script comes first,
// untimed: the script calls the build when a file of the clone changed since its own last build,
// which a build by other means does not tell it.
void BM_ScriptStart(benchmark::State& state)
{
    const std::string scriptPath = std::string(KVX_SOURCE_DIR) + "/scripts/kvx.sh";
    if (!Run("/bin/bash", {scriptPath, "--version"}).Ok) state.SkipWithError("scripts/kvx.sh failed");
    for (auto _ : state) {
        const double load = Load();
        const ChildRun direct = RunKvx({"play", SAMPLE});
        const ChildRun script = Run("/bin/bash", {scriptPath, "play", SAMPLE});
        const ChildRun build = Run("/usr/bin/env", {"cmake", "--build", KVX_BUILD_DIR, "--target", "kvx"});
        state.SetIterationTime(script.WallSeconds);
        state.counters["play_s"] = direct.WallSeconds;
        state.counters["script_s"] = script.WallSeconds;
        state.counters["script_over_play_x"] = script.WallSeconds / direct.WallSeconds;
        state.counters["build_look_s"] = build.WallSeconds;
        state.counters["build_look_over_play_x"] = build.WallSeconds / direct.WallSeconds;
        state.counters["load"] = load;
        if (!direct.Ok || !script.Ok || !build.Ok) state.SkipWithError("kvx or its build failed");
    }
}

// Whether the process has a handler for SIGINT (its SigCgt mask).
bool CatchesSigint(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* status = std::fopen(path, "r");
    if (status == nullptr) return false;
    char line[256];
    bool caught = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "SigCgt:", 7) == 0) caught = (std::strtoull(line + 7, nullptr, 16) >> (SIGINT - 1)) & 1;
    }
    std::fclose(status);
    return caught;
}

// Milliseconds from the fork until the program takes SIGINT (looked at every 50 us); it is then
// killed.
double SignalWindowMs(const std::string& path, const std::vector<std::string>& args)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Start(path, args);
    if (pid < 0) return -1;
    while (!CatchesSigint(pid) && waitpid(pid, nullptr, WNOHANG) == 0) usleep(50);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ms;
}

// The two programs in turn, 100 times each: the median and the 90th percentile of each, with the
// machine's load when the runs began.
void BM_SignalWindow(benchmark::State& state)
{
    const std::string recording = (Folder() / "window.wav").string();
    for (auto _ : state) {
        std::vector<double> kvx, baseline;
        const double load = Load();
        for (int run = 0; run < 100; ++run) {
            kvx.push_back(SignalWindowMs(KVX_PROGRAM, {"record", recording, "--seconds", "60"}));
            baseline.push_back(SignalWindowMs(KVX_SIGNAL_BASELINE, {}));
        }
        std::sort(kvx.begin(), kvx.end());
        std::sort(baseline.begin(), baseline.end());
        state.SetIterationTime(kvx[50] / 1000);
        state.counters["kvx_ms"] = kvx[50];
        state.counters["kvx_p90_ms"] = kvx[90];
        state.counters["baseline_ms"] = baseline[50];
        state.counters["baseline_p90_ms"] = baseline[90];
        state.counters["median_ratio_x"] = kvx[50] / baseline[50];
        state.counters["p90_ratio_x"] = kvx[90] / baseline[90];
        state.counters["load"] = load;
        if (kvx.front() < 0 || baseline.front() < 0) state.SkipWithError("fork failed");
    }
}

BENCHMARK(BM_PlayFastUac1_48k16)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayFastUac2_48k16)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayFastUac2_96k24)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayFastHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RecordFastHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ScriptStart)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SignalWindow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder());
    return 0;
}
