// A private home with the daemons of the Taqen libraries: the router (and
// the object registrar) run as kiv_tqi processes on the built libraries,
// with KIV_HOME naming the home in this process too, so that the router
// client finds them. Every process started here is ended by the fixture.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace daemon_fixture {

inline std::string lib(const char* name) {
    return std::string(KIV_TAQEN_LIB) + "/" + name;
}

// Polls cond every 10 ms, for at most 30 seconds.
inline bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A child process with its output in files of the home.
class Child {
public:
    // The child dies with the test process, also when a hung test is killed.
    Child(std::vector<std::string> args, const std::string& out) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (fd >= 0) close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (running()) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
    }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int sig) const {
        if (running()) kill(pid_, sig);
    }
    // Whether the child has ended (reaping it); never waits.
    bool ended() {
        if (status_) return true;
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = st;
        return true;
    }
    // Waits (at most 30 seconds, then kills) and returns the exit code; -1
    // for a death by signal.
    int wait_exit() {
        if (!eventually([&] { return ended(); })) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
            status_ = st;
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The home: etc, var and log; KIV_HOME set for the test's scope.
class Home {
public:
    Home() : env_("KIV_HOME", dir_.path().c_str()) {
        for (const char* sub : {"etc", "var", "log"}) mkdir(dir_.sub(sub).c_str(), 0755);
    }
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& rel) const { return dir_.sub(rel); }
    std::string address_file() const { return file("etc/_router.adr"); }
    std::string posts_file() const { return file("var/_router.posts"); }

    // Starts the router and waits until it has published its address.
    // A file left by a killed router is removed first, so that the wait sees
    // the new one.
    std::unique_ptr<Child> start_router(const std::string& log = "router.log") {
        unlink(address_file().c_str());
        auto child =
            std::make_unique<Child>(std::vector<std::string>{KIV_TQI, "-l", lib("rfclib.a"), "-l",
                                                             lib("libAPItq.a"), "router", "main"},
                                    file("log/" + log));
        bool up = eventually([&] { return exists(address_file()) || child->ended(); });
        EXPECT_TRUE(up && exists(address_file())) << testkit::read_file(file("log/" + log));
        return child;
    }
    std::unique_ptr<Child> start_objreg() {
        return std::make_unique<Child>(
            std::vector<std::string>{KIV_TQI, "-l", lib("objreglib.a"), "-l", lib("rfclib.a"), "-l",
                                     lib("libAPItq.a"), "objreg", "Wait_for_events"},
            file("log/objreg.log"));
    }

private:
    testkit::TempDir dir_;
    testkit::ScopedEnv env_;
};

}  // namespace daemon_fixture
