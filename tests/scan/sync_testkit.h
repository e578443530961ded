// Fixtures of the synchronisation tests: building and reading small trees,
// and running kiv_sync_files as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit.h"

extern char** environ;

namespace synctest {

namespace fs = std::filesystem;

// Writes a file (making its parents) with a fixed mtime, so that copies
// compare equal or not on purpose.
inline void put(const std::string& path, const std::string& text, long mtime = 1700000000) {
    fs::create_directories(fs::path(path).parent_path());
    testkit::write_file(path, text);
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// The tree below root, one line per entry in name order: relative path,
// kind (f, d, l, o), mode bits, and the contents of a file or the text of a
// link.
inline std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        struct stat st {};
        lstat(it->path().c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        std::string what;
        if (S_ISREG(st.st_mode))
            what = "f " + std::string(mode) + " " + testkit::read_file(it->path());
        else if (S_ISDIR(st.st_mode))
            what = "d " + std::string(mode);
        else if (S_ISLNK(st.st_mode))
            what = "l " + fs::read_symlink(it->path()).string();
        else
            what = "o";
        out[rel] = what;
    }
    return out;
}

struct Run {
    int status = -1;  // the exit code, or 1000 + the signal
    std::string out, err;
};

// A started kiv_sync_files; its output goes to files in dir.
class Child {
public:
    Child(const testkit::TempDir& dir, const std::vector<std::string>& args,
          const std::string& tag = "run")
        : out_(dir.sub(tag + ".out")), err_(dir.sub(tag + ".err")) {
        std::vector<char*> argv{const_cast<char*>(KIV_SYNC_FILES)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid_, KIV_SYNC_FILES, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the standard output holds text (at most 20 seconds).
    std::string wait_for_output(const std::string& text) {
        for (int i = 0; i < 2000; ++i) {
            std::string now = testkit::read_file(out_);
            if (now.find(text) != std::string::npos) return now;
            poll(nullptr, 0, 10);
        }
        return testkit::read_file(out_);
    }
    void signal(int sig) { kill(pid_, sig); }
    Run finish() {
        Run r;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        r.out = testkit::read_file(out_);
        r.err = testkit::read_file(err_);
        return r;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
};

inline Run run(const testkit::TempDir& dir, const std::vector<std::string>& args) {
    return Child(dir, args).finish();
}

// Synchronises source to target in a child that may write no file beyond
// limit bytes (a full disk for the copies only); its exit code, -1 when it
// did not exit.
inline int run_with_file_limit(const std::string& source, const std::string& target, rlim_t limit) {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit cap{limit, limit};
        setrlimit(RLIMIT_FSIZE, &cap);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(KIV_SYNC_FILES, KIV_SYNC_FILES, source.c_str(), target.c_str(), nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace synctest
