// kiv: the command-line client. `start` runs a session (the client host
// kiv_ci, which starts the user's engine); every other command but help and
// message is relayed to that session, whose answer becomes this program's
// output and exit code (0 success, 1 failure).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/pref.h"
#include "base/product.h"
#include "client/kiv_session.h"
#include "client/kiv_start.h"
#include "client/kiv_words.h"
#include "kiv/kiv_message.h"
#include "platform/fs.h"

namespace {

// How long stop waits for the session to end after it said yes.
constexpr int kStopWaitSeconds = 60;

int fail(const std::string& text) {
    std::fprintf(stderr, "kiv: %s\n", text.c_str());
    return 1;
}

// The session's database: the one given, else the one of the user's
// preferences, where the host found it (the file of -f, else the one
// KIV_INI_FILE names, else kiv.ini in the home directory).
std::optional<std::string> session_database(const KivStartWords& start) {
    if (start.database) return start.database;
    const char* ini = std::getenv("KIV_INI_FILE");
    if (start.pref_file || (ini && *ini)) {
        if (!pref_SetFileName(start.pref_file ? start.pref_file->c_str() : ini))
            return std::nullopt;
    }
    if (!pref_Init()) return std::nullopt;
    return pref_Get("Options", "database");
}

int run_start(const std::vector<std::string>& words, char** argv) {
    std::string error;
    auto start = kiv_read_start({words.begin() + 1, words.end()}, &error);
    if (!start) return fail(error);
    // The password given on the command line leaves the visible arguments.
    if (start->password_word >= 0) {
        char* word = argv[start->password_word + 2];
        std::memset(word, 'X', std::strlen(word));
    }
    bool failed = false;
    auto password = kiv_start_password(*start, &failed);
    if (failed) return fail("no password was read");
    auto addr = kiv_start_session(*start, password);
    if (!addr) return 1;
    if (auto database = session_database(*start)) kiv_note_session(*addr, *database);
    std::printf("%s\n", addr->c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// `set OBJ ATTR -` takes the value from standard input, byte for byte.
bool read_value_from_stdin(std::vector<std::string>& words) {
    if (words[0] != "set" || words[3] != "-") return true;
    std::optional<std::string> value = fs_read_all(STDIN_FILENO);
    if (!value) {
        fail("cannot read the value from standard input");
        return false;
    }
    if (value->find('\0') != std::string::npos) {
        fail("the value holds a zero byte, which an attribute cannot hold");
        return false;
    }
    words[3] = std::move(*value);
    return true;
}

int run_relay(std::vector<std::string> words, bool stop) {
    auto addr = kiv_session_addr();
    if (!addr) return fail("no session (run kiv start)");
    if (!read_value_from_stdin(words)) return 1;
    auto answer = kiv_relay(*addr, words);
    if (!answer) return fail("no session (run kiv start)");
    if (!stop) kiv_show_announcements(*addr);
    int code = kiv_print_answer(*answer);
    if (stop && code == 0) {
        kiv_forget_session(*addr);
        if (!kiv_wait_session_end(*addr, kStopWaitSeconds))
            return fail("the session at " + *addr + " said it stops, but it did not end");
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // A session that goes away must not end this process.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string error;
    auto command = kiv_check_words(words, &error);
    if (!command) {
        // A bare `kiv` shows the command list along with the reason.
        if (words.empty()) std::fputs(kiv_help_text().c_str(), stderr);
        return fail(error);
    }
    // Finds the product home and exports it as KIV_HOME.
    prod_GetHome();
    switch ((*command)->run) {
        case KivRun::Help:
            std::fputs(kiv_help_text().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case KivRun::Start:
            return run_start(words, argv);
        case KivRun::Stop:
            return run_relay(words, true);
        case KivRun::Relay:
            return run_relay(words, false);
        case KivRun::Message:
            return kiv_message({words.begin() + 1, words.end()});
        case KivRun::Missing:
            // No format of a change package is defined, so there is nothing
            // that could be received or sent.
            return fail(std::string((*command)->name) +
                        ": change packages are not supported: this system defines no "
                        "change-package format");
    }
    return 1;
}
