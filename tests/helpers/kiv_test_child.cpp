// A small child program for the process tests. Its arguments are steps, run
// in order:
//   out TEXT   write TEXT to standard output      err TEXT   ... to standard error
//   exit N     exit with code N                   kill SIG   die of signal SIG
//   cat        copy standard input to standard output
//   fds        write the numbers of open descriptors above 2, one a line
//   signals    write "SIGPIPE default|ignored" and "blocked none|some"
//   env NAME   write the variable's value, or "(unset)"
//   args ...   write every further argument followed by a NUL byte
//   to FD TEXT write TEXT to descriptor FD         sig N      "N default|ignored"
//   ids        "uid U gid G groups G1,G2,..." (real and effective must agree)
//   cwd        the working directory               ppid       the parent's pid
//   leader     "session", "group" or "member": what this process leads
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) std::exit(120);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void list_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) std::exit(121);
    int own = dirfd(dir);
    std::string text;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) text += std::to_string(fd) + "\n";
    }
    closedir(dir);
    put(1, text);
}

void show_signals() {
    struct sigaction current = {};
    sigaction(SIGPIPE, nullptr, &current);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool any = false;
    for (int s = 1; s < NSIG; ++s) any = any || sigismember(&blocked, s) == 1;
    put(1, std::string("SIGPIPE ") + (current.sa_handler == SIG_IGN ? "ignored" : "default") +
               "\nblocked " + (any ? "some" : "none") + "\n");
}

std::string show_ids() {
    if (getuid() != geteuid() || getgid() != getegid()) return "mixed\n";
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::string text =
        "uid " + std::to_string(getuid()) + " gid " + std::to_string(getgid()) + " groups ";
    for (int i = 0; i < n; ++i) text += (i > 0 ? "," : "") + std::to_string(groups[i]);
    return text + "\n";
}

std::string show_leader() {
    if (getsid(0) == getpid()) return "session\n";
    if (getpgrp() == getpid()) return "group\n";
    return "member\n";
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (step == "out") {
            put(1, value), ++i;
        } else if (step == "err") {
            put(2, value), ++i;
        } else if (step == "exit") {
            std::exit(std::atoi(value));
        } else if (step == "kill") {
            signal(std::atoi(value), SIG_DFL);
            raise(std::atoi(value));
            return 122;
        } else if (step == "cat") {
            char buffer[4096];
            ssize_t n;
            while ((n = read(0, buffer, sizeof buffer)) > 0)
                put(1, std::string(buffer, static_cast<std::size_t>(n)));
        } else if (step == "fds") {
            list_fds();
        } else if (step == "signals") {
            show_signals();
        } else if (step == "env") {
            const char* v = std::getenv(value);
            put(1, v ? v : "(unset)"), ++i;
        } else if (step == "args") {
            for (++i; i < argc; ++i) put(1, std::string(argv[i], std::strlen(argv[i]) + 1));
        } else if (step == "to") {
            put(std::atoi(value), i + 2 < argc ? argv[i + 2] : ""), i += 2;
        } else if (step == "sig") {
            struct sigaction current = {};
            sigaction(std::atoi(value), nullptr, &current);
            put(1,
                std::string(value) + (current.sa_handler == SIG_IGN ? " ignored\n" : " default\n"));
            ++i;
        } else if (step == "ids") {
            put(1, show_ids());
        } else if (step == "cwd") {
            char dir[4096];
            put(1, getcwd(dir, sizeof dir) ? std::string(dir) + "\n" : "(none)\n");
        } else if (step == "ppid") {
            put(1, std::to_string(getppid()) + "\n");
        } else if (step == "leader") {
            put(1, show_leader());
        } else {
            put(2, "kiv_test_child: unknown step " + step + "\n");
            return 123;
        }
    }
    return 0;
}
