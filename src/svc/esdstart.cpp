// The client's handshake of an engine start through the startup daemon.
#include "svc/esdstart.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "crfc/esd.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/process.h"
#include "svc/crypter.h"

namespace {

// Frames of the first connection are at most this long, terminator included.
constexpr std::size_t kFrameSize = 1024;
constexpr const char* kReading = "Engine startup failed but unable to read message";

const char* text(const char* s) {
    return s ? s : "";
}

// Consumes the daemon's sync line on the log connection, up to and including
// its newline, and nothing after it: what follows is the engine's output.
bool read_sync_line(int sock) {
    char buf[512];
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        int r = ::poll(&p, 1, esd_limits().frame_wait * 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = ETIMEDOUT;
        ssize_t n = r > 0 ? ::recv(sock, buf, sizeof buf, MSG_PEEK) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "Failed to read ESD sync message: %s\n", std::strerror(errno));
            return false;
        }
        if (n == 0) {
            std::fprintf(stderr, "Failed to read ESD sync message: connection closed\n");
            return false;
        }
        auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        std::size_t take =
            nl ? static_cast<std::size_t>(nl - buf + 1) : static_cast<std::size_t>(n);
        if (::recv(sock, buf, take, 0) != static_cast<ssize_t>(take)) return false;
        if (nl) return true;
    }
}

// One frame on the first connection that the daemon or the engine sends;
// a "!FAILED!" one pushes 6552 with its reason.
std::optional<EsdFrame> read_answer(int sock) {
    auto frame = esd_read_msg(sock, kFrameSize, kReading);
    if (frame && frame->tag == ESD_TAG_FAILED) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_ESD_START, frame->body);
        return std::nullopt;
    }
    return frame;
}

// Steps 3 to 10 of the handshake on connection a; true when the started
// engine has answered on it.
bool handshake(int a, const char* daemon_addr, const char* start, const char* user,
               const char* password, const char* database, const char* log) {
    if (!esd_send_str(a, ESD_TAG_STDOUT, "")) return false;
    auto id = read_answer(a);
    if (!id || id->tag != ESD_TAG_STDOUT) return false;
    rfc_trace("Receive esd id number [%s].", id->body.c_str());

    Fd b(esd_open_daemon(daemon_addr));
    if (!b.valid() || !esd_send_str(b.get(), ESD_TAG_ENGINE, id->body) || !read_sync_line(b.get()))
        return false;
    if (!esd_start_log_copier(b.release(), esd_engine_log_path())) return false;

    for (const char* item : {start, log, database, user})
        if (!esd_send_str(a, ESD_TAG_ENGINE, text(item))) return false;
    if (!crypter_encrypt_password(a, text(password))) return false;
    if (!esd_send_engine_env(a)) return false;
    rfc_trace("Sent engine start information, waiting for engine address");
    return read_answer(a).has_value();
}

}  // namespace

int Rfc_connect_esd_engine(const char* start, const char* daemon_addr, const char* user,
                           const char* password, const char* database, const char* log,
                           RfcConnCallback cb, void* arg) {
    rfc_trace(
        "[%s] Attempting to start engine through esd at %s for user %s on database %s, "
        "with log %s",
        Rfc_self_addr().c_str(), text(daemon_addr), text(user), text(database), text(log));
    int a = esd_open_daemon(daemon_addr);
    if (a < 0) return ESD_START_UNREACHABLE;
    rfc_trace("using ESD, doing handshake then standard rfc connect");
    rfc_trace("Beginning handshake with ESD.");
    if (!handshake(a, daemon_addr, start, user, password, database, log)) {
        rfc_trace("call handshake bad");
        rfc_trace("engine startup through ESD failed during handshake.");
        ::close(a);
        return ESD_START_FAILED;
    }
    return esd_adopt_engine_conn(a, cb, arg) ? ESD_START_CONNECTED : ESD_START_FAILED;
}
