// Backups, restores, packs and unpacks that are cut short in a started home:
// a disk that fills up, Ctrl-C in the middle of a run, and a reader that
// goes away. Each run fails, keeps what was there before, and never leaves
// a healthy database protected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

using testkit::has;

std::string read(const std::string& path) {
    return testkit::read_file(path);
}

void write(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A program of the home started in a process group of its own, as a
// console starts it, so that Ctrl-C can reach the whole run.
class Child {
public:
    struct Options {
        rlim_t file_limit = RLIM_INFINITY;  // the largest file it may write
        int out = -1;                       // its standard output; -1: a file
        bool traced = false;                // stopped at its start for the test to trace
    };

    Child(const systest::Home& home, std::vector<std::string> argv, Options options)
        : out_file_(home.scratch() + "/child.out"), err_file_(home.scratch() + "/child.err") {
        if (argv[0][0] != '/') argv[0] = home.file(argv[0]);
        std::vector<std::string> env = home.env();
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        args.push_back(nullptr);
        envp.push_back(nullptr);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = options.out >= 0
                      ? options.out
                      : ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        rlimit limit{options.file_limit, options.file_limit};
        std::string dir = home.scratch();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            if (options.traced && ::ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) ::_exit(125);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
        ::close(in);
        if (options.out < 0) ::close(out);
        ::close(err);
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }

    // Ctrl-C: the signal goes to every process of the run.
    void interrupt() const { ::kill(-pid_, SIGINT); }
    // The exit code, -1 for a death by signal.
    int wait() {
        int status = 0;
        if (waited_) return -1;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read(out_file_); }
    std::string err() const { return read(err_file_); }

private:
    std::string out_file_, err_file_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

// A run that the test holds between its steps: every step announces itself
// on standard output, so the program runs traced until it has printed a
// given number of messages (a write to descriptor 1 that has returned), and
// an interrupt sent then lands after that step and before the next. Only the
// program's main thread is traced; the tools it starts run free.
class SteppedRun {
public:
    SteppedRun(const systest::Home& home, std::vector<std::string> argv)
        : child_(home, std::move(argv), Child::Options{RLIM_INFINITY, -1, true}) {
        int status = 0;
        // The stop at the start of the program.
        traced_ = ::waitpid(child_.pid(), &status, 0) == child_.pid() && WIFSTOPPED(status) &&
                  ::ptrace(PTRACE_SETOPTIONS, child_.pid(), 0,
                           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    }

    // Runs the program until n messages are out; false when it ended first.
    bool run_until(int n) {
        while (traced_ && messages_ < n)
            if (!step()) return false;
        return true;
    }
    // Runs the program until its output holds text (written by any of its
    // threads); false when it ended first.
    bool run_until_said(const std::string& text) {
        while (!has(child_.out(), text))
            if (!traced_ || !step()) return false;
        return true;
    }
    // Ctrl-C to the whole run, which then goes on untraced; the exit code.
    int interrupt_and_wait() {
        if (!traced_) return WIFEXITED(ended_) ? WEXITSTATUS(ended_) : -1;
        child_.interrupt();
        ::ptrace(PTRACE_DETACH, child_.pid(), 0, 0);
        return child_.wait();
    }
    Child& child() { return child_; }

    // Runs the program until it starts to ignore Ctrl-C (the first step of
    // a cleanup) and lets signo reach it just then, from its main thread: a
    // late signal of the run, taken in as the cleanup begins. False when the
    // program ended first.
    bool signal_as_ctrl_c_goes_ignored(int signo) {
        bool ignoring = false;
        while (traced_) {
            if (!step()) return false;
            if (!at_syscall_) continue;
            if (at_entry_) {
                ignoring = syscall_.entry.nr == SYS_rt_sigaction &&
                           syscall_.entry.args[0] == SIGINT && syscall_.entry.args[1] != 0 &&
                           ::ptrace(PTRACE_PEEKDATA, child_.pid(), syscall_.entry.args[1], 0) ==
                               reinterpret_cast<long>(SIG_IGN);
            } else if (ignoring) {
                signal_ = signo;  // sent as the call returns
                return true;
            }
        }
        return false;
    }

private:
    // Lets the main thread run to its next stop, passing on a signal that
    // stopped it; false when the program ended or can't be traced.
    bool step() {
        pid_t pid = child_.pid();
        if (::ptrace(PTRACE_SYSCALL, pid, 0, signal_) != 0) return false;
        signal_ = 0;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return false;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            traced_ = false;
            ended_ = status;
            return false;
        }
        at_syscall_ = false;
        if (!WIFSTOPPED(status)) return true;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal_ = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            return true;
        }
        __ptrace_syscall_info& info = syscall_;
        info = {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return true;
        at_syscall_ = info.op == PTRACE_SYSCALL_INFO_ENTRY || info.op == PTRACE_SYSCALL_INFO_EXIT;
        at_entry_ = info.op == PTRACE_SYSCALL_INFO_ENTRY;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY)
            in_write_ = info.entry.nr == SYS_write && info.entry.args[0] == 1;
        else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_write_)
            ++messages_, in_write_ = false;
        return true;
    }

    Child child_;
    bool traced_ = false, in_write_ = false;
    int messages_ = 0, ended_ = 0, signal_ = 0;
    // The stop that step last reached: a system call's entry or exit.
    bool at_syscall_ = false, at_entry_ = false;
    __ptrace_syscall_info syscall_{};
};

// Waits until the file exists; false after the upper limit.
bool wait_for_file(const std::string& path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        src = home.create_database("proj0");
        ASSERT_FALSE(src.empty());
        // A file that does not compress: the archives are as large as it.
        ASSERT_EQ(::mkdir((src + "/st_root").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((src + "/st_root/cache").c_str(), 0700), 0);
        big = random_bytes(600 * 1024);
        write(src + "/st_root/cache/big", big);
        sbk = home.scratch() + "/good.sbk";
        cpk = home.scratch() + "/good.cpk";
        ASSERT_EQ(home.run({"bin/kivdb", "backup", src, "/to", sbk, "/no_check"}).code, 0);
        ASSERT_EQ(home.run({"bin/kivdb", "pack", src, "/to", cpk}).code, 0);
        good_sbk = read(sbk);
        good_cpk = read(cpk);
        dump0 = dump();
    }

    // The database's rows, each table's in one order: a load may store
    // them in another order than the dump it came from.
    std::string dump() {
        auto r = home.run({"bin/dbutil/kivdb_dump_kst", "proj0"});
        EXPECT_EQ(r.code, 0) << r.err;
        std::istringstream in(r.out);
        std::string line, out, record;
        std::vector<std::string> records;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line == "rs") inside = true;
            if (inside) {
                record += line + "\n";
                if (line == "re") records.push_back(record), record.clear(), inside = false;
                continue;
            }
            if (line.rfind("tblend ", 0) == 0) {
                std::sort(records.begin(), records.end());
                for (const auto& rec : records) out += rec;
                records.clear();
            }
            out += line + "\n";
        }
        return out;
    }
    bool is_protected(const std::string& db) {
        return home.run({"bin/kivdb", "info", db, "/k", "protect"}).out == "protected\n";
    }
    bool on_server(const std::string& name) {
        return has(home.run({"bin/dbutil/kivdb_names_kst"}).out, name + "\n");
    }
    // proj0 and its archives are as they were, and proj0 is usable.
    void expect_untouched(const char* what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(dump() == dump0) << "the database changed";
        EXPECT_TRUE(read(src + "/st_root/cache/big") == big) << "its files changed";
        EXPECT_TRUE(read(sbk) == good_sbk) << "the backup changed";
        EXPECT_TRUE(read(cpk) == good_cpk) << "the pack changed";
        EXPECT_FALSE(is_protected(src));
        EXPECT_FALSE(exists(src + "/DBdump.Z"));
    }
    // Puts a stand-in for a tool of the home that announces its start in
    // started and then waits until it is ended; the tool comes back when
    // the scope ends.
    struct StuckTool {
        std::string path, saved, started;
        StuckTool(const systest::Home& home, const std::string& tool) {
            path = home.file(tool);
            saved = path + ".real";
            started = home.scratch() + "/started";
            ::unlink(started.c_str());
            EXPECT_EQ(::rename(path.c_str(), saved.c_str()), 0);
            write(path, "#!/bin/sh\n: > " + started + "\nexec sleep 600\n", 0700);
        }
        ~StuckTool() { ::rename(saved.c_str(), path.c_str()); }
    };

    systest::Home home;
    std::string src, sbk, cpk, big, good_sbk, good_cpk, dump0;
};

TEST_F(Faults, AFullDiskFailsTheRunAndKeepsWhatWasThere) {
    const rlim_t limit = 256 * 1024;
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    } cases[] = {
        {"backup", {"bin/kivdb", "backup", src, "/to", sbk, "/no_check"}},
        {"pack", {"bin/kivdb", "pack", src, "/to", cpk}},
        {"restore over", {"bin/kivdb", "restore", sbk, "/to", src, "/overwrite"}},
        {"unpack", {"bin/kivdb", "unpack", cpk, "/to", home.scratch() + "/proj1"}},
        {"restore", {"bin/kivdb", "restore", sbk, "/to", home.scratch() + "/proj2"}},
    };
    for (const auto& c : cases) {
        Child run(home, c.argv, {limit});
        EXPECT_NE(run.wait(), 0) << c.what << run.out() << run.err();
        expect_untouched(c.what);
    }
    EXPECT_FALSE(exists(home.scratch() + "/proj1"));
    EXPECT_FALSE(exists(home.scratch() + "/proj2"));
    EXPECT_FALSE(on_server("proj1"));
    EXPECT_FALSE(on_server("proj2"));
}

TEST_F(Faults, CtrlCStopsTheRunAndKeepsWhatWasThere) {
    {
        // Interrupted while the dump runs: the database is locked and
        // protected at that moment.
        StuckTool stuck(home, "bin/dbutil/kivdb_dump_kst");
        Child run(home, {"bin/kivdb", "backup", src, "/to", sbk, "/no_check"}, {});
        ASSERT_TRUE(wait_for_file(stuck.started));
        run.interrupt();
        EXPECT_NE(run.wait(), 0) << run.out() << run.err();
    }
    expect_untouched("backup");

    std::string db1 = home.scratch() + "/proj1";
    {
        StuckTool stuck(home, "bin/dbutil/kivdb_load_kst");
        Child run(home, {"bin/kivdb", "unpack", cpk, "/to", db1}, {});
        ASSERT_TRUE(wait_for_file(stuck.started));
        run.interrupt();
        EXPECT_NE(run.wait(), 0) << run.out() << run.err();
        EXPECT_FALSE(exists(db1)) << run.out() << run.err();
    }
    EXPECT_FALSE(on_server("proj1"));
    {
        StuckTool stuck(home, "bin/dbutil/kivdb_load_kst");
        Child run(home, {"bin/kivdb", "restore", sbk, "/to", src, "/overwrite"}, {});
        ASSERT_TRUE(wait_for_file(stuck.started));
        run.interrupt();
        EXPECT_NE(run.wait(), 0) << run.out() << run.err();
    }
    expect_untouched("restore over");
}

// An interrupt that comes while a failed run undoes itself (the moment a late
// Ctrl-C of the run lands, or a second one, or a shutdown) does not stop the
// undo: the half-made database goes, and the run says why it failed.
TEST_F(Faults, AnInterruptDuringTheCleanupLetsItFinish) {
    std::string db1 = home.scratch() + "/proj1";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    } cases[] = {
        {"unpack", {"bin/kivdb", "unpack", cpk, "/to", db1}},
        {"restore", {"bin/kivdb", "restore", sbk, "/to", db1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The load fails at once: the run goes on to drop what it made.
        std::string tool = home.file("bin/dbutil/kivdb_load_kst");
        ASSERT_EQ(::rename(tool.c_str(), (tool + ".real").c_str()), 0);
        write(tool, "#!/bin/sh\nexit 1\n", 0700);
        SteppedRun run(home, c.argv);
        // A shutdown, taken in as the cleanup begins; the run says it
        // ignores it. Then Ctrl-C to the whole run.
        bool held = run.signal_as_ctrl_c_goes_ignored(SIGTERM);
        ::rename((tool + ".real").c_str(), tool.c_str());
        ASSERT_TRUE(held) << run.child().out() << run.child().err();
        EXPECT_TRUE(run.run_until_said("Interrupt ignored")) << run.child().out();
        int code = run.interrupt_and_wait();
        std::string said = run.child().out() + run.child().err();
        EXPECT_NE(code, 0) << said;
        EXPECT_TRUE(has(said, "Successfully deleted KESTRION database")) << said;
        EXPECT_FALSE(has(said, "delete canceled")) << said;
        EXPECT_FALSE(exists(db1)) << said;
        EXPECT_FALSE(on_server("proj1")) << said;
        expect_untouched(c.what);
    }
}

// Nothing of a kept old database is left hidden beside it.
bool keep_left(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind(".kivdb_keep.", 0) == 0) return true;
    return false;
}

// Ctrl-C after each step in turn (every message a step prints ends one),
// for every step the run has: whichever step it stops after, what was
// there before is there as it was, or the run completed.
TEST_F(Faults, CtrlCAfterEveryStepKeepsWhatWasThere) {
    std::string db1 = home.scratch() + "/proj1";
    // A Ctrl-C after the last message may end the program by the signal on
    // its way out: its work is done and said (done), and counts as complete.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        const char* done;
    } cases[] = {
        {"restore over",
         {"bin/kivdb", "restore", sbk, "/to", src, "/overwrite"},
         "Database restore successfully.\n"},
        {"unpack", {"bin/kivdb", "unpack", cpk, "/to", db1}, "Database unpacked successfully.\n"},
        {"pack", {"bin/kivdb", "pack", src, "/to", cpk}, " is packed\n"},
    };
    for (const auto& c : cases) {
        int canceled = 0;
        // From the first message on: before it the program has not yet
        // caught Ctrl-C, which then ends it as it would any program.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(c.what) + ", Ctrl-C after message " + std::to_string(n));
            ASSERT_LT(n, 80) << "the run never ends";
            SteppedRun run(home, c.argv);
            bool reached = run.run_until(n);
            int code = run.interrupt_and_wait();
            SCOPED_TRACE("exit " + std::to_string(code) + ":\n" + run.child().out() +
                         run.child().err());
            const bool complete = code == 0 || has(run.child().out(), c.done);
            if (!complete) {
                ++canceled;
                EXPECT_TRUE(!run.child().err().empty() || has(run.child().out(), "canceled"))
                    << "a failure that says nothing";
            }
            if (complete && std::string(c.what) == "pack") good_cpk = read(cpk);
            expect_untouched(c.what);
            EXPECT_FALSE(keep_left(home.scratch()));
            EXPECT_EQ(exists(db1), complete && std::string(c.what) == "unpack");
            EXPECT_EQ(on_server("proj1"), complete && std::string(c.what) == "unpack");
            if (exists(db1)) {
                ASSERT_EQ(home.run({"bin/kivdb", "delete", db1, "/y"}).code, 0);
            }
            if (!reached) break;  // it ended before this message: every step was had
        }
        EXPECT_GT(canceled, 3) << c.what;
    }
}

// A small file system of its own that fills up; without the right to mount
// one, a limit on the size of the files the tool may write stands in.
class FullDisk {
public:
    explicit FullDisk(const std::string& dir, const char* size) : dir_(dir) {
        ::mkdir(dir.c_str(), 0700);
        std::string opts = std::string("size=") + size + ",mode=0700";
        mounted_ =
            ::geteuid() == 0 && ::mount("kivdbfull", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Every file below dir with its bytes, links as their targets.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = it->path().string().substr(dir.size());
        if (it->is_symlink())
            out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = read(it->path().string());
        else
            out[rel] = "dir";
    }
    return out;
}

// Unpack and restore over a database on a disk too small for a second copy:
// the run fails, and every old file is whole (the new database is written
// beside the old one, never over it).
TEST_F(Faults, AFullDiskLeavesTheOldFilesOfAnOverwriteWhole) {
    std::string disk = home.scratch() + "/disk";
    FullDisk full(disk, "1000k");
    std::string db4 = disk + "/proj4";
    rlim_t limit = full.mounted() ? RLIM_INFINITY : 256 * 1024;
    ASSERT_EQ(home.run({"bin/kivdb", "unpack", cpk, "/to", db4}).code, 0);
    // The directory without its server database: what unpack /overwrite takes.
    write(db4 + "/notes", "kept by the user\n");
    ASSERT_EQ(home.run({"bin/kivdb", "drop", "proj4", "/y"}).code, 0);
    ::unlink((db4 + "/_timetag").c_str());
    auto before = tree(db4);
    {
        Child run(home, {"bin/kivdb", "unpack", cpk, "/to", db4, "/overwrite"}, {limit});
        EXPECT_NE(run.wait(), 0) << run.out() << run.err();
        EXPECT_FALSE(run.err().empty());
    }
    auto after = tree(db4);
    for (const auto& [name, bytes] : before)
        EXPECT_TRUE(after.count(name) && after[name] == bytes) << name << " changed or went";
    for (const auto& [name, bytes] : after) EXPECT_TRUE(before.count(name)) << name << " was added";
    EXPECT_FALSE(exists(db4 + "/_timetag"));
    EXPECT_FALSE(on_server("proj4"));
    EXPECT_FALSE(keep_left(disk));
    expect_untouched("unpack over");
}

// A database of another dbspace that a failed restore puts back goes back
// to that dbspace.
TEST_F(Faults, APutBackDatabaseKeepsItsDbspace) {
    auto made = home.run({"kestrion/bin/kdspaces", "-c", "-d", "second"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    std::string db6 = home.scratch() + "/proj6", sbk6 = home.scratch() + "/six.sbk";
    ASSERT_EQ(home.run({"bin/kivdb", "create", db6, "/p", "second"}).code, 0);
    ASSERT_EQ(home.run({"bin/kivdb", "backup", db6, "/to", sbk6, "/no_check"}).code, 0);
    auto where = [&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == "proj6.kdb") return it->path().parent_path().string();
        return std::string();
    };
    std::string before = where();
    ASSERT_FALSE(before.empty());
    {
        StuckTool stuck(home, "bin/dbutil/kivdb_load_kst");
        Child run(home, {"bin/kivdb", "restore", sbk6, "/to", db6, "/overwrite"}, {});
        ASSERT_TRUE(wait_for_file(stuck.started));
        run.interrupt();
        EXPECT_NE(run.wait(), 0) << run.out() << run.err();
    }
    EXPECT_EQ(where(), before);
    EXPECT_FALSE(is_protected(db6));
    EXPECT_FALSE(keep_left(home.scratch()));
}

TEST_F(Faults, AReaderThatGoesAwayFailsThePack) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    Child run(home, {"bin/kivdb", "pack", src, "/to", "-"}, {RLIM_INFINITY, fds[1]});
    ::close(fds[1]);
    EXPECT_NE(run.wait(), 0) << run.err();
    expect_untouched("pack to a closed pipe");
}

}  // namespace
