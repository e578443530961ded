// Child processes: started from an argument vector (never through a shell)
// with chosen standard handles, waited for, and captured. Every descriptor
// made here is close-on-exec, and a child receives its three standard handles
// and no other descriptor.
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

// The standard handles of a child; -1 passes on this process's own.
struct ChildIo {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts argv[0] (looked up in PATH when it holds no "/") with the given
// handles and no other descriptor, default handling of SIGPIPE and no blocked
// signal; other ignored signals stay ignored, as an ignored Ctrl-C passes to
// the programs a console starts. The pid, or -1 with errno (ENOENT, EACCES,
// ... also when the program cannot be executed; EINVAL for an empty vector).
pid_t plat_spawn(const std::vector<std::string>& argv, const ChildIo& io = {});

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
