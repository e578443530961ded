// Finding and running the database tools' programs.
#include "dbutil/dbuproc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/product.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "platform/process.h"

namespace {

std::optional<std::string> program_or_message(const std::optional<std::string>& dir,
                                              const char* name, const char* what) {
    auto path = dbu_find_program(dir, name);
    if (!path)
        message_print(MSG_ERROR, "The file %s cannot be found.  The database %s cannot continue.\n",
                      Path_AddName(dir.value_or(""), name).c_str(), what);
    return path;
}

// Writes text to a fresh file and moves back to its start, so that a child
// reads it from the beginning.
bool put_text(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t w = ::write(fd, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
    return ::lseek(fd, 0, SEEK_SET) == 0;
}

// Shows what a failed tool wrote to one of its outputs.
void print_output(const char* label, int fd) {
    message_print(MSG_OUT, "\n\n*** \"%s: ***\n", label);
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            message_print(MSG_OUT, "%.*s", static_cast<int>(n), buf);
        }
    }
    message_print(MSG_OUT, "\n\n");
}

}  // namespace

std::optional<std::string> dbu_find_program(const std::optional<std::string>& dir,
                                            const char* name) {
    if (!dir) return std::nullopt;
    std::string path = Path_AddName(*dir, name);
    if (!Path_IsExecutable(path)) return std::nullopt;
    return path;
}

std::optional<std::string> dbu_util_program(const char* name, const char* what) {
    return program_or_message(prod_GetUtilDir(), name, what);
}

std::optional<std::string> dbu_dbutil_program(const char* name, const char* what) {
    return program_or_message(prod_GetDbutilDir(), name, what);
}

bool dbu_run_pipeline(const std::vector<std::vector<std::string>>& stages, int in, int out,
                      const char* what) {
    std::vector<pid_t> pids;
    bool started = true;
    int next_in = in;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        int fds[2] = {-1, -1};
        bool last = i + 1 == stages.size();
        if (!last && ::pipe2(fds, O_CLOEXEC) != 0) {
            message_print(MSG_ERROR, "exec_pipe failed!\n");
            started = false;
            break;
        }
        message_print(MSG_DEBUG, "About to execute command: %s\n",
                      plat_join_command(stages[i]).c_str());
        pid_t pid = plat_spawn(stages[i], {next_in, last ? out : fds[1], -1});
        if (next_in != in) ::close(next_in);
        if (!last) ::close(fds[1]);
        next_in = last ? -1 : fds[0];
        if (pid < 0) {
            message_print(MSG_ERROR, "exec_pipe failed!\n");
            started = false;
            break;
        }
        pids.push_back(pid);
    }
    if (next_in >= 0 && next_in != in) ::close(next_in);
    // Every stage's status counts: a failed first stage with a healthy last
    // one is a failed pipeline.
    bool ok = started;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::string line = plat_join_command(stages[i]);
        auto status = plat_wait(pids[i]);
        if (!status) {
            message_print(MSG_ERROR, "wiatpid for %s (%d) FAILED\n", line.c_str(),
                          static_cast<int>(pids[i]));
            ok = false;
            continue;
        }
        message_print(MSG_DEBUG, "%s return status = %d\n", line.c_str(), *status);
        if (*status != 0) {
            if (started)
                message_print(MSG_ERROR, "%s failed during kivdb %s.\n", line.c_str(), what);
            ok = false;
        }
    }
    return ok;
}

bool dbu_run_server_tool(const std::vector<std::string>& argv) {
    // The server's tools find their server through its environment.
    if (!KstrEnv_SetEnv()) {
        message_print(MSG_ERROR, "Could not set KESTRION system variables.\n");
        return false;
    }
    Fd answer(plat_temp_file());
    if (!answer.valid()) {
        message_print(MSG_ERROR, "Could not create temporary file to simulate input.\n");
        return false;
    }
    if (!put_text(answer.get(), "\n")) {
        // The tool then reads an empty input; it may need no answer.
        message_print(MSG_WARNING, "Failed to create a temp file for unattended purpose\n");
        answer.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    Fd out(plat_temp_file()), err(plat_temp_file());
    if (!out.valid() || !err.valid()) {
        message_print(MSG_ERROR, "Could not create temporary file for redirection.\n");
        return false;
    }
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    auto status = plat_run(argv, {answer.get(), out.get(), err.get()});
    if (status && *status == 0) return true;
    message_print(MSG_ERROR, "%s failed.\n", argv[0].c_str());
    message_print(MSG_DEBUG, "process_exec_system_redirect(%s) return status = %d\n",
                  plat_join_command(argv).c_str(), status.value_or(-1));
    print_output("stdout", out.get());
    print_output("stderr", err.get());
    return false;
}
