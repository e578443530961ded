// Runs a program of the home's dbutil directory (or one given by its path)
// as a child process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace dbtools_test {

// The tool with its arguments, standard input and output on files ("" leaves
// them); the exit code, -1 for a signal, -2 when it could not start.
inline int run_tool(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = tool.find('/') != std::string::npos ? tool : KIVDB_TOOL_DIR "/" + tool;
    std::vector<char*> argv{path.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -2;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_tool(const std::string& tool, const std::string& arg, const std::string& in,
                    const std::string& out) {
    return run_tool(tool, std::vector<std::string>{arg}, in, out);
}

}  // namespace dbtools_test
