// Finding the session and relaying a command's words to it.
#include "client/kiv_session.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "crfc/crfc.h"
#include "emi/emi.h"

std::string kiv_user_dir() {
    const char* home = std::getenv("HOME");
    std::string dir;
    if (home && *home) {
        dir = home;
    } else if (const passwd* pw = getpwuid(getuid())) {
        dir = pw->pw_dir;
    }
    return dir + "/.kiv";
}

std::string kiv_session_file() {
    return kiv_user_dir() + "/session";
}

std::optional<std::string> kiv_session_addr() {
    if (const char* addr = std::getenv("KIV_ADDR"); addr && *addr) return std::string(addr);
    std::ifstream in(kiv_session_file());
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

namespace {

// Whether the last relay went over a one-off connection.
bool g_relayed_once = false;

// The relay through the client's endpoint: for an address that names no
// process of this host, which the session's user check then refuses.
std::optional<std::vector<std::string>> relay_through_endpoint(
    const std::string& addr, const std::vector<std::string_view>& words) {
    // The messages of a failed connection or call are the reason for
    // "no session", which the caller says in its own words.
    EmiTag tag;
    crfc_init();
    // Over a connection, the loss of the session ends the wait for its
    // answer; a datagram to a session that is gone would wait for ever.
    if (!crfc_connected(addr.c_str()) && !crfc_connect(addr.c_str(), nullptr, nullptr)) {
        emi_clear(tag);
        return std::nullopt;
    }
    if (Rfc_peer_uid(addr.c_str()) != geteuid()) {
        crfc_free_conn(addr.c_str());
        emi_clear(tag);
        return std::nullopt;
    }
    std::vector<std::string> answer;
    bool ok = crfc_call_by_name(addr.c_str(), CrfcResult::strings(&answer), "ciserver",
                                "kiv_command", {CrfcArg::strings(words)}, 0);
    emi_clear(tag);
    if (!ok || answer.empty()) return std::nullopt;
    return answer;
}

}  // namespace

std::optional<std::vector<std::string>> kiv_relay(const std::string& addr,
                                                  const std::vector<std::string>& words) {
    // The words may carry values the user would not hand to anybody else:
    // they go only to a session of this host that runs as this user, as the
    // session answers only its own user. A stale address whose port another
    // user's process took over is no session.
    std::vector<std::string_view> views(words.begin(), words.end());
    // A command is one call: it needs no endpoint of its own (which would
    // look the host's name up and open sockets nobody uses), only a
    // connection to the session.
    std::vector<std::string> answer;
    switch (crfc_call_once(addr.c_str(), geteuid(), CrfcResult::strings(&answer), "ciserver",
                           "kiv_command", {CrfcArg::strings(views)})) {
        case CrfcOnce::Answered:
            g_relayed_once = true;
            if (answer.empty()) return std::nullopt;
            return answer;
        case CrfcOnce::Failed:
            return std::nullopt;
        case CrfcOnce::NotThisHost:
            break;
    }
    g_relayed_once = false;
    return relay_through_endpoint(addr, views);
}

int kiv_print_answer(const std::vector<std::string>& answer) {
    // Both streams are flushed line by line so that a terminal shows the
    // lines in the session's order.
    for (std::size_t i = 1; i < answer.size(); ++i) {
        const std::string& line = answer[i];
        bool out = line.rfind("o:", 0) == 0;
        bool err = line.rfind("e:", 0) == 0;
        FILE* f = out ? stdout : stderr;
        std::string_view text = (out || err) ? std::string_view(line).substr(2) : line;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
    }
    return answer.empty() || answer[0] != "0" ? 1 : 0;
}

bool kiv_wait_session_end(const std::string& addr, int seconds) {
    if (g_relayed_once) return crfc_once_wait_end(seconds);
    EmiTag tag;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Each pass returns as soon as anything arrived, the end of the
    // connection included.
    while (crfc_connected(addr.c_str())) {
        if (std::chrono::steady_clock::now() >= until) {
            emi_clear(tag);
            return false;
        }
        crfc_event_loop(1);
    }
    emi_clear(tag);
    return true;
}
