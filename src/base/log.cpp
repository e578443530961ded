#include "base/log.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "base/env.h"
#include "base/path.h"
#include "platform/process.h"

namespace {

std::string in_home(std::string_view name) {
    std::optional<std::string> home = Path_GetHome("");
    return Path_AddName(home ? *home : ".", name);
}

bool given(const char* log) {
    return log != nullptr && *log != '\0';
}

// Makes the descriptor of a standard output stream a descriptor of the log,
// flushing what the stream holds for the old one first.
bool append_stream(const char* path, int target, std::FILE* stream, const char* failed) {
    std::fflush(stream);
    Fd file(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file.valid()) return false;
    // dup2 leaves the copy inheritable, which is the point: children write here too.
    if (::dup2(file.get(), target) < 0) {
        std::fputs(failed, stderr);
        return false;
    }
    return true;
}

bool null_input() {
    const char* null_device = "/dev/null";
    Fd file(::open(null_device, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        std::fprintf(stderr, "Cannot open standard input file %s\n", null_device);
        return false;
    }
    if (::dup2(file.get(), STDIN_FILENO) < 0) {
        std::fputs("Redirect standard input failed\n", stderr);
        return false;
    }
    // Input buffered from the old standard input is no longer there to read.
    __fpurge(stdin);
    std::clearerr(stdin);
    return true;
}

}  // namespace

std::string log_GetEngineLogName(const char* log, std::string_view engine) {
    if (given(log)) return log;
    const bool primary = engine.size() == 7 && strncasecmp(engine.data(), "Primary", 7) == 0;
    return in_home(primary ? "kiv_eng.log" : "kiv_eng2.log");
}

std::string log_GetUiLogName(const char* log) {
    return given(log) ? log : in_home("kiv_ui.log");
}

bool log_Redirect(const char* path) {
    if (path == nullptr) return false;
    return append_stream(path, STDERR_FILENO, stderr, "Redirect standard error failed\n") &&
           append_stream(path, STDOUT_FILENO, stdout, "Redirect standard output failed\n") &&
           null_input();
}

bool log_RedirectEngine(const char* log, std::string_view engine) {
    return log_Redirect(log_GetEngineLogName(log, engine).c_str());
}

bool log_RedirectUi(const char* log) {
    return log_Redirect(log_GetUiLogName(log).c_str());
}

bool log_SetTrace(const char* value) {
    return value == nullptr || Env_Set("KIV_TRACE", value);
}
