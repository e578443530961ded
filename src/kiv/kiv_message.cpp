// Announcements to the sessions of a database, kept in the home.
#include "kiv/kiv_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/product.h"
#include "client/kiv_session.h"
#include "client/kiv_words.h"

namespace {

// Milliseconds since 1970: the stamp of an announcement, and of a session's
// start, on this host's clock.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string note_name(const std::string& addr) {
    std::string name = "db.";
    for (char c : addr) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-';
        name += plain ? c : '_';
    }
    return name;
}

// The announcements of a home: one file per database name, readable by
// every user, written only by those who may write the home's state (its
// administrator).
std::string announce_dir() {
    return prod_GetHome() + "/var/announcements";
}

// A name that stays one file of that directory.
bool plain_name(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// Whether a replaced file is synced before it takes the old one's place.
// A session's note is not: it lives as long as the session, which no crash
// leaves running.
enum class Sync : bool { No, Yes };

// Replaces dir/name with text: written beside it in a file made
// exclusively, given the mode, synced when asked, then renamed into place.
// False with errno.
bool replace_file(const std::string& dir, const std::string& name, const std::string& text,
                  mode_t mode, Sync sync) {
    const std::string tmp = dir + "/." + name + "." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode is set outright: the writer's umask must not narrow it.
    bool ok = fchmod(fd, mode) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              (sync == Sync::No || fsync(fd) == 0);
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0) return true;
    if (ok) saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
}

bool write_announcement(const std::string& name, const std::string& text) {
    const std::string dir = announce_dir();
    if (mkdir(dir.c_str(), 0755) == 0) {
        if (chmod(dir.c_str(), 0755) != 0) return false;
    } else if (errno != EEXIST) {
        return false;
    }
    return replace_file(dir, name, text, 0644, Sync::Yes);
}

// Terminal control characters of a text from elsewhere are shown as "?".
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : char(c);
    return out;
}

}  // namespace

std::optional<std::string> kiv_database_name(const std::string& database) {
    if (!database.empty() && database[0] == '?') {
        if (database.size() == 1) return std::nullopt;
        return database.substr(1);
    }
    std::string path = database;
    auto last = [&path] {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
        return name;
    };
    std::string name = last();
    if (name == "db" && !path.empty()) name = last();
    if (name.empty() || name == "/") return std::nullopt;
    return name;
}

int kiv_message(const std::vector<std::string>& words) {
    std::string error;
    auto message = kiv_read_message(words, &error);
    auto name = message ? kiv_database_name(message->database) : std::nullopt;
    if (!message || !name || !plain_name(*name)) {
        std::fprintf(stderr, "kiv: %s\n",
                     message ? "usage: kiv message -d ?DBNAME TEXT" : error.c_str());
        return 1;
    }
    if (!write_announcement(*name, std::to_string(now_ms()) + "\n" + message->text)) {
        std::fprintf(stderr, "kiv: cannot announce to the users of %s: %s (%s)\n", name->c_str(),
                     std::strerror(errno),
                     errno == EACCES ? "only the administrator of the home announces"
                                     : announce_dir().c_str());
        return 1;
    }
    return 0;
}

void kiv_note_session(const std::string& addr, const std::string& database) {
    auto name = kiv_database_name(database);
    if (!name) return;
    replace_file(kiv_user_dir(), note_name(addr), *name + "\n" + std::to_string(now_ms()) + "\n",
                 0600, Sync::No);
}

namespace {

// A small file whole, in one or two reads: every relayed command looks at
// the session's note and the database's announcement.
std::optional<std::string> read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// The first line of text (without its end; the last one may lack it) and
// text moved past it; nullopt when text is empty.
std::optional<std::string> take_line(std::string_view& text) {
    if (text.empty()) return std::nullopt;
    std::size_t nl = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
    return line;
}

}  // namespace

void kiv_show_announcements(const std::string& addr) {
    // A home where nobody ever announced has no folder of announcements:
    // one look at it spares reading the session's note.
    const std::string dir = announce_dir();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return;
    auto note = read_whole(kiv_user_dir() + "/" + note_name(addr));
    if (!note) return;
    std::string_view rest = *note;
    auto name = take_line(rest);
    if (!name || !plain_name(*name)) return;
    auto seen_text = take_line(rest);
    if (!seen_text) return;
    auto told = read_whole(dir + "/" + *name);
    if (!told) return;
    std::string_view body = *told;
    auto stamp_text = take_line(body);
    if (!stamp_text) return;
    long long stamp = std::atoll(stamp_text->c_str());
    if (stamp <= std::atoll(seen_text->c_str())) return;
    std::string text(body);
    std::fprintf(stderr, "Message: %s\n", printable(text).c_str());
    std::fflush(stderr);
    replace_file(kiv_user_dir(), note_name(addr), *name + "\n" + std::to_string(stamp) + "\n",
                 0600, Sync::No);
}

void kiv_forget_session(const std::string& addr) {
    std::remove((kiv_user_dir() + "/" + note_name(addr)).c_str());
}
