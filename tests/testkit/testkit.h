// Helpers shared by the tests: a private temporary home, captured streams
// and helper programs on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

// A private directory (mode 0700) removed with all its contents at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string sub(const std::string& name) const;

private:
    std::string path_;
};

// Captures what the process writes to a standard stream (1 or 2) until
// finish() or the end of the scope.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    ~CaptureFd();
    // Stops capturing and returns everything written meanwhile.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
    bool done_ = false;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);  // value nullptr unsets
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// A private product home: a private directory named by KIV_HOME for the
// scope, with the given directories made inside it (mode 0755). With a
// non-empty sub, the home is that directory below the private one; write
// that form with parentheses, Home({"var"}, "home"), since braces would
// take both texts as directories.
class Home {
public:
    explicit Home(std::initializer_list<const char*> dirs = {}, const std::string& sub = "");
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    // The private directory the home stands in.
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string path_;
    ScopedEnv env_;
};

// A helper program started with its standard input and output on pipes:
// the first line it writes (an address, a port) is read at the start, at
// most ten seconds waited for. The program ends when its standard input
// closes; at the end of the scope that pipe is closed, the program is sent
// SIGTERM unless told it ends by itself, and waited for.
class PeerProcess {
public:
    struct Options {
        std::string cwd;        // its current directory ("" for ours)
        bool terminate = true;  // SIGTERM at the end, after closing its input
        uid_t as = 0;           // runs as this user and group id (0: as we do)
    };
    PeerProcess(const char* program, const Options& options);
    explicit PeerProcess(const char* program) : PeerProcess(program, Options{}) {}
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();
    // The first line it wrote, without its line end.
    const std::string& first_line() const { return line_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool terminate_;
    std::string line_;
};

// A TCP listener on a free loopback port, closed at the end of the scope.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 4);
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();
    int fd() const { return fd_; }
    int port() const { return port_; }
    // "127.0.0.1:<port>", the form the messaging layer reads.
    const std::string& addr() const { return addr_; }
    // Whether a connection waits, at most limit waited for.
    bool contacted(std::chrono::milliseconds limit) const;
    // The next connection (close-on-exec), at most limit waited for; -1 when
    // none came.
    int accept(std::chrono::milliseconds limit);

private:
    int fd_;
    int port_ = 0;
    std::string addr_;
};

// Makes this process and the programs it starts speak on loopback only
// (KIV_IP_ALT); returns program, for a PeerProcess started after it.
const char* on_loopback(const char* program);

// Polls the condition every millisecond; false when it still fails after
// the limit.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether text holds piece.
inline bool has(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// This computer's name as the services register it: the host name's first
// label, at most 15 characters.
std::string computer_name();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file, creating or truncating it; throws when it cannot, and
// never writes through a symbolic link.
void write_file(const std::string& path, const std::string& text);

}  // namespace testkit
