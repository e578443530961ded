// The trace stream and the masking of secrets in traced frames.
#include "crfc/rfctrace.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "crfc/rfc_state.h"
#include "crfc/rfcframe.h"

bool rfc_detail::trace_switch = false;

namespace {

bool g_flush = false;

void vline(const char* format, va_list args) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "%s %s\n", stamp, text);
    if (g_flush) std::fflush(stderr);
}

// name in lower case, in buf when it fits (names of calls are short).
std::string_view lowered(std::string_view name, char (&buf)[128], std::string& spill) {
    char* out = buf;
    if (name.size() > sizeof buf) {
        spill.resize(name.size());
        out = spill.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i)
        out[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    return {out, name.size()};
}

}  // namespace

void rfc_set_trace(bool on) {
    rfc_detail::trace_switch = on;
}
void rfc_set_trace_flush(bool on) {
    g_flush = on;
}

void rfc_trace_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vline(format, args);
    va_end(args);
}

void rfc_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vline(format, args);
    va_end(args);
}

bool rfc_is_secret_call(std::string_view module, std::string_view function) {
    // Calls whose arguments or result carry credentials: log-ons, password
    // and key exchanges, trusted-client tokens, the engine's hand-shake, and
    // the router posts (they hold the administrator records).
    static constexpr std::string_view words[] = {"passw", "passwd",    "pwd",   "secret",
                                                 "token", "key",       "logon", "login",
                                                 "crypt", "credential"};
    char fbuf[128], mbuf[128];
    std::string fspill, mspill;
    std::string_view f = lowered(function, fbuf, fspill), m = lowered(module, mbuf, mspill);
    for (std::string_view w : words)
        if (f.find(w) != std::string_view::npos || m.find(w) != std::string_view::npos) return true;
    // The engine's hand-shake carries its one-time session secret.
    if (module == "engine_startup" && function == "Eng_attach") return true;
    // A sync daemon's start answers its one-time secret.
    if (module == "SyncFileHelper" && function == "startDaemon") return true;
    return module == "router" && (function == "post_message" || function == "get_message");
}

std::string rfc_printable(std::string_view bytes, std::size_t max) {
    std::string out;
    out.reserve(std::min(bytes.size(), max) + 8);
    for (unsigned char c : bytes) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string rfc_frame_for_trace(std::string_view frame, bool secret_reply) {
    auto parsed = rfc_parse_msg(frame);
    if (!parsed) return rfc_printable(frame.substr(0, RFC_FRAME_HEAD));
    std::string_view head = frame.substr(0, frame.size() - parsed->payload.size() - 1);
    std::string shown = rfc_printable(head);
    if (parsed->kind == RfcKind::Request) {
        auto call = rfc_parse_call_header(parsed->payload);
        if (call && rfc_is_secret_call(call->module, call->function)) {
            std::string_view before =
                parsed->payload.substr(0, parsed->payload.size() - call->args.size());
            return shown + rfc_printable(before) + "<masked>";
        }
    } else if (parsed->kind == RfcKind::Reply && !parsed->payload.empty() &&
               (secret_reply || rfc_reply_secret(parsed->seq))) {
        return shown + "<masked>";
    }
    return shown + rfc_printable(parsed->payload);
}
