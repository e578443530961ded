/*
 * Gives tests scoped resources: constructors acquire a directory, stream, variable, socket or
 * child process, and destructors put things back. Constructors throw std::runtime_error when a
 * needed system call they check fails, while directory clean-up ignores errors. Home builds on
 * TempDir and ScopedEnv, and CaptureFd reads its result through read_file. Environment changes act
 * on the whole process, and a PeerProcess passes on the environment as it stands at its start, so
 * variables must be set before it.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testkit {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so it needs the string's
    // writable buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivtest.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added before increment descends into the directory, or a closed one
        // could not be read. is_directory follows links, so the symlink test keeps the change from
        // reaching a target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const {
    return path_ + "/" + name;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    // Text buffered before the capture must still go to the old destination.
    std::fflush(fd == 1 ? stdout : stderr);
    char tmpl[] = "/tmp/kivcap.XXXXXX";
    int tmp = mkstemp(tmpl);
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    saved_ = dup(fd);
    dup2(tmp, fd);
    close(tmp);
}

std::string CaptureFd::finish() {
    if (done_) return {};
    // Set first so that the destructor's call, after an explicit finish, does not close saved_ a
    // second time.
    done_ = true;
    // Flushed while the descriptor still leads to the file; after dup2 the last buffered text
    // would escape the capture.
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    std::string text = read_file(file_);
    unlink(file_.c_str());
    return text;
}

CaptureFd::~CaptureFd() {
    finish();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied because setenv may invalidate getenv's pointer. had_ tells a variable
    // that was set but empty from one that was not set.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Never writes through a symbolic link: a copied home may link to files of
// the system (its Java runtime), which a test must not change.
void write_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part: if 4 of 10 bytes go out, the next round starts at offset 4
        // with 6 left.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + path);
}

std::string computer_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string host(name);
    // Without a dot, find gives npos and the minimum is 15. "ws1.lan" gives "ws1";
    // "build-server-number.lan" is cut to "build-server-nu".
    return host.substr(0, std::min(host.find('.'), std::size_t{15}));
}

// Relies on the declaration order dir_, path_, env_: each initialiser uses the member before it.
// Destruction runs backwards, so KIV_HOME is restored before the directory goes.
Home::Home(std::initializer_list<const char*> dirs, const std::string& sub)
    : path_(sub.empty() ? dir_.path() : dir_.sub(sub)), env_("KIV_HOME", path_.c_str()) {
    std::error_code ec;
    if (!sub.empty()) std::filesystem::create_directories(path_, ec);
    for (const char* d : dirs) std::filesystem::create_directories(this->sub(d), ec);
}

LoopbackListener::LoopbackListener(int backlog)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, so bind picks a free one and getsockname reads it back into sa.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(sa.sin_port);
    addr_ = "127.0.0.1:" + std::to_string(port_);
}

LoopbackListener::~LoopbackListener() {
    ::close(fd_);
}

bool LoopbackListener::contacted(std::chrono::milliseconds limit) const {
    // A listening socket polls readable when a connection is pending; it is not accepted, so a
    // later accept still gets it.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

int LoopbackListener::accept(std::chrono::milliseconds limit) {
    if (!contacted(limit)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

const char* on_loopback(const char* program) {
    setenv("KIV_IP_ALT", "127.0.0.1", 1);
    return program;
}

PeerProcess::PeerProcess(const char* program, const Options& options)
    : terminate_(options.terminate) {
    // Close-on-exec drops the pipe ends in the child, while the dup2 copies on 0 and 1 survive. If
    // the child kept the write end of its own input, it would never see it close.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const uid_t as = options.as;
    pid_ = fork();
    if (pid_ == 0) {
        // Only what is safe between fork and exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // The group changes first, since after giving up the user id the process may no longer do
        // so.
        if (as != 0 && (setresgid(as, as, as) != 0 || setresuid(as, as, as) != 0)) _exit(126);
        char* argv[] = {const_cast<char*>(program), nullptr};
        execve(program, argv, environ);
        _exit(127);
    }
    close(in[0]);
    // With our copy of the write end closed, a child that dies early gives end of file here, and
    // line_ keeps what came so far.
    close(out[1]);
    stdin_ = in[1];
    if (pid_ < 0) {
        close(out[0]);
        throw std::runtime_error("fork failed");
    }
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    // Later output of the program has no reader and fails with EPIPE or SIGPIPE.
    close(out[0]);
}

PeerProcess::~PeerProcess() {
    close(stdin_);  // the program's own way out, should the signal not come
    if (pid_ <= 0) return;
    if (terminate_) kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child ends, so with terminate false the program must exit once its input
    // closes.
    waitpid(pid_, &status, 0);
}

}  // namespace testkit
