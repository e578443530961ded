// A user's session beside its peers, in a home of its own (copied from the
// built one, set up and started by kiv_setup, with an account and a
// database):
//   - a session start (kiv start: the client host validates the logon and
//     starts the engine, two logons to the startup service) against the
//     cost of its password checks, two checks of the account's salted hash
//     (target: at most 2 times);
//   - one `kiv get` through a running session against a bare `kiv help`,
//     the same program that only starts and prints, their median runs
//     (target: at most 1.3 times);
//   - 50 sessions started at once (target: no error).
// "Ratios" prints the figures after the runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/users.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A session start logs on twice: the client host's validation and the
// engine's start.
constexpr int kChecksPerStart = 2;
constexpr int kConcurrent = 50;
const char* const kPassword = "bench password";

std::map<std::string, double> seconds_per_run;
int concurrent_errors = -1;

// This computer's name, as the startup service registers it: the host
// name's first label, at most 15 characters.
std::string computer() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string host(name);
    return host.substr(0, std::min(host.find('.'), std::size_t{15}));
}

struct Ran {
    int code = -1;
    std::string out;
};

// Runs a program of the home with the environment and the extra entries;
// standard output is captured, standard error goes to the log file.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log, const std::string& input = {}) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0) _exit(126);
        close(err);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    Ran r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    return r;
}

// The home, its account, its database and one session for the commands.
class Home {
public:
    Home() {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string tmpl = base + "/kiv-bench-session-XXXXXX";
        if (!mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        home_ = dir_ + "/home";
        log_ = dir_ + "/bench.log";
        std::error_code ec;
        fs::create_directories(dir_ + "/user", ec);
        for (const auto& entry : fs::directory_iterator(KIV_BUILT_HOME, ec)) {
            std::string name = entry.path().filename().string();
            if (name == "var" || name == "log") {
                fs::create_directories(home_ + "/" + name, ec);
                continue;
            }
            fs::copy(entry.path(), home_ + "/" + name,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec) return;
        }
        fs::remove(home_ + "/etc/_router.adr", ec);
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            for (const char* drop : {"KIV_", "HOME=", "PATH="})
                if (entry.rfind(drop, 0) == 0) entry.clear();
            if (!entry.empty()) env_.push_back(entry);
        }
        env_.push_back("KIV_HOME=" + home_);
        env_.push_back("HOME=" + dir_ + "/user");
        env_.push_back("PATH=" + home_ + "/bin:/usr/local/bin:/usr/bin:/bin");
        env_.push_back(std::string("KIV_PASSWORD=") + kPassword);
        up_ = kiv_setup("init") && kiv_setup("start");
        if (!up_) return;
        db_ = dir_ + "/proj1";
        ok_ = run({home_ + "/bin/kiv_setup", "adduser", "bench"}, env_, log_,
                  std::string(kPassword) + "\n")
                      .code == 0 &&
              run({home_ + "/bin/kivdb", "create", db_}, env_, log_).code == 0;
        if (!ok_) return;
        auto addr = start();
        ok_ = addr.has_value();
        if (!ok_) return;
        addr_ = *addr;
        ok_ = kiv({"create", "bench.c"}, addr_).code == 0;
    }
    ~Home() {
        if (!addr_.empty()) stop(addr_);
        if (up_) kiv_setup("stop");
        std::error_code ec;
        if (!dir_.empty() && ok_) fs::remove_all(dir_, ec);
        if (!ok_ && !dir_.empty())
            std::fprintf(stderr, "the bench's home stays at %s (see bench.log)\n", dir_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& addr() const { return addr_; }

    std::optional<std::string> start() const {
        Ran r = run({home_ + "/bin/kiv", "start", "-d", db_, "-h", computer(), "-n", "bench"}, env_,
                    log_);
        if (r.code != 0 || r.out.empty() || r.out.back() != '\n') return std::nullopt;
        return r.out.substr(0, r.out.size() - 1);
    }
    bool stop(const std::string& addr) const { return kiv({"stop"}, addr).code == 0; }
    Ran kiv(std::vector<std::string> words, const std::string& addr) const {
        words.insert(words.begin(), home_ + "/bin/kiv");
        std::vector<std::string> env = env_;
        if (!addr.empty()) env.push_back("KIV_ADDR=" + addr);
        return run(words, env, log_);
    }
    bool check_password() const { return users_check_password(home_ + "/var", "bench", kPassword); }

private:
    bool kiv_setup(const char* what) const {
        return run({home_ + "/bin/kiv_setup", what}, env_, log_).code == 0;
    }

    std::string dir_, home_, log_, db_, addr_;
    std::vector<std::string> env_;
    bool up_ = false;
    bool ok_ = false;
};

Home& home() {
    static Home h;
    return h;
}

void record(benchmark::State& state, const char* name, double seconds) {
    seconds_per_run[name] = seconds / static_cast<double>(state.iterations());
    state.counters["ms_per_run"] = seconds_per_run[name] * 1000;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void PasswordCheck(benchmark::State& state) {
    if (!home().ok()) return state.SkipWithError("the home did not come up");
    auto start = Clock::now();
    for (auto _ : state)
        if (!home().check_password()) return state.SkipWithError("the password check failed");
    record(state, "check", since(start));
}

void SessionStart(benchmark::State& state) {
    if (!home().ok()) return state.SkipWithError("the home did not come up");
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto addr = home().start();
        double t = since(start);
        state.SetIterationTime(t);
        total += t;
        if (!addr || !home().stop(*addr)) return state.SkipWithError("a session failed");
    }
    record(state, "start", total);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One `kiv help` and one `kiv get` per iteration, one after the other, so
// that both see the same load of the machine. Each is taken at its median
// run: a run that a preemption of this machine or of its host fell into
// moves a mean of 50 by as much as a tenth, on either side.
void KivGetAndHelp(benchmark::State& state) {
    if (!home().ok()) return state.SkipWithError("the home did not come up");
    std::vector<double> help, get;
    for (auto _ : state) {
        auto start = Clock::now();
        if (home().kiv({"help"}, "").code != 0) return state.SkipWithError("kiv help failed");
        help.push_back(since(start));
        start = Clock::now();
        if (home().kiv({"get", "bench.c", "status"}, home().addr()).code != 0)
            return state.SkipWithError("kiv get failed");
        get.push_back(since(start));
    }
    seconds_per_run["help"] = median(help);
    seconds_per_run["get"] = median(get);
    state.counters["help_ms"] = seconds_per_run["help"] * 1000;
    state.counters["get_ms"] = seconds_per_run["get"] * 1000;
}

void FiftySessionsAtOnce(benchmark::State& state) {
    if (!home().ok()) return state.SkipWithError("the home did not come up");
    for (auto _ : state) {
        std::vector<std::optional<std::string>> addrs(kConcurrent);
        std::vector<std::thread> starters;
        for (int i = 0; i < kConcurrent; ++i)
            starters.emplace_back([&addrs, i] { addrs[i] = home().start(); });
        for (auto& t : starters) t.join();
        std::atomic<int> errors = 0;
        std::vector<std::thread> stoppers;
        for (int i = 0; i < kConcurrent; ++i) {
            if (!addrs[i]) {
                ++errors;
                continue;
            }
            // Each session answers a command before it is stopped.
            stoppers.emplace_back([&errors, addr = *addrs[i]] {
                if (home().kiv({"get", "bench.c", "status"}, addr).code != 0) ++errors;
                if (!home().stop(addr)) ++errors;
            });
        }
        for (auto& t : stoppers) t.join();
        concurrent_errors = errors;
        state.counters["errors"] = errors.load();
    }
}

}  // namespace

BENCHMARK(PasswordCheck)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SessionStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(KivGetAndHelp)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(FiftySessionsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto have = [](const char* k) { return seconds_per_run.count(k) != 0; };
    std::printf("Ratios\n");
    if (have("start") && have("check"))
        std::printf("  session start / its %d password checks: %.2f (target <= 2)\n",
                    kChecksPerStart,
                    seconds_per_run["start"] / (kChecksPerStart * seconds_per_run["check"]));
    if (have("get") && have("help"))
        std::printf("  kiv get / kiv help: %.2f (target <= 1.3)\n",
                    seconds_per_run["get"] / seconds_per_run["help"]);
    if (concurrent_errors >= 0)
        std::printf("  %d sessions at once: %d errors (target 0)\n", kConcurrent,
                    concurrent_errors);
    benchmark::Shutdown();
    return 0;
}
