// kiv_sync_files beside rsync -a --delete, both run as programs on one tree
// of 20,000 files in 100 directories: a first copy into an empty
// destination, and a run with nothing to do. The "ratio" column is the
// run's wall time over rsync's in the same case (below 1: faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../ratio_reporter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 200;

// The source tree, made once for the whole run and removed at exit.
struct Tree {
    std::string root;
    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivsync-bench.XXXXXX";
        root = mkdtemp(pattern.data()) ? pattern : "";
        std::string data(4096, 'x');
        for (int d = 0; d < kDirs; ++d) {
            std::string dir = source() + "/d" + std::to_string(d);
            fs::create_directories(dir);
            for (int f = 0; f < kFilesPerDir; ++f) {
                int fd = ::open((dir + "/f" + std::to_string(f)).c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                data[0] = static_cast<char>('a' + f % 26);
                ::write(fd, data.data(), 512 + (f * 37) % 3584);
                ::close(fd);
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string source() const { return root + "/src"; }
    std::string dest() const { return root + "/dst"; }
};

const Tree& tree() {
    static Tree t;
    return t;
}

bool run(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    return rc == 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// tool 0 is rsync, tool 1 kiv_sync_files.
bool sync_once(int tool) {
    const Tree& t = tree();
    if (tool == 0) return run({"rsync", "-a", "--delete", t.source() + "/", t.dest() + "/"});
    return run({KIV_SYNC_FILES, t.source(), t.dest()});
}

constexpr int kCopies = 5;

// The first copies run in pairs, the two programs taking turns to go first,
// each into a destination removed beforehand (untimed). A file system that
// is slower to place new files soon after many were deleted then weighs on
// both alike, not on whichever program would run its copies later.
const std::vector<std::vector<double>>& first_copy_times() {
    static std::vector<std::vector<double>> times = [] {
        std::vector<std::vector<double>> t(2);
        for (int pair = 0; pair < kCopies; ++pair) {
            for (int turn = 0; turn < 2; ++turn) {
                int tool = (pair + turn) % 2;
                fs::remove_all(tree().dest());
                auto start = std::chrono::steady_clock::now();
                bool ok = sync_once(tool);
                std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                t[tool].push_back(ok ? took.count() : -1);
            }
        }
        return t;
    }();
    return times;
}

void FirstCopy(benchmark::State& state) {
    const std::vector<double>& times = first_copy_times()[static_cast<std::size_t>(state.range(0))];
    std::size_t i = 0;
    for (auto _ : state) {
        double t = times[i++ % times.size()];
        if (t < 0) state.SkipWithError("the copy failed");
        state.SetIterationTime(t < 0 ? 0 : t);
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

void NothingToDo(benchmark::State& state) {
    fs::remove_all(tree().dest());
    if (!sync_once(static_cast<int>(state.range(0)))) state.SkipWithError("the copy failed");
    for (auto _ : state)
        if (!sync_once(static_cast<int>(state.range(0)))) state.SkipWithError("the run failed");
    state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

BENCHMARK(FirstCopy)->ArgName("kiv")->Arg(0)->Arg(1)->Iterations(kCopies)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(NothingToDo)
    ->ArgName("kiv")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // No router in a home of the tree's own: the program goes straight to local mode.
    setenv("KIV_HOME", tree().root.c_str(), 1);
    bench::RatioReporter reporter(bench::RatioFamily::FirstArgument, bench::RatioTime::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
