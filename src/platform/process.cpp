#include "platform/process.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

// ---- command lines --------------------------------------------------------

std::string plat_quote_arg(std::string_view arg) {
    const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    out.reserve(arg.size() + 2);
    if (enclose) out += '"';
    std::size_t slashes = 0;  // the run of backslashes not yet written
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * slashes + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out += c;
    }
    // A closing quote turns the run before it into an escape: double it.
    if (enclose) {
        out.append(2 * slashes, '\\');
        out += '"';
    } else {
        out.append(slashes, '\\');
    }
    return out;
}

std::string plat_join_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (&arg != &argv.front()) line += ' ';
        line += plat_quote_arg(arg);
    }
    return line;
}

std::vector<std::string> plat_split_command(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i == n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            char c = line[i];
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && line[i] == '\\') ++run, ++i;
                if (i < n && line[i] == '"') {
                    word.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(run, '\\');
                }
            } else if (c == '"') {
                // Inside quotes a doubled quote stands for one quote.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// ---- descriptors ----------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        int saved = errno;  // closing never hides the error a caller reports
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool plat_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

int plat_open_output(const char* path, bool append) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (strcasecmp(path, "NUL") == 0) path = "/dev/null";
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    return ::open(path, flags, 0666);
}

int plat_temp_file() {
    std::optional<std::string> dir = fs_temp_dir();
    if (!dir) return -1;
    int fd = ::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed files: a name in our private directory,
    // unlinked at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    dir = fs_private_temp_dir();
    if (!dir) return -1;
    std::string name = *dir + "/kivtmp.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// ---- starting and waiting -------------------------------------------------

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int failed = 0;

    SpawnSetup() {
        failed = posix_spawn_file_actions_init(&actions);
        if (failed != 0) return;
        failed = posix_spawnattr_init(&attr);
        if (failed != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        // SIGPIPE is ignored by programs that use sockets; a child must get
        // the usual default, and start with no signal blocked. Other ignored
        // signals pass on, as an ignored Ctrl-C does on a console.
        sigset_t dflt, none;
        sigemptyset(&dflt);
        sigaddset(&dflt, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &dflt);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (failed != 0) return;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
};

int encode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw) << 8;
    if (WIFSIGNALED(raw)) return PLAT_SIGNALED | WTERMSIG(raw) << 8;
    return raw;
}

std::optional<int> wait_for(pid_t pid, int options) {
    if (pid <= 0) {  // waitpid would take these for "any child" or a group
        errno = ECHILD;
        return std::nullopt;
    }
    for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(pid, &raw, options);
        if (got == pid) return encode_status(raw);
        if (got == 0) {
            errno = 0;
            return std::nullopt;
        }
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace

pid_t plat_spawn(const std::vector<std::string>& argv, const ChildIo& io) {
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The child installs its handles in the order 0, 1, 2; a source that is
    // itself one of those numbers could be overwritten first, so it is
    // copied above them.
    int source[3] = {io.in, io.out, io.err};
    Fd lifted[3];
    for (int target = 0; target < 3; ++target) {
        int fd = source[target];
        if (fd < 0 || fd == target || fd > 2) continue;
        lifted[target].reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!lifted[target].valid()) return -1;
        source[target] = lifted[target].get();
    }

    SpawnSetup setup;
    if (setup.failed != 0) {
        errno = setup.failed;
        return -1;
    }
    for (int target = 0; target < 3; ++target) {
        if (source[target] < 0 || source[target] == target) continue;
        int rc = posix_spawn_file_actions_adddup2(&setup.actions, source[target], target);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
    }
    // Descriptors that reached us without close-on-exec stop here too.
    int closed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (closed != 0) {
        errno = closed;
        return -1;
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

pid_t plat_spawn_to_files(const std::vector<std::string>& argv, const char* out, const char* err,
                          bool append) {
    Fd out_fd, err_fd;
    if (out != nullptr) {
        out_fd.reset(plat_open_output(out, append));
        if (!out_fd.valid()) return -1;
    }
    if (err != nullptr) {
        err_fd.reset(plat_open_output(err, append));
        if (!err_fd.valid()) return -1;
    }
    // One file named twice (whatever the spelling) is written through one
    // open file, whose single offset keeps the two streams apart.
    if (out_fd.valid() && err_fd.valid()) {
        struct stat a, b;
        if (::fstat(out_fd.get(), &a) == 0 && ::fstat(err_fd.get(), &b) == 0 &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            err_fd.reset();
    }
    ChildIo io;
    io.out = out_fd.get();
    io.err = err_fd.valid() ? err_fd.get() : (err != nullptr ? out_fd.get() : -1);
    return plat_spawn(argv, io);
}

std::optional<int> plat_wait(pid_t pid) {
    return wait_for(pid, 0);
}

std::optional<int> plat_try_wait(pid_t pid) {
    return wait_for(pid, WNOHANG);
}

std::optional<int> plat_run(const std::vector<std::string>& argv, const ChildIo& io) {
    pid_t pid = plat_spawn(argv, io);
    if (pid < 0) return std::nullopt;
    return plat_wait(pid);
}

std::optional<std::string> plat_run_capture(const std::vector<std::string>& argv, int* status) {
    Fd file(plat_temp_file());
    if (!file.valid()) return std::nullopt;
    ChildIo io;
    io.out = file.get();
    io.err = file.get();
    std::optional<int> result = plat_run(argv, io);
    if (!result) return std::nullopt;
    if (status != nullptr) *status = *result;

    // What cannot be read back is an empty text, not a failure of the run.
    std::string text;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(file.get(), buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}
