// kiv_ci's message output and its line and password input.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "emi/emi.h"
#include "hosts/kiv_ci.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tqc/bindings/fileio.h"
#include "tqc/exec/embed.h"

namespace {

constexpr const char* kPrefixes[] = {"Fatal: ", "Serious: ", "Warning: ", "", ""};

// Longer answers are not passwords or lines anyone types.
constexpr std::size_t kTtyLineMax = 4096;

// Switches the terminal's echo off for a scope and back on after it.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::string ci_format_message(std::string_view text, int severity) {
    std::string out = severity >= 0 && severity <= 4 ? kPrefixes[severity] : "";
    out += text;
    if (text.ends_with('\n')) return out;
    return out + (text.ends_with('.') ? "\n" : ".\n");
}

void ci_ui_message(std::string_view text, int severity) {
    CiState& st = ci_state();
    if (st.attached) {
        if (!interp_callf("uiemi", "Ui_message", {text, static_cast<std::int32_t>(severity)})) {
            // The interface cannot show messages: what is left goes to the
            // log only.
            st.attached = false;
            emi_flush(0);
            std::exit(1);
        }
    }
    Tqcio_log_message_impl(stdout, ci_format_message(text, severity));
    if (severity == EMI_FATAL) std::exit(1);
}

int ci_message_handler(int severity, int, const char* text) {
    ci_ui_message(text ? text : "", severity);
    return 0;
}

void ci_install_message_handlers() {
    for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev) {
        hndl_push(sev, __FILE__, __LINE__, &ci_message_handler, nullptr, nullptr);
    }
}

std::optional<std::string> ci_read_input(int mode, const char* prompt, std::size_t size) {
    const char* function = mode == CI_INPUT_LINE ? "readline" : "quiet_read_password";
    std::string answer;
    if (!interp_callf(&answer, "ciutil", function, {prompt})) return std::nullopt;
    if (answer.size() + 1 > size) return std::nullopt;
    if (answer.ends_with('\n')) answer.pop_back();
    if (answer.ends_with('\r')) answer.pop_back();
    return answer;
}

std::optional<std::string> ci_tty_read_line(std::string_view prompt, bool echo) {
    // Standard input reads the null device once the log is set up: the
    // user answers at the terminal.
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.valid()) return std::nullopt;
    fs_write_all(tty.get(), prompt);
    std::string line;
    bool ended = false;
    {
        std::optional<EchoOff> quiet;
        if (!echo) quiet.emplace(tty.get());
        char c = 0;
        for (;;) {
            ssize_t n = ::read(tty.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.size() >= kTtyLineMax) break;
            line.push_back(c);
        }
    }
    if (!echo) fs_write_all(tty.get(), "\n");
    if (!ended) {
        // An answer cut short is no answer: it is not taken for a password.
        std::fill(line.begin(), line.end(), '\0');
        errno = ENODATA;
        return std::nullopt;
    }
    return line + "\n";
}
