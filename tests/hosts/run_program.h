// Runs a program of the home and collects its exit code and output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

extern char** environ;

namespace kivtest {

struct Outcome {
    int code = -1;  // the exit code; -1 when the program did not exit
    std::string out;
    std::string err;
};

// Runs program with args; its standard output and error go to files in dir.
inline Outcome run_program(const std::string& program, std::vector<std::string> args,
                           const testkit::TempDir& dir) {
    std::string out = dir.sub("stdout"), err = dir.sub("stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome r;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) return r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.out = testkit::read_file(out);
    r.err = testkit::read_file(err);
    return r;
}

}  // namespace kivtest
