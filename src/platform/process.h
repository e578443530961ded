// Child processes: started from an argument vector (never through a shell)
// with chosen standard handles, waited for, and captured. Every descriptor
// made here is close-on-exec, and a child receives its three standard handles
// and no other descriptor unless it is given more by name. Every program the
// system starts goes through plat_spawn_with, whose options say how it is set
// apart: its own group or session, the identity it drops to, the signal it
// gets when its parent goes, its environment and working directory.
//
// Command lines keep the Windows form that the product's callers build and
// store: words separated by blanks or tabs, quoted by the rules of the C
// run-time's argument parser. plat_split_command undoes plat_join_command
// exactly, so a built line always yields the arguments it was built from.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- command lines --------------------------------------------------------

// One word of a command line: enclosed in double quotes when it is empty or
// holds a blank or a tab; a double quote becomes \" and the backslashes
// before it (or before the closing quote) are doubled.
std::string plat_quote_arg(std::string_view arg);
// The words quoted and joined by single blanks.
std::string plat_join_command(const std::vector<std::string>& argv);
// Splits a command line into its words; "" gives an empty word. Blanks and
// tabs separate words outside quotes; 2n backslashes before a quote give n
// and the quote opens or closes quoting, 2n+1 give n and a literal quote;
// other backslashes stand for themselves.
std::vector<std::string> plat_split_command(std::string_view line);

// ---- wait statuses --------------------------------------------------------

// A wait status is the exit code times 256, as POSIX reports it (0 to 65280).
// A child ended by signal s gives PLAT_SIGNALED | s << 8: a value that no exit
// gives, never 0, and whose exit-code byte (status >> 8 & 0xff) holds s, so
// no reading of it passes for success.
inline constexpr int PLAT_SIGNALED = 0x10000;

inline bool plat_status_signaled(int status) {
    return (status & PLAT_SIGNALED) != 0;
}
// The exit code of a normal end, or the signal number of a death by signal.
inline int plat_status_code(int status) {
    return (status >> 8) & 0xff;
}

// ---- starting and waiting -------------------------------------------------

// Stands for the null device among a child's handles.
inline constexpr int PLAT_NULL_DEVICE = -2;

// The standard handles of a child; -1 passes on this process's own,
// PLAT_NULL_DEVICE gives the null device.
struct ChildIo {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts argv[0] (looked up in PATH when it holds no "/") with the given
// handles and no other descriptor, in our group and with our environment,
// default handling of SIGPIPE and no blocked signal; other ignored signals
// stay ignored, as an ignored Ctrl-C passes to the programs a console starts.
// The pid, or -1 with errno (ENOENT, EACCES, ... also when the program cannot
// be executed; EINVAL for an empty vector).
pid_t plat_spawn(const std::vector<std::string>& argv, const ChildIo& io = {});

// ---- starting with options ------------------------------------------------

// The identity a child takes for good before it runs its program: first the
// supplementary groups, then the group and then the user (real, effective and
// saved alike). A child that could still regain the superuser's rights after
// that, or does not hold exactly this identity, fails its start with EPERM.
struct SpawnIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Where a child stands among process groups and sessions.
enum class SpawnGroup {
    Inherit,     // in ours
    NewGroup,    // a process group of its own, so that it can be stopped as one
    NewSession,  // a session (so also a group) of its own, with no terminal
};

// A descriptor the child receives under the number target, open across its
// program's start. A target of 0 to 2 stands in for that standard handle.
struct SpawnFd {
    int source = -1;
    int target = -1;
};

struct SpawnOptions {
    // The file to run when it is not argv[0] (which the program then only
    // sees as its name); looked up in PATH alike.
    std::string program;
    ChildIo io;
    SpawnGroup group = SpawnGroup::Inherit;
    // The identity to drop to; none keeps ours.
    std::optional<SpawnIdentity> identity;
    // The signal the child gets when the thread that started it ends (0: none).
    // A parent that is already gone by the time the child has asked for it
    // fails the start with ESRCH, so that no orphan runs unwatched.
    int parent_death_signal = 0;
    // Further descriptors the child keeps; every other one is closed.
    std::vector<SpawnFd> fds;
    // The whole environment as NAME=value texts, built from nothing; none
    // passes ours.
    std::optional<std::vector<std::string>> env;
    // The working directory, entered with the child's final identity; empty
    // keeps ours.
    std::string cwd;
    // Ignored signals set back to their default besides SIGPIPE (which always
    // is); other ignored signals stay ignored.
    std::vector<int> default_signals;
    // The environment's TMPDIR, of the form "<dir>.XXXXXX", is made by the
    // child with its final identity: <dir> itself when it is (or can be made)
    // that user's private directory, else a new private one from the
    // pattern, which the child's TMPDIR then names. A TMPDIR of another form
    // is left as it is.
    bool make_tmpdir = false;
    // A descriptor the child reads one byte from before it runs its program:
    // everything else is done, the program has been found executable, and
    // plat_spawn_with has returned. At the end of the pipe without a byte the
    // child ends with code 127 without running anything. -1: no wait.
    int hold_fd = -1;
    // The program runs as a grandchild that nobody waits for: the pid
    // returned is for information only and not ours to wait for or reap.
    // Not with hold_fd or parent_death_signal.
    bool detach = false;
};

// Starts argv[0] or the options' program (looked up in this process's PATH
// when it holds no "/") as plat_spawn does, set apart by the options in this
// order: group or session, descriptors, identity, parent-death signal (a
// change of identity would clear it), working directory, signals, TMPDIR,
// hold. Every step that fails, the program's start included, ends the child
// before it runs anything and reaches the caller through a close-on-exec
// pipe: -1 with errno (EINVAL for an empty vector or options that exclude
// each other, EPERM for an identity that cannot be taken, ESRCH for a parent
// gone too soon, ENOENT or EACCES for a program that cannot be run). The
// failed child is reaped.
pid_t plat_spawn_with(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for the child to end and reaps it; its wait status, or nullopt with
// errno (ECHILD for a process that is not our unreaped child).
std::optional<int> plat_wait(pid_t pid);
// Like plat_wait without blocking: nullopt with errno 0 while the child runs.
std::optional<int> plat_try_wait(pid_t pid);

// Starts the program with its standard output and standard error written to
// the named files (opened as plat_open_output does); a null name leaves that
// stream to the child as ours, and two equal names share one open file so
// that neither stream overwrites the other. The pid, or -1 with errno.
pid_t plat_spawn_to_files(const std::vector<std::string>& argv, const char* out, const char* err,
                          bool append);

// plat_spawn and plat_wait in one: the wait status, or nullopt with errno
// when the program could not be started.
std::optional<int> plat_run(const std::vector<std::string>& argv, const ChildIo& io = {});

// Runs a user's command line through the system's command processor,
// /bin/sh -c; only for where running a user's command is the job, never for
// a command of our own (those are argument vectors). As the C library's
// system() does, the caller ignores SIGINT and SIGQUIT while it waits (the
// command gets them as they were) and keeps SIGCHLD blocked in the calling
// thread, so that no handler reaps the command first. The wait status, or
// nullopt with errno when the command processor could not be started.
std::optional<int> plat_run_shell(const std::string& command);

// Runs the program with its standard output and standard error collected in
// one unnamed temporary file, and returns what it wrote once it has ended
// (processes it leaves behind cannot hold the caller up). The wait status goes
// to *status when given. nullopt with errno when it could not be started.
std::optional<std::string> plat_run_capture(const std::vector<std::string>& argv,
                                            int* status = nullptr);

// ---- descriptors ----------------------------------------------------------

// Owns one descriptor and closes it at the end of the scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A pipe whose two ends are close-on-exec; false with errno.
bool plat_pipe(Fd& read_end, Fd& write_end);

// Opens a file to receive a child's output, created when missing (mode 0666
// less the umask), truncated unless append is set, close-on-exec. The name
// "NUL" in any case is /dev/null. -1 with errno.
int plat_open_output(const char* path, bool append);

// An unnamed read-write temporary file in the temporary directory, which
// nobody else can open and which vanishes when closed; -1 with errno.
int plat_temp_file();
