#include "base/process.h"

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "emi/console.h"

namespace {

// Reports a command that did not start and sets the errno callers test.
void not_started(const std::vector<std::string>& argv) {
    message_print(MSG_DEBUG, "Cannot run %s: %s\n",
                  argv.empty() ? "(empty command)" : argv[0].c_str(), std::strerror(errno));
    errno = PROCESS_ENORUN;
}

// Waits for a started child: its wait status, or -1 with the wait's errno.
int finish(pid_t pid) {
    std::optional<int> status = plat_wait(pid);
    return status ? *status : -1;
}

int run(const std::vector<std::string>& argv, const char* out, const char* err) {
    pid_t pid = plat_spawn_to_files(argv, out, err, false);
    if (pid < 0) {
        not_started(argv);
        return -1;
    }
    return finish(pid);
}

}  // namespace

std::string Process_MakeCommand(std::string_view dir, std::string_view program,
                                std::span<const std::string> args) {
    std::string line =
        plat_quote_arg(dir.empty() ? std::string(program) : Path_AddName(dir, program));
    for (const std::string& arg : args) {
        line += ' ';
        line += plat_quote_arg(arg);
    }
    return line;
}

std::string Process_MakeCommand(std::string_view dir, std::string_view program,
                                std::initializer_list<std::string_view> args) {
    std::vector<std::string> copies(args.begin(), args.end());
    return Process_MakeCommand(dir, program, std::span<const std::string>(copies));
}

int Process_Run(std::string_view command) {
    return run(plat_split_command(command), nullptr, nullptr);
}

int Process_RunArgv(const std::vector<std::string>& argv) {
    return run(argv, nullptr, nullptr);
}

int Process_RunRedirect(std::string_view command, const char* out, const char* err) {
    return run(plat_split_command(command), out, err);
}

std::optional<std::string> Process_RunCapture(std::string_view command) {
    std::vector<std::string> argv = plat_split_command(command);
    std::optional<std::string> text = plat_run_capture(argv);
    if (!text) {
        not_started(argv);
        return std::nullopt;
    }
    errno = 0;
    return text;
}

bool Process_RunPipeline(const std::vector<std::string>& commands, const char* output,
                         std::vector<pid_t>& pids) {
    pids.clear();
    // The output file first: when it cannot be made, nothing is started.
    Fd out_file;
    if (output != nullptr) {
        out_file.reset(plat_open_output(output, false));
        if (!out_file.valid()) {
            message_print(MSG_PLAIN, "ERROR: Can not create output file %s.\n", output);
            return false;
        }
    }
    Fd feed;  // read end of the pipe from the previous command; none: our input
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const bool last = i + 1 == commands.size();
        Fd read_end, write_end;
        if (!last && !plat_pipe(read_end, write_end)) {
            message_print(MSG_PLAIN, "ERROR: CreatePipe failed (%d).\n", errno);
            return false;
        }
        std::vector<std::string> argv = plat_split_command(commands[i]);
        ChildIo io;
        io.in = feed.get();
        io.out = last ? out_file.get() : write_end.get();
        pid_t pid = plat_spawn(argv, io);
        if (pid < 0) {
            not_started(argv);
            return false;
        }
        pids.push_back(pid);
        // Only the children may hold the pipe ends now, or a reader would
        // never see the end of its input.
        feed = std::move(read_end);
    }
    return true;
}
