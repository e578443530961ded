// Startup-daemon frames, the forwarded engine environment, the engine-log
// copier and the engine's side of a start through the daemon.
#include "crfc/esd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/path.h"
#include "base/pref.h"
#include "crfc/rfc_state.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/fs.h"

namespace {

// The cast gives pid_t a fixed type that fits the %ld in the messages below.
long pid() {
    return static_cast<long>(::getpid());
}

// One line on standard error, flushed at once.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Waits until sock can be read, at most the given seconds; false on time-out
// (errno ETIMEDOUT) or error.
bool wait_readable(int sock, int seconds) {
    // The deadline is fixed once on the steady clock, so neither interrupted polls nor a change of
    // the system time stretch or cut the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        // Less than a full millisecond left counts as run out. A limit of 0 seconds therefore
        // fails here without polling at all.
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{sock, POLLIN, 0};
        // One poll lasts at most a second, which also keeps a long limit within poll's int
        // argument; the loop then works out anew what is left.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        // A hang-up or socket error ends the poll too and counts as readable, so that the receive
        // that follows reports it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Receives exactly n bytes into buf, waiting at most the given seconds for
// each piece; the count received (n, or less when the peer closed), -1 with
// errno on failure.
long recv_exactly(int sock, char* buf, std::size_t n, int seconds) {
    std::size_t got = 0;
    while (got < n) {
        // The limit starts afresh for each piece: a peer that keeps sending small pieces can hold
        // the call far longer than the given seconds in total.
        if (!wait_readable(sock, seconds)) return -1;
        // MSG_DONTWAIT keeps the time limit in force: if the bytes are gone despite the poll, the
        // receive returns EAGAIN and the loop waits again instead of blocking without end.
        ssize_t r = ::recv(sock, buf + got, n - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r < 0) return -1;
        // A close by the peer leaves errno untouched, so callers that print errno clear it first
        // and show 0 for a plain short read.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

// Takes exactly eight digits, leading zeros included: "00000012" gives 12. Blanks and signs are
// refused, and the largest result, 99999999, cannot overflow.
std::optional<std::size_t> parse_length(std::string_view digits) {
    if (digits.size() != 8) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

// Returns a reference to the one shared object, so a changed limit holds from the next frame read
// on.
EsdLimits& esd_limits() {
    static EsdLimits limits;
    return limits;
}

// ---- frames ------------------------------------------------------------------------

bool esd_send_all(int sock, std::string_view bytes) {
    return rfc_write_all(sock, bytes);
}

bool esd_send_msg(int sock, std::string_view tag, std::string_view body) {
    if (body.size() > ESD_BODY_MAX) {
        // E2BIG is only printed here; errno itself is not set, and nothing has been sent yet.
        say("[%ld] Failed to send message of length %zu, (%d)", pid(), body.size(), E2BIG);
        return false;
    }
    std::string head(tag.substr(0, ESD_TAG_LEN));
    // Together with the cut above, this makes the tag exactly 8 characters. With the tag
    // "!STDOUT!" and the body "hello" the head becomes "!STDOUT!00000005".
    head.resize(ESD_TAG_LEN, ' ');
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", body.size());
    head += digits;
    if (!esd_send_all(sock, head)) {
        say("[%ld] failed to send header '%s', (%d)", pid(), head.c_str(), errno);
        return false;
    }
    // Head and body go out separately. If the body fails, the peer has already been promised its
    // length, so no further frame can follow on this socket.
    if (!body.empty() && !esd_send_all(sock, body)) {
        say("[%ld] Failed to send message of length %zu, (%d)", pid(), body.size(), errno);
        return false;
    }
    return true;
}

std::optional<EsdFrame> esd_read_msg(int sock, std::size_t size, const char* what) {
    char head[ESD_HEAD_LEN];
    errno = 0;
    long got = recv_exactly(sock, head, sizeof head, esd_limits().frame_wait);
    if (got != static_cast<long>(sizeof head)) {
        say("[%ld] kiv_esd %s, get message length bytes failed (%d), rc = %ld", pid(), what, errno,
            got);
        return std::nullopt;
    }
    // The head has no terminating NUL, hence the explicit length here and the %.8s in the message
    // below.
    auto length = parse_length(std::string_view(head + ESD_TAG_LEN, 8));
    if (!length) {
        say("[%ld] kiv_esd %s, message length %.8s not a number", pid(), what, head + ESD_TAG_LEN);
        return std::nullopt;
    }
    // The limit counts one byte more than the body may have: a size of 100 admits 99 bytes, and 0
    // admits not even an empty body. The test comes before the body is allocated, and a refused
    // body stays unread, so the socket no longer stands at the start of a frame.
    if (size < *length + 1) {
        say("[%ld] kiv_esd %s, message length %zu too long", pid(), what, *length);
        return std::nullopt;
    }
    EsdFrame frame{std::string(head, ESD_TAG_LEN), std::string(*length, '\0')};
    if (*length > 0) {
        errno = 0;
        got = recv_exactly(sock, frame.body.data(), *length, esd_limits().frame_wait);
        if (got != static_cast<long>(*length)) {
            say("[%ld] kiv_esd %s (%d), rc = %ld", pid(), what, errno, got);
            return std::nullopt;
        }
    }
    return frame;
}

// ---- the engine environment --------------------------------------------------------

void esd_save_engine_env() {
    // A variable that is not set leaves an entry already in the section as it is, and that entry
    // is still forwarded.
    for (const char* name : {"KIV_DEBUG", "KIV_TRACE", "KIV_ENG_TRACE", "RFC_DUMP", "ESD_DUMP"}) {
        if (auto value = Env_Get(name))
            pref_Set(ESD_ENV_SECTION, name, value->c_str(), PREF_NOSAVE);
    }
}

// Stops at the first failed send without the closing empty frame, so the peer never sees a partial
// list marked as complete.
bool esd_send_engine_env(int sock) {
    esd_save_engine_env();
    for (const std::string& entry : pref_GetSection(ESD_ENV_SECTION)) {
        if (entry.starts_with("KIV_HOME=")) continue;
        if (!esd_send_str(sock, ESD_TAG_ENGINE, entry)) return false;
    }
    return esd_send_str(sock, ESD_TAG_ENGINE, "");
}

// ---- the engine-log copier ---------------------------------------------------------

namespace {

// The one copier of the process. Its thread owns nothing: the socket and the
// file belong to this record, which outlives the thread.
struct LogCopier {
    std::mutex lock;
    std::thread thread;
    int sock = -1;
    int file = -1;
    std::atomic<bool> running{false};

    void stop() {
        std::lock_guard guard(lock);
        // The shutdown wakes a thread blocked in its receive; without it the join could wait for
        // as long as the peer stays silent.
        if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        // The descriptors are closed only after the join, since the thread uses their numbers
        // until it ends and a closed number may be given to another file.
        if (sock >= 0) ::close(sock);
        if (file >= 0) ::close(file);
        // With both at -1, a second stop, such as the one in the destructor, does nothing.
        sock = file = -1;
    }
    ~LogCopier() { stop(); }
};

LogCopier& copier() {
    static LogCopier c;
    return c;
}

// The engine's output goes to the log as it comes; its lines keep their LF,
// the line end of this system's text files. The copier yields to the
// caller's own work.
void copy_log(int sock, int file, std::atomic<bool>* running) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 1);
    char buf[2048];
    for (;;) {
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the peer closed or that stop() shut the socket down; both end the copy
        // normally.
        if (n <= 0) break;
        // The engine log keeps the CR LF line ends that its readers expect.
        std::string piece;
        piece.reserve(static_cast<std::size_t>(n) + 64);
        for (char ch : std::string_view(buf, static_cast<std::size_t>(n))) {
            // Each LF gets a CR put before it: the four bytes "a\nb\n" reach the file as six. The
            // extra 64 bytes reserved above leave room for these.
            if (ch == '\n') piece += '\r';
            piece += ch;
        }
        if (!fs_write_all(file, piece)) break;
    }
    // Only the flag changes here. The thread still has to be joined and its descriptors closed,
    // which the next stop() does.
    running->store(false);
}

}  // namespace

std::string esd_engine_log_path() {
    if (auto set = Env_Get("KIV_ENGLOG"); set && !set->empty()) return *set;
    // With HOME unset or empty, the log goes to the current directory.
    std::string home = Env_Get("HOME").value_or("");
    return Path_AddName(home.empty() ? "." : home, "kiv_eng.log");
}

bool esd_start_log_copier(int sock, const std::string& path) {
    LogCopier& c = copier();
    // This must come before the guard below, because stop() takes the same non-recursive lock. It
    // also joins a thread that has already ended, as assigning over a joinable std::thread would
    // terminate the process. The old copier is gone even if the open then fails.
    c.stop();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the mode
    // 0600 applies only when the file is created.
    int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_OPEN, path, std::strerror(errno));
        ::close(sock);
        return false;
    }
    std::lock_guard guard(c.lock);
    c.sock = sock;
    c.file = file;
    // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
    // ended at once.
    c.running.store(true);
    c.thread = std::thread(copy_log, sock, file, &c.running);
    return true;
}

void esd_stop_log_copier() {
    copier().stop();
}

bool esd_log_copier_running() {
    return copier().running.load();
}

// ---- connections -------------------------------------------------------------------

int esd_open_daemon(const char* addr) {
    // A caller must initialise the endpoint first. The descriptor returned below is the caller's
    // to close.
    if (Rfc_self_addr().empty()) {
        say("[%ld] the remote-call endpoint is not initialised", pid());
        return -1;
    }
    return rfc_open_conn(addr);
}

bool esd_adopt_engine_conn(int sock, RfcConnCallback cb, void* arg) {
    RfcState& s = rfc_state();
    // The wait applies to the head and to the address text separately, and anew to each piece of
    // them.
    const int wait = s.limits.address_wait;
    char head[RFC_ADDR_HEAD];
    long got = recv_exactly(sock, head, sizeof head, wait);
    auto length = got == static_cast<long>(sizeof head)
                      ? rfc_address_length(std::string_view(head, sizeof head))
                      : std::nullopt;
    std::string addr;
    if (length) {
        addr.resize(static_cast<std::size_t>(*length));
        // A short address text resets the length, so it takes the same path as a malformed head.
        if (recv_exactly(sock, addr.data(), addr.size(), wait) != static_cast<long>(addr.size()))
            length.reset();
    }
    if (!length || !rfc_address_acceptable(addr)) {
        // The message shows the full address when one was read, otherwise just the head bytes that
        // arrived, and nothing after a failed receive.
        std::string seen =
            length ? addr : std::string(head, got > 0 ? static_cast<std::size_t>(got) : 0);
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_ADDR, rfc_printable(seen, 64));
        ::close(sock);
        return false;
    }
    rfc_trace("[%s] read tcp address message on %d: [%s]", s.self.c_str(), sock, addr.c_str());
    RfcConnId id = rfc_new_conn(addr, sock, cb, arg);
    if (id == RFC_NO_CONN) {
        ::close(sock);
        return false;
    }
    rfc_conn(id)->outgoing = true;
    if (!rfc_send_address(sock)) {
        // The id is looked up again, as it no longer resolves once its entry is freed. Its low 32
        // bits are the table index that rfc_free_entry takes.
        if (rfc_conn(id)) rfc_free_entry(static_cast<int>(id & 0xFFFFFFFF));
        return false;
    }
    return true;
}

// ---- the engine's side -------------------------------------------------------------

bool Rfc_send_webui_success() {
    RfcState& s = rfc_state();
    if (!s.started_by_daemon) return true;
    if (s.daemon_sock < 0) {
        say("[%ld] no socket of the startup daemon is left to confirm the start on", pid());
        return false;
    }
    int fd = s.daemon_sock;
    rfc_trace("[%s] sending ui success handshake %s on (%d)", s.self.c_str(), s.self.c_str(), fd);
    // The address follows the word without a separator: for the own address "host:3300" the body
    // is "SUCCESShost:3300".
    bool ok = esd_send_str(fd, ESD_TAG_WEBUIE, "SUCCESS" + s.self);
    // The web client connects to the address itself: the daemon's socket
    // has done its work and is not handed over by the listen.
    ::close(fd);
    // The socket is given up even after a failed send, so a second call reports that none is left
    // and returns false.
    s.daemon_sock = -1;
    return ok;
}

// The socket stays open and remains the caller's, whatever the result.
bool Rfc_send_ESD_engine_failed_msg(int sock, std::string_view text) {
    rfc_trace("sending ui message that engine failed %.*s on (%d)", static_cast<int>(text.size()),
              text.data(), sock);
    return esd_send_str(sock, ESD_TAG_FAILED, text);
}

bool Rfc_terminate_esd(const char* addr) {
    const char* self = Rfc_self_addr().c_str();
    rfc_trace("[%s] Rfc_terminate_esd received esd address %s", self, addr ? addr : "");
    int fd = esd_open_daemon(addr);
    if (fd < 0) return false;
    rfc_trace("[%s] sending terminate message to ESD.", self);
    bool ok = esd_send_str(fd, ESD_TAG_ENDNOW, ESD_TAG_ENDNOW);
    ::close(fd);
    // True means only that the frame was written: no answer is awaited, so the daemon may still be
    // running.
    return ok;
}
