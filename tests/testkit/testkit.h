// Helpers shared by the tests: a private temporary home and captured streams.
#pragma once

#include <string>
#include <string_view>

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
