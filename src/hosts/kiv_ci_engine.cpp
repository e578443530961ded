// kiv_ci's engine: started for the session through bin/util/kiv_seng, which
// logs on to the startup service of the engine host with the session
// password (given on its standard input, never on a command line) and then
// copies the engine's console output. The engine's first line of interest,
// "Engine listening at ADDR [SECRET]", is the engine's answer; every other
// line goes to the session's log.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/product.h"
#include "emi/emi.h"
#include "hosts/kiv_ci.h"
#include "hosts/kiv_ci_host.h"
#include "platform/process.h"
#include "crfc/rfc.h"
#include "tqc/rfc/events.h"
#include "tqc/rfc/rfcserve.h"

namespace {

constexpr std::string_view kListening = "Engine listening at ";
// The engine opens its database before it answers; a start that takes
// longer than this has failed.
constexpr int kStartLimitSeconds = 300;
// After the engine connection closes, the engine and its starter end.
constexpr int kFinishLimitSeconds = 30;

// The running starter: its pid and the read end of its standard output.
struct Starter {
    pid_t pid = -1;
    Fd out;
    std::string pending;  // read but not yet written to the log
};
Starter starter;

// What kiv_seng's exit code means (its statuses are the startup service's).
const char* status_text(int code) {
    switch (code) {
        case 2:
            return "the engine starter was called wrongly";
        case 3:
            return "no startup service is registered for the host";
        case 5:
            return "the connection to the startup service failed";
        case 7:
            return "the logon was refused";
        case 8:
            return "the database directory is missing or not a database";
        case 10:
            return "the startup service refused the start";
        case 11:
            return "the database is locked";
        case 12:
            return "the database has another version than the engine";
        default:
            return "the engine starter failed";
    }
}

void to_log(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Reads what is there now (the descriptor is non-blocking); false at the
// end of the output.
bool drain() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(starter.out.get(), buf, sizeof buf);
        if (n > 0) {
            to_log(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Forgets the starter once it has ended (or is no child of ours).
void reap() {
    if (starter.pid <= 0) return;
    if (plat_try_wait(starter.pid) || errno != 0) starter.pid = -1;
}

// Reads lines until the engine's answer: the words after kListening, or
// nullopt when the output ends or (with *timed_out set) the limit passes
// first.
std::optional<std::string> read_answer(bool* timed_out) {
    *timed_out = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartLimitSeconds);
    std::string& buf = starter.pending;
    for (;;) {
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.ends_with('\r')) line.pop_back();
            if (line.starts_with(kListening)) return line.substr(kListening.size());
            to_log(line + "\n");
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *timed_out = true;
            return std::nullopt;
        }
        pollfd p{starter.out.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) continue;
        char chunk[4096];
        ssize_t n = ::read(starter.out.get(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (!buf.empty()) to_log(buf + "\n");
            buf.clear();
            return std::nullopt;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> ci_engine_start(const std::string& host, const std::string& user,
                                           const std::string& database, const std::string& first,
                                           const std::string& last) {
    if (starter.pid > 0) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_ENGINE_START, host, database, "an engine is already running");
        return std::nullopt;
    }
    std::string program = Path_AddName(prod_GetUtilDir().value_or("bin/util"), "kiv_seng");
    Fd in_read, in_write, out_read, out_write;
    if (!plat_pipe(in_read, in_write) || !plat_pipe(out_read, out_write)) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_ENGINE_START, host, database, std::strerror(errno));
        return std::nullopt;
    }
    pid_t pid = plat_spawn({program, host, user, database, first, last},
                           {in_read.get(), out_write.get(), -1});
    if (pid < 0) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_ENGINE_START, host, database,
                 program + ": " + std::strerror(errno));
        return std::nullopt;
    }
    in_read.reset();
    out_write.reset();
    starter.pid = pid;
    starter.out = std::move(out_read);
    starter.pending.clear();

    // A starter that is gone already shows in its exit code below.
    std::string line = ci_state().password + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(in_write.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    explicit_bzero(line.data(), line.size());
    in_write.reset();

    bool timed_out = false;
    std::optional<std::string> answer = read_answer(&timed_out);
    if (!answer || answer->empty()) {
        starter.out.reset();
        // A starter whose output ended is ending; one that went quiet
        // without answering, or answered nothing, is ended here.
        bool stopped = timed_out || answer;
        if (stopped) ::kill(pid, SIGTERM);
        std::optional<int> status = plat_wait(pid);
        starter.pid = -1;
        int code = status && !plat_status_signaled(*status) ? plat_status_code(*status) : -1;
        if (!stopped && code != 0) {
            EMI_PUSH(CI_SEVERITY, MSG_CI_ENGINE_START, host, database, status_text(code));
        } else {
            EMI_PUSH(CI_SEVERITY, MSG_CI_ENGINE_NO_ADDR, host);
        }
        return std::nullopt;
    }
    // From now on the output is copied from the event loop without waiting.
    int flags = fcntl(starter.out.get(), F_GETFL);
    fcntl(starter.out.get(), F_SETFL, flags | O_NONBLOCK);
    if (!starter.pending.empty()) to_log(starter.pending);
    starter.pending.clear();
    return answer;
}

std::optional<std::string> ci_engine_run(const char* engine, const DVAL* words) {
    // The words come as a generic value holding the array, which is the
    // command's one argument, written from the array itself: every byte of
    // every word as it came.
    if (dval_get_gnrcbt(words) != BT_ARRAY) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_RFCALL_FAILED, "kivcmd", "run");
        return std::nullopt;
    }
    const DVAL* const args[] = {words};
    return interp_remote_call_with(engine, "kivcmd", "run", args, 0);
}

void ci_poll() {
    events_poll();
    // Read only when a wait found output (or its end): most passes serve a
    // command, and a read there would find nothing.
    if (starter.out.valid() && Rfc_take_host_ready(starter.out.get()) && !drain())
        starter.out.reset();
    if (!starter.out.valid()) reap();
}

void ci_wait(RfcHostWait& wait) {
    events_wait(wait);
    if (starter.out.valid()) {
        wait.fds.push_back(starter.out.get());
    } else if (starter.pid > 0) {
        // Its output ended: it is looked for until it has ended too.
        constexpr int kReapCheckMs = 10;
        wait.due_ms = wait.due_ms < 0 ? kReapCheckMs : std::min(wait.due_ms, kReapCheckMs);
    }
}

void ci_engine_finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFinishLimitSeconds);
    while (starter.pid > 0 && std::chrono::steady_clock::now() < deadline) {
        if (starter.out.valid() && !drain()) starter.out.reset();
        if (!starter.out.valid()) reap();
        if (starter.pid <= 0) break;
        pollfd p{starter.out.get(), POLLIN, 0};
        ::poll(&p, starter.out.valid() ? 1 : 0, 100);
    }
    // A starter that outlives the session is not waited for any longer.
    if (starter.pid > 0) to_log("The engine's starter did not end with the session.\n");
}
