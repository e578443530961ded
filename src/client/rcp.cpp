// Remote file copy: the client side, the two server entries and the record
// protocol between them.
#include "client/rcp.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "svc/rexec.h"

namespace {

constexpr std::size_t kPiece = 512;
constexpr std::size_t kLocalPiece = 4096;
constexpr std::size_t kMaxName = 510;
constexpr std::size_t kMaxLine = 1024 + kMaxName;
// Inside the module a stop travels as -2; the entries turn it into -1.
constexpr int kStop = -2;
constexpr int kSkip = -1;

struct RcpState {
    RcpOptions opt;
    bool server = false;
    int conn = -1;
    int errors = 0;
    int files = 0;
    std::string last;
    std::string local_user;
    std::string prefix;
};

RcpState g;

// Pending times of the next file or directory.
struct Times {
    bool set = false;
    long long mtime = 0;
    long long atime = 0;
};

__attribute__((format(printf, 1, 0))) std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    return text;
}

void show(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool conn_write(std::string_view data) {
    if (g.conn < 0) return false;
    while (!data.empty()) {
        ssize_t n = send(g.conn, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(g.conn, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_zero() {
    return conn_write(std::string_view("\0", 1));
}

// One byte; false at the end of the connection or on an error.
bool conn_getc(char* c) {
    if (g.conn < 0) return false;
    for (;;) {
        ssize_t n = read(g.conn, c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

// Up to n bytes; the count, 0 at the end, negative on an error.
long conn_read(char* buffer, std::size_t n) {
    for (;;) {
        ssize_t got = read(g.conn, buffer, n);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

void forget_connection() {
    if (g.conn >= 0 && !g.server) close(g.conn);
    g.conn = -1;
}

}  // namespace

// ---- messages -------------------------------------------------------------------------

namespace {

// Formats a message into the last-message buffer and counts it; with
// to_peer it goes to the peer first while a connection is open. A server's
// standard error may be its connection, so a server only tells its peer.
__attribute__((format(printf, 2, 0))) void emit(bool to_peer, const char* fmt, va_list ap) {
    g.last = vformat(fmt, ap);
    if (to_peer && g.conn >= 0) conn_write("\1" + g.last);
    ++g.errors;
    if (!to_peer || !g.server) show(g.last);
}

}  // namespace

__attribute__((format(printf, 1, 2))) static void rcp_note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(false, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 1, 2))) static void rcp_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(true, fmt, ap);
    va_end(ap);
}

// Trouble with one file: a server tells its peer, the client shows its own.
__attribute__((format(printf, 1, 2))) static void rcp_report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(g.server, fmt, ap);
    va_end(ap);
}

static void rcp_lost_connection() {
    rcp_note("rcp: lost connection\n");
    forget_connection();
}

static void rcp_out_of_memory() {
    rcp_note("rcp: out of memory\n");
}

static void rcp_usage() {
    rcp_note("use: rcp [-psnb] f1 f2\n     rcp [-rbpsn] f1 ... fn directory\n");
}

// ---- pieces ---------------------------------------------------------------------------

std::size_t rcp_find_host_separator(std::string_view arg, char separator) {
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '/') return std::string_view::npos;
        if (arg[i] == separator) return i == 0 ? std::string_view::npos : i;
    }
    return std::string_view::npos;
}

bool rcp_check_user_name(std::string_view user) {
    bool ok = !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (!ok) rcp_note("rcp: invalid user name %.*s\n", static_cast<int>(user.size()), user.data());
    return ok;
}

bool rcp_same_time(long long local_size, long long local_mtime, long long size,
                   long long record_mtime) {
    if (local_size != size) return false;
    if (local_mtime == record_mtime) return true;
    return (record_mtime & 1) != 0 && std::llabs(local_mtime - record_mtime) <= 1;
}

std::string rcp_remote_quote(std::string_view path) {
    std::string out;
    for (char c : path) {
        bool plain = std::isalnum(static_cast<unsigned char>(c)) ||
                     std::strchr("/._-+,=%@:*?[]", c) != nullptr;
        if (c == '\0') continue;
        if (c == '\n') {
            out += "'\n'";  // a backslash before a line end would join the lines
        } else {
            if (!plain) out += '\\';
            out += c;
        }
    }
    return out;
}

namespace {

std::string last_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

static bool rcp_check_directory(const std::string& path) {
    struct stat st {};
    int err = errno = 0;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        err = ENOTDIR;
    } else {
        err = errno;
    }
    rcp_error("rcp: %s: %s.\n", path.c_str(), std::strerror(err));
    return false;
}

// ---- setup ----------------------------------------------------------------------------

static int rcp_setup(const RcpOptions& options, std::size_t argc, std::size_t min_args,
                     bool server) {
    g = RcpState{};
    g.opt = options;
    g.server = server;
    if (argc < min_args) {
        rcp_usage();
        return kStop;
    }
    if (!server && argc >= 3) g.opt.directory_target = true;
    g.prefix = "rcp";
    if (g.opt.recursive) g.prefix += " -r";
    if (g.opt.preserve) g.prefix += " -p";
    if (g.opt.directory_target) g.prefix += " -d";
    passwd* pw = getpwuid(getuid());
    if (!pw) {
        rcp_note("rcp: unknown user %d.\n", static_cast<int>(getuid()));
        return kStop;
    }
    g.local_user = pw->pw_name;
    return 0;
}

// ---- replies --------------------------------------------------------------------------

// 0 accepted, -1 a warning (also the skip answer), -2 a fatal error or a
// broken connection.
static int rcp_read_reply() {
    char c;
    if (!conn_getc(&c)) {
        rcp_lost_connection();
        return kStop;
    }
    if (c == 0) return 0;
    std::string text;
    if (c != 1 && c != 2) text += c;
    char d;
    while (text.size() < kPiece) {
        if (!conn_getc(&d)) {
            rcp_lost_connection();
            return kStop;
        }
        text += d;
        if (d == '\n') break;
    }
    // An empty warning is the skip answer of a receiver.
    if (text != "\n") {
        g.last = text;
        ++g.errors;
        show(text);
    }
    return c == 1 ? kSkip : kStop;
}

// ---- sending --------------------------------------------------------------------------

static int rcp_send(const std::string& path, bool top);

// Announces one entry: its times first when preserving, then its record, the
// head followed by the entry's name. 0 once the receiver took it, kSkip when
// this entry is not sent (after a message), kStop.
static int rcp_send_record(const std::string& path, const struct stat& st,
                           const std::string& head) {
    std::string name = last_name(path);
    // A line end in the name would end the record early and forge the next.
    if (name.find('\n') != std::string::npos) {
        rcp_report("rcp: %s: name holds a line end\n", path.c_str());
        return kSkip;
    }
    if (g.opt.preserve) {
        char rec[64];
        std::snprintf(rec, sizeof rec, "T%d 0 %d 0\n", static_cast<int>(st.st_mtime),
                      static_cast<int>(st.st_atime));
        if (!conn_write(rec)) return rcp_lost_connection(), kStop;
        if (int r = rcp_read_reply(); r < 0) return r;
    }
    if (!conn_write(head + name + "\n")) return rcp_lost_connection(), kStop;
    int r = rcp_read_reply();
    return r < 0 ? r : 0;
}

static int rcp_send_directory(const std::string& path, const struct stat& st) {
    if (!g.opt.dry_run) {
        char head[32];
        std::snprintf(head, sizeof head, "D%04o 0 ", static_cast<unsigned>(st.st_mode & 07777));
        if (int r = rcp_send_record(path, st, head); r < 0) return r == kStop ? kStop : 0;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        rcp_report("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    } else {
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            if (path.size() + 1 + n.size() > kMaxName) {
                rcp_report("%s%c%s: name too long.\n", path.c_str(), '/', n.c_str());
                continue;
            }
            std::string full = path.back() == '/' ? path + n : path + "/" + n;
            if (rcp_send(full, false) == kStop) return kStop;
        }
    }
    if (g.opt.dry_run) return 0;
    if (!conn_write("E\n")) return rcp_lost_connection(), kStop;
    return rcp_read_reply() == kStop ? kStop : 0;
}

// Sends one path; kStop ends everything.
static int rcp_send(const std::string& path, bool top) {
    struct stat st {};
    // Arguments are followed like any file name; entries of a tree are not.
    int rc = top ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc != 0) {
        rcp_report("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (g.opt.recursive) return rcp_send_directory(path, st);
        rcp_report("rcp: %s: not a plain file\n", path.c_str());
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        rcp_report("rcp: %s: not a plain file\n", path.c_str());
        return 0;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        rcp_report("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (g.opt.dry_run) {
        ++g.files;
        return 0;
    }
    // Sizes travel as 32-bit numbers; a larger file can't be announced.
    if (st.st_size > INT32_MAX) {
        rcp_report("rcp: %s: %s\n", path.c_str(), std::strerror(EFBIG));
        return 0;
    }
    char head[48];
    std::snprintf(head, sizeof head, "C%04o %d ", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<int>(st.st_size));
    if (int r = rcp_send_record(path, st, head); r < 0) return r == kStop ? kStop : 0;

    // The full size goes out even after a read error, so that the receiver
    // stays in step.
    int read_error = 0;
    char piece[kPiece];
    for (long long sent = 0; sent < st.st_size;) {
        std::size_t want = static_cast<std::size_t>(
            std::min<long long>(static_cast<long long>(kPiece), st.st_size - sent));
        std::size_t got = 0;
        while (!read_error && got < want) {
            ssize_t n = read(fd, piece + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                read_error = n < 0 ? errno : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got < want) std::memset(piece + got, 0, want - got);
        if (!conn_write(std::string_view(piece, want))) return rcp_lost_connection(), kStop;
        sent += static_cast<long long>(want);
    }
    if (read_error) {
        rcp_error("rcp: %s: %s\n", path.c_str(), std::strerror(read_error));
    } else if (!send_zero()) {
        return rcp_lost_connection(), kStop;
    }
    return rcp_read_reply() == kStop ? kStop : 0;
}

// ---- receiving ------------------------------------------------------------------------

namespace {

// Reads the rest of a record line; false when the connection broke first.
bool read_line(std::string& line) {
    char c;
    while (line.size() < kMaxLine) {
        if (!conn_getc(&c)) return false;
        if (c == '\n') return true;
        line += c;
    }
    return true;
}

// A decimal field ended by a blank; advances the cursor past the blank.
bool decimal_field(const std::string& line, std::size_t& at, long long& value) {
    std::size_t start = at;
    value = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
        value = value * 10 + (line[at++] - '0');
    // More digits than a 64-bit number holds can't be a size or a time.
    if (at - start > 18) return false;
    if (at == start || at >= line.size() || line[at] != ' ') return false;
    ++at;
    return true;
}

// A name from the peer must stay inside the target: one component.
bool safe_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

static int rcp_receive(const std::string& target, bool nested, bool discard);

static int protocol_error(const char* what) {
    rcp_error("rcp: invalid protocol: %s\n", what);
    return kStop;
}

// Receives one file's data into path (or discards it) after a C record.
// The file is opened without following a link and its times and mode are
// set through the open file, so nothing outside the target is written or
// changes its mode; a name that is a link or anything but a plain file is
// refused.
static int receive_file(const std::string& path, mode_t mode, long long size, Times& times,
                        mode_t mask) {
    struct stat st {};
    bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        rcp_error("rcp: %s: not a plain file\n", path.c_str());
        return 0;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  mode | S_IWUSR);
    if (fd < 0 && errno == EACCES && exists && g.opt.preserve) {
        // A read-only file of ours that the sender's mode makes writable.
        int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (ro >= 0) {
            if (fchmod(ro, mode | S_IWUSR) == 0)
                fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            close(ro);
        }
        errno = EACCES;
    }
    struct stat opened {};
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        rcp_error("rcp: %s: %s\n", path.c_str(), std::strerror(errno == ELOOP ? EINVAL : errno));
        return 0;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!send_zero()) {
        close(fd);
        return rcp_lost_connection(), kStop;
    }
    int write_error = 0;
    char piece[kPiece];
    for (long long got = 0; got < size;) {
        std::size_t want = static_cast<std::size_t>(
            std::min<long long>(static_cast<long long>(kPiece), size - got));
        long n = conn_read(piece, want);
        if (n <= 0) {
            close(fd);
            rcp_note("rcp: %s\n", "dropped connection");
            forget_connection();
            return kStop;
        }
        if (!write_error) {
            for (long off = 0; off < n;) {
                ssize_t w = write(fd, piece + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    write_error = w < 0 ? errno : EIO;
                    break;
                }
                off += w;
            }
        }
        got += n;
    }
    if (!write_error && ftruncate(fd, size) != 0)
        rcp_error("rcp: can't truncate %s: %s\n", path.c_str(), std::strerror(errno));
    if (times.set) {
        timespec ts[2] = {{static_cast<time_t>(times.atime), 0},
                          {static_cast<time_t>(times.mtime), 0}};
        if (futimens(fd, ts) != 0)
            rcp_error("rcp: can't set times on %s: %s\n", path.c_str(), std::strerror(errno));
        times.set = false;
    }
    mode_t wanted = g.opt.preserve ? mode : (mode & ~mask);
    if (g.opt.preserve || (exists && (st.st_mode & 07777) != wanted)) {
        if (fchmod(fd, wanted) != 0)
            rcp_error("%s: set mode: %s\n", path.c_str(), std::strerror(errno));
    }
    if (close(fd) != 0 && !write_error) write_error = errno;
    if (rcp_read_reply() == kStop) return kStop;
    if (write_error) {
        rcp_error("rcp: %s: %s\n", path.c_str(), std::strerror(write_error));
    } else if (!send_zero()) {
        return rcp_lost_connection(), kStop;
    }
    return 0;
}

// Gives the directory path the mode through an open descriptor, never
// through a link; false when path is no directory.
static bool chmod_dir(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

// Receives records into target until the end of input or of the current
// directory. With discard the records are answered but nothing is written:
// the contents of a directory that could not be made.
static int rcp_receive(const std::string& target, bool nested, bool discard) {
    mode_t mask = umask(0);
    umask(mask);
    if (!nested && g.opt.directory_target && !rcp_check_directory(target)) return kStop;
    if (!send_zero()) return rcp_lost_connection(), kStop;
    bool target_dir = !discard && is_dir(target);
    Times times;
    for (bool first = !nested;; first = false) {
        char kind;
        if (!conn_getc(&kind)) return 0;
        std::string line;
        if (kind == '\n') return protocol_error("unexpected <newline>");
        if (!read_line(line)) return protocol_error("lost connection");
        if (kind == 1 || kind == 2) {
            g.last = line + "\n";
            ++g.errors;
            show(g.last);
            if (kind == 2) return kStop;
            continue;
        }
        if (kind == 'E') {
            if (!send_zero()) return rcp_lost_connection(), kStop;
            return 0;
        }
        if (kind == 'T') {
            std::size_t at = 0;
            long long mtime, musec, atime, ausec;
            line += ' ';  // the last field ends the line
            if (!decimal_field(line, at, mtime)) return protocol_error("mtime.sec not delimited");
            if (!decimal_field(line, at, musec)) return protocol_error("mtime.usec not delimited");
            if (!decimal_field(line, at, atime)) return protocol_error("atime.sec not delimited");
            if (!decimal_field(line, at, ausec) || at != line.size())
                return protocol_error("atime.usec not delimited");
            times = {true, mtime, atime};
            if (!send_zero()) return rcp_lost_connection(), kStop;
            continue;
        }
        if (kind != 'C' && kind != 'D') {
            if (first) {
                g.last = std::string(1, kind) + line + "\n";
                ++g.errors;
                show(g.last);
                return kSkip;  // the peer's own complaint ends this transfer only
            }
            return protocol_error("expected control record");
        }
        mode_t mode = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i >= line.size() || line[i] < '0' || line[i] > '7')
                return protocol_error("bad mode");
            mode = mode * 8 + static_cast<mode_t>(line[i] - '0');
        }
        if (line.size() < 5 || line[4] != ' ') return protocol_error("mode not delimited");
        std::size_t at = 5;
        long long size;
        if (!decimal_field(line, at, size)) return protocol_error("size not delimited");
        std::string name = line.substr(at);
        if (!safe_name(name)) return protocol_error("unexpected file name");
        // The peer's set-id bits are never applied here.
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        std::string path;
        try {
            path = target_dir ? (target.back() == '/' ? target : target + "/") + name : target;
        } catch (const std::bad_alloc&) {
            rcp_out_of_memory();
            return kStop;
        }

        if (kind == 'D') {
            bool skip = discard;
            bool made = false;
            if (!g.opt.dry_run && !discard) {
                struct stat st {};
                // The target named on the command line is taken as it is; a
                // name below it that is a link is no directory of the target.
                int rc =
                    nested || path != target ? lstat(path.c_str(), &st) : stat(path.c_str(), &st);
                if (rc == 0) {
                    if (!S_ISDIR(st.st_mode)) {
                        rcp_error("rcp: %s: %s\n", path.c_str(), std::strerror(ENOTDIR));
                        skip = true;
                    } else if (g.opt.preserve) {
                        chmod_dir(path, mode);
                    }
                } else if (mkdir(path.c_str(), mode | S_IRWXU) != 0) {
                    rcp_error("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
                    skip = true;
                } else {
                    made = true;
                }
            }
            if (rcp_receive(path, true, skip) == kStop) return kStop;
            if (made) chmod_dir(path, mode);
            times.set = false;
            continue;
        }

        struct stat st {};
        bool same = !discard && g.opt.skip_same && times.set && lstat(path.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) &&
                    rcp_same_time(st.st_size, st.st_mtime, size, times.mtime);
        if (discard || g.opt.dry_run || same) {
            if (g.opt.dry_run && !discard && !same) ++g.files;
            times.set = false;
            if (!conn_write("\1\n")) return rcp_lost_connection(), kStop;
            continue;
        }
        if (receive_file(path, mode, size, times, mask) == kStop) return kStop;
        times.set = false;
    }
}

// ---- local copies ---------------------------------------------------------------------

// Copies the open source into a new file beside target, every write checked
// and synced, with the mode (and, preserving, the times) set through the open
// file, then renamed over target: a failed copy leaves what was there whole,
// and a link at the target is refused rather than followed into another file.
static bool rcp_write_beside(int in, const std::string& target, const struct stat& src) {
    struct stat dst {};
    bool exists = lstat(target.c_str(), &dst) == 0;
    if (exists && !S_ISREG(dst.st_mode)) {
        rcp_note("rcp: %s: not a plain file\n", target.c_str());
        return false;
    }
    // The old file's write permission still guards it, as an open would.
    if (exists && access(target.c_str(), W_OK) != 0) {
        rcp_note("rcp: dest cannot be opened\n");
        return false;
    }
    std::string temp = target + ".XXXXXX";
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        rcp_note("rcp: dest cannot be opened\n");
        return false;
    }
    // A replaced file keeps its owner and mode unless the source's are wanted.
    if (exists && (dst.st_uid != geteuid() || dst.st_gid != getegid()))
        (void)fchown(out, dst.st_uid, dst.st_gid);
    mode_t mode = g.opt.preserve ? src.st_mode & 0777
                  : exists       ? dst.st_mode & 07777
                                 : fs_creation_mode(src.st_mode & 0777);
    char piece[kLocalPiece];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rcp_note("rcp: read failed\n");
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!fs_write_all(out, std::string_view(piece, static_cast<std::size_t>(n)))) {
            rcp_note("rcp: write failed\n");
            ok = false;
            break;
        }
    }
    if (ok && (fsync(out) != 0 || close(std::exchange(out, -1)) != 0)) {
        rcp_note("rcp: write failed\n");
        ok = false;
    }
    if (out >= 0) close(out);
    if (ok && g.opt.preserve) {
        timespec ts[2] = {{src.st_atime, 0}, {src.st_mtime, 0}};
        if (utimensat(AT_FDCWD, temp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
            rcp_note("rcp: %s: set time\n", target.c_str());
    }
    if (ok && fchmodat(AT_FDCWD, temp.c_str(), mode, 0) != 0)
        rcp_note("rcp: %s: set mode\n", target.c_str());
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        rcp_note("rcp: dest cannot be opened\n");
        ok = false;
    }
    if (!ok) unlink(temp.c_str());
    return ok;
}

static void rcp_copy_local(const std::string& source, std::string target) {
    if (is_dir(target) || g.opt.directory_target) {
        if (!is_dir(target)) {
            rcp_check_directory(target);
            return;
        }
        target = (target.back() == '/' ? target : target + "/") + last_name(source);
    }
    struct stat src {};
    struct stat dst {};
    if (stat(source.c_str(), &src) == 0 && S_ISDIR(src.st_mode)) {
        rcp_note("rcp: %s: not a plain file\n", source.c_str());
        return;
    }
    // Replacing the target would replace the source.
    if (stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        rcp_note("rcp: %s and %s are identical (not copied).\n", source.c_str(), target.c_str());
        return;
    }
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        rcp_note("rcp: source cannot be opened\n");
        return;
    }
    if (g.opt.dry_run)
        ++g.files;
    else
        rcp_write_beside(in, target, src);
    close(in);
}

// ---- the client side ------------------------------------------------------------------

namespace {

struct RemoteName {
    std::string user;  // empty: none given
    std::string host;
    std::string path;
};

// Splits "[user@]host<sep>path" at the separator found before.
std::optional<RemoteName> split_remote(const std::string& arg, std::size_t sep) {
    RemoteName r;
    std::string left = arg.substr(0, sep);
    r.path = arg.substr(sep + 1);
    if (r.path.empty()) r.path = ".";
    std::size_t at = left.find('@');
    if (at == std::string::npos) {
        r.host = left;
    } else {
        r.user = left.substr(0, at);
        r.host = left.substr(at + 1);
        if (!rcp_check_user_name(r.user)) return std::nullopt;
    }
    return r;
}

int open_remote(const RemoteName& r, const std::string& command) {
    const std::string& user = r.user.empty() ? g.local_user : r.user;
    return Net_Open(r.host.c_str(), user.c_str(), NetPassword::StoredOnly(), g.opt.port,
                    command.c_str());
}

}  // namespace

static int rcp_to_remote(const std::vector<std::string>& args) {
    std::size_t sep = rcp_find_host_separator(args.back(), g.opt.host_separator);
    auto target = split_remote(args.back(), sep);
    if (!target) return 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& src = args[i];
        std::size_t s = rcp_find_host_separator(src, g.opt.host_separator);
        if (s != std::string::npos) {
            // The source host sends to the target itself.
            if (g.opt.dry_run) {
                ++g.files;
                continue;
            }
            auto from = split_remote(src, s);
            if (!from) continue;
            std::string cmd = "rcp";
            if (g.opt.preserve) cmd += " -p";
            if (g.opt.recursive) cmd += " -r";
            cmd += " " + rcp_remote_quote(from->path) + " ";
            if (!target->user.empty()) cmd += target->user + "@";
            cmd += rcp_remote_quote(target->host) + ":" + rcp_remote_quote(target->path);
            int fd = open_remote(*from, cmd);
            if (fd < 0) {
                rcp_note("rcp: rcmd: %s\n", from->host.c_str());
                return kStop;
            }
            std::string answer;
            char c;
            while (answer.size() < kMaxName && read(fd, &c, 1) == 1 && c != '\n') answer += c;
            close(fd);
            if (!answer.empty()) rcp_note("rcp: %s\n", answer.c_str());
            continue;
        }
        if (g.conn < 0 && !g.opt.dry_run) {
            g.conn = open_remote(*target, g.prefix + " -t " + rcp_remote_quote(target->path));
            if (g.conn < 0) {
                rcp_note("rcp: rcmd: %s\n", target->host.c_str());
                return kStop;
            }
            if (rcp_read_reply() < 0) return kStop;
        }
        if (rcp_send(src, true) == kStop) return kStop;
    }
    forget_connection();
    return 0;
}

static int rcp_to_local(const std::vector<std::string>& args) {
    const std::string& target = args.back();
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& src = args[i];
        std::size_t s = rcp_find_host_separator(src, g.opt.host_separator);
        if (s == std::string::npos) {
            rcp_copy_local(src, target);
            continue;
        }
        auto from = split_remote(src, s);
        if (!from) continue;
        g.conn = open_remote(*from, g.prefix + " -f " + rcp_remote_quote(from->path));
        if (g.conn < 0) {
            // An unreachable host is an error of this source; the others go on.
            rcp_note("rcp: rcmd: %s\n", from->host.c_str());
            continue;
        }
        int rc = rcp_receive(target, false, false);
        forget_connection();
        if (rc == kStop) return kStop;
    }
    return 0;
}

namespace {

int finish(int rc, std::string* last_message) {
    if (last_message) *last_message = g.last;
    if (g.conn >= 0 && !g.server) close(g.conn);
    g.conn = -1;
    if (rc == kStop) return -1;
    return g.opt.dry_run ? g.files : g.errors;
}

}  // namespace

int rcp_copy(const RcpOptions& options, const std::vector<std::string>& args,
             std::string* last_message) {
    int rc = rcp_setup(options, args.size(), 2, false);
    if (rc == kStop) return finish(rc, last_message);
    std::signal(SIGPIPE, SIG_IGN);
    if (rcp_find_host_separator(args.back(), g.opt.host_separator) != std::string::npos) {
        rc = rcp_to_remote(args);
    } else if (g.opt.directory_target && !rcp_check_directory(args.back())) {
        rc = kStop;
    } else {
        rc = rcp_to_local(args);
    }
    return finish(rc, last_message);
}

int rcp_serve_send(const RcpOptions& options, const std::vector<std::string>& sources,
                   std::string* last_message) {
    int rc = rcp_setup(options, sources.size(), 1, true);
    if (rc == kStop) return finish(rc, last_message);
    std::signal(SIGPIPE, SIG_IGN);
    g.conn = STDIN_FILENO;
    // The receiver speaks first, to say it is ready.
    if (rcp_read_reply() < 0) return finish(kStop, last_message);
    for (const std::string& src : sources)
        if ((rc = rcp_send(src, true)) == kStop) break;
    return finish(rc, last_message);
}

int rcp_serve_receive(const RcpOptions& options, const std::vector<std::string>& target,
                      std::string* last_message) {
    int rc = rcp_setup(options, target.size(), 1, true);
    if (rc == kStop) return finish(rc, last_message);
    std::signal(SIGPIPE, SIG_IGN);
    g.conn = STDIN_FILENO;
    if (target.size() != 1) {
        rcp_error("rcp: ambiguous target\n");
        return finish(kStop, last_message);
    }
    return finish(rcp_receive(target[0], false, false), last_message);
}
