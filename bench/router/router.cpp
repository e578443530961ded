// The router beside its peer: a call answered by the router daemon (one
// request frame out, one reply frame back over a loopback connection)
// against a bare TCP ping-pong of the same frame sizes between two threads
// of this process. Both run with their two ends placed alike: on one CPU
// (cpus:1, where either is fastest) and on two (cpus:2, caller and server
// apart); left to the scheduler, the two would each get the placement a run
// happens to give them, and a ratio would tell of that more than of the
// router. "Ratios" prints the router's time over the ping-pong's for each
// placement (target: at most 1.3), the time with 500 idle clients connected
// over the time without (target: at most 2), and the growth of the router's
// resident memory over a million calls after a warm-up (target: flat).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crfc/crfc.h"
#include "crfc/rfcframe.h"
#include "crfc/router.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, double> ns_per_call;

// The CPUs this program may run on, the first two of them used.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

const std::vector<int>& cpus() {
    static const std::vector<int> all = allowed_cpus();
    return all;
}

// Binds the thread tid (0: the calling one) to one CPU.
bool pin(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// The CPUs of a run's two ends: the caller's and the server's.
struct Placement {
    int caller = -1;
    int server = -1;
};

// The placement of a run over n CPUs; false when this program may not use n.
bool placement(benchmark::State& state, Placement& p) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    if (cpus().size() < n) {
        state.SkipWithError("too few CPUs for this placement");
        return false;
    }
    p.caller = cpus()[0];
    p.server = cpus()[n - 1];
    return pin(0, p.caller);
}

// A router in a home of its own, for the whole program.
class Daemon {
public:
    Daemon() {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string tmpl = base + "/kiv-bench-router-XXXXXX";
        home_ = mkdtemp(tmpl.data()) ? tmpl : "";
        for (const char* sub : {"etc", "var", "log"}) fs::create_directories(home_ + "/" + sub);
        setenv("KIV_HOME", home_.c_str(), 1);
        std::string rfclib = std::string(KIV_TAQEN_LIB) + "/rfclib.a";
        std::string api = std::string(KIV_TAQEN_LIB) + "/libAPItq.a";
        std::string log = home_ + "/log/router.log";
        pid_ = fork();
        if (pid_ == 0) {
            if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr))
                _exit(127);
            execl(KIV_TQI, KIV_TQI, "-l", rfclib.c_str(), "-l", api.c_str(), "router", "main",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 3000 && !fs::exists(home_ + "/etc/_router.adr"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok_ = Router_Connect(nullptr) && posts_post_message("bench", "0123456789abcdef", 3);
    }
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Binds every thread of the router to one CPU.
    bool pin_to(int cpu) const {
        std::error_code ec;
        bool all = true, any = false;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            any = true;
            all = pin(static_cast<pid_t>(std::atoi(it->path().filename().c_str())), cpu) && all;
        }
        return any && all;
    }
    int port() const {
        const std::string& a = Router_GetAddress();
        std::size_t colon = a.find(':');
        return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
    }

private:
    std::string home_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

Daemon& daemon_instance() {
    static Daemon d;
    return d;
}

bool router_call() {
    std::string out;
    return crfc_call_by_name(Router_GetAddress().c_str(), CrfcResult::string(&out), "router",
                             "get_message", {CrfcArg::string("bench"), CrfcArg::integer(1)}, 0);
}

// The frame sizes of one router call: the request and its reply.
std::pair<std::size_t, std::size_t> frame_sizes() {
    auto payload = crfc_encode_args(BT_STRING, "router", "get_message",
                                    {CrfcArg::string("bench"), CrfcArg::integer(1)});
    // A call's number has ten digits, as most of the numbers a process
    // starts from at random have.
    const std::int32_t seq = 1000000000;
    auto request = rfc_format_msg(seq, "request", crfc_self_addr(), payload.value_or(""));
    // The reply's payload: the text in raw form, a few bytes more than the text.
    auto reply = rfc_format_msg(seq, "reply", Router_GetAddress(), std::string(20, 'x'));
    return {request ? request->size() : 0, reply ? reply->size() : 0};
}

bool read_exactly(int fd, char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

int loopback_socket() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return sa;
}

// The best time of a call: calls are timed in blocks, and the fastest
// block's time over its calls is kept. A block that a preemption of this
// machine or of its host fell into takes longer, not shorter.
class BestPerCall {
public:
    static constexpr int kCalls = 1000;

    // Times one block; false when a call failed.
    template <class Call>
    bool block(Call&& call) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i)
            if (!call()) return false;
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                             start)
                        .count() /
                    kCalls;
        if (best_ < 0 || ns < best_) best_ = ns;
        return true;
    }
    double ns() const { return best_; }

private:
    double best_ = -1;
};

constexpr int kBlocks = 20;

// A bare echo of fixed-size frames: a thread of this process answers every
// request of req bytes with rep bytes over a loopback connection.
class PingPong {
public:
    PingPong(std::size_t req, std::size_t rep, int server_cpu) : out_(req, 'q'), in_(rep) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any = loopback(0);
        socklen_t len = sizeof any;
        bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
        echo_ = std::thread([listener, req, rep, server_cpu] {
            pin(0, server_cpu);
            int fd = accept(listener, nullptr, nullptr);
            close(listener);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<char> in(req), out(rep, 'r');
            while (read_exactly(fd, in.data(), in.size()))
                if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
            close(fd);
        });
        fd_ = loopback_socket();
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    }
    ~PingPong() {
        close(fd_);  // the echo's read ends
        echo_.join();
    }
    bool call() {
        return connected_ &&
               write(fd_, out_.data(), out_.size()) == static_cast<ssize_t>(out_.size()) &&
               read_exactly(fd_, in_.data(), in_.size());
    }

private:
    std::vector<char> out_, in_;
    std::thread echo_;
    int fd_ = -1;
    bool connected_ = false;
};

// Places the caller and the router as the run's argument says.
bool place_router(benchmark::State& state, Daemon& d) {
    Placement at;
    if (!placement(state, at)) return false;
    if (!d.pin_to(at.server)) {
        state.SkipWithError("could not place the router");
        return false;
    }
    return true;
}

// The router's call and the ping-pong, placed alike and timed in blocks that
// take turns, so that what slows this machine down for a while falls on both.
void RouterBesideTcp(benchmark::State& state) {
    Daemon& d = daemon_instance();
    if (!d.ok()) return state.SkipWithError("the router did not start");
    if (!place_router(state, d)) return;
    auto [req, rep] = frame_sizes();
    int server_cpu = cpus()[static_cast<std::size_t>(state.range(0)) - 1];
    PingPong tcp(req, rep, server_cpu);
    BestPerCall tcp_best, router_best;
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; ++i) {
            if (!tcp_best.block([&] { return tcp.call(); }))
                return state.SkipWithError("ping-pong failed");
            if (!router_best.block(router_call)) return state.SkipWithError("router call failed");
        }
    }
    std::string n = std::to_string(state.range(0));
    ns_per_call["tcp/" + n] = tcp_best.ns();
    ns_per_call["router/" + n] = router_best.ns();
    state.counters["tcp_us"] = tcp_best.ns() / 1000;
    state.counters["router_us"] = router_best.ns() / 1000;
    state.counters["router_over_tcp"] = router_best.ns() / tcp_best.ns();
    state.counters["request_bytes"] = static_cast<double>(req);
    state.counters["reply_bytes"] = static_cast<double>(rep);
}

std::size_t open_fds(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// 500 clients that announced themselves and stay silent, opened once: the
// benchmark runs its function several times.
bool open_idle_clients(Daemon& d) {
    static std::vector<int> idle;
    if (idle.size() == 500) return true;
    std::size_t fds_before = open_fds(d.pid());
    sockaddr_in router = loopback(d.port());
    for (int i = 0; i < 500; ++i) {
        int fd = loopback_socket();
        if (connect(fd, reinterpret_cast<sockaddr*>(&router), sizeof router) != 0) {
            close(fd);
            return false;
        }
        std::string hello = rfc_format_address("127.0.0.1:" + std::to_string(20000 + i));
        if (write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()))
            return false;
        idle.push_back(fd);
        // The listen backlog is short: a client that comes faster than the
        // router takes clients in waits a second for its attempt to repeat.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Timing starts once the router holds every one of them.
    for (int i = 0; i < 3000 && open_fds(d.pid()) < fds_before + idle.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return open_fds(d.pid()) >= fds_before + idle.size();
}

void RouterRoundTripIdle500(benchmark::State& state) {
    Daemon& d = daemon_instance();
    if (!d.ok()) return state.SkipWithError("the router did not start");
    if (!open_idle_clients(d)) return state.SkipWithError("could not open 500 idle connections");
    if (!place_router(state, d)) return;
    BestPerCall best;
    for (auto _ : state)
        for (int i = 0; i < kBlocks; ++i)
            if (!best.block(router_call)) return state.SkipWithError("router call failed");
    ns_per_call["router_idle500/" + std::to_string(state.range(0))] = best.ns();
    state.counters["router_us"] = best.ns() / 1000;
}

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// A million calls that read a post, register (replacing the record) and
// change attributes.
void RouterMemory(benchmark::State& state) {
    Daemon& d = daemon_instance();
    if (!d.ok()) return state.SkipWithError("the router did not start");
    ROUTER_ATTRS attrs;
    attrs.process = "bench";
    int n = 0;
    auto mixed = [&] {
        switch (n++ % 3) {
            case 0:
                return router_call();
            case 1:
                attrs.pid = std::to_string(n);
                return Router_Register(attrs);
            default:
                attrs.extra = {{"load", std::to_string(n)}};
                return Router_AddAttrs(attrs);
        }
    };
    for (int i = 0; i < 20000; ++i) mixed();
    long before = resident_kb(d.pid());
    for (auto _ : state)
        if (!mixed()) return state.SkipWithError("router call failed");
    long after = resident_kb(d.pid());
    ns_per_call["rss_growth_kb"] = static_cast<double>(after - before);
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
}

void Ratios(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ns_per_call.size());
    auto get = [](const std::string& k) { return ns_per_call.count(k) ? ns_per_call[k] : 0.0; };
    for (const char* n : {"1", "2"}) {
        std::string cpus = std::string(n) == "1" ? "_one_cpu" : "_two_cpus";
        if (get(std::string("tcp/") + n) > 0)
            state.counters["router_over_tcp" + cpus] =
                get(std::string("router/") + n) / get(std::string("tcp/") + n);
    }
    if (get("router/1") > 0)
        state.counters["idle500_over_router"] = get("router_idle500/1") / get("router/1");
    state.counters["rss_growth_kb"] = get("rss_growth_kb");
}

BENCHMARK(RouterBesideTcp)->ArgName("cpus")->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();
BENCHMARK(RouterRoundTripIdle500)->ArgName("cpus")->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(RouterMemory)->Iterations(1000000)->UseRealTime();
BENCHMARK(Ratios)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
