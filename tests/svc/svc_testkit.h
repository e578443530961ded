// The service tests' router: a peer process on loopback, found through a
// private home whose etc/_router.adr names it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "crfc/router.h"
#include "testkit.h"

extern char** environ;

namespace svctest {

// A scripted router in a home of its own; ended when the object goes.
class Router {
public:
    Router() : env_("KIV_HOME", home_.path().c_str()) {
        setenv("KIV_IP_ALT", "127.0.0.1", 1);
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(KIV_SVC_ROUTER), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, KIV_SVC_ROUTER, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') addr_ += c;
        close(out[0]);
        mkdir(home_.sub("etc").c_str(), 0700);
        testkit::write_file(home_.sub("etc/_router.adr"), addr_ + "\n");
    }
    ~Router() {
        close(stdin_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    const std::string& addr() const { return addr_; }
    const testkit::TempDir& home() const { return home_; }

private:
    testkit::TempDir home_;
    testkit::ScopedEnv env_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string addr_;
};

// The router of the test process, started on first use. The router client
// keeps the first address it read, so a process has one router.
inline Router& router() {
    static Router r;
    return r;
}

}  // namespace svctest
