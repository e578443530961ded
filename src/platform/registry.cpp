#include "platform/registry.h"
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"

namespace {

constexpr const char* kRootNames[] = {
    "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE",
    "HKEY_USERS",        "HKEY_CURRENT_CONFIG",
};

// A key's directory holds its subkeys and its value file. In an escaped key
// name "%" is always followed by two hexadecimal digits, so no subkey can be
// named like the value file or its temporary files.
constexpr const char* kValuesFile = "%values";
constexpr const char* kTempPrefix = "%values.";
constexpr const char* kFormatLine = "kiv-registry-key 1";
constexpr std::size_t kMaxKeyName = 255;

struct TypeName {
    RegType type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "none"},     {REG_SZ, "sz"},       {REG_EXPAND_SZ, "expand_sz"},
    {REG_BINARY, "binary"}, {REG_DWORD, "dword"}, {REG_MULTI_SZ, "multi_sz"},
    {REG_QWORD, "qword"},
};

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

void put_hex(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The components of a "\"-separated key path; empty components are skipped.
std::vector<std::string_view> split_key(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t cut = path.find('\\');
        std::string_view part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

std::string join_key(std::string_view parent, const std::vector<std::string_view>& parts) {
    std::string path(parent);
    for (auto part : parts) {
        if (!path.empty()) path += '\\';
        path += part;
    }
    return path;
}

// The directory name of a key name: folded to lower case, with "%", "/",
// control characters and a leading dot of "." or ".." escaped, so that every
// key name is one ordinary file name and no name reaches outside the tree.
int dir_name(std::string_view name, std::string& out) {
    if (name.size() > kMaxKeyName) return EINVAL;
    out.clear();
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool dots = i == 0 && c == '.' && (name == "." || name == "..");
        if (c == '%' || c == '/' || c < 0x20 || dots)
            put_hex(out, c);
        else
            out += fold(static_cast<char>(c));
    }
    return out.size() > NAME_MAX ? ENAMETOOLONG : 0;
}

int key_dir(const RegKey& parent, const std::vector<std::string_view>& parts, std::string& dir) {
    dir = parent.dir();
    std::string name;
    for (auto part : parts) {
        if (int rc = dir_name(part, name)) return rc;
        dir += '/';
        dir += name;
    }
    return 0;
}

// --- the value file -------------------------------------------------------

struct KeyFile {
    std::string name;  // the key's name as first written
    std::vector<std::pair<std::string, RegValue>> values;
};

// A field of the value file: quoted, with blanks, quotes, "%", control and
// non-ASCII bytes escaped, so that any bytes survive and a line splits at blanks.
std::string quote(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == '"' || c == '%' || c >= 0x7f)
            put_hex(out, c);
        else
            out += ch;
    }
    out += '"';
    return out;
}

std::optional<std::string> unquote(std::string_view field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::nullopt;
    field = field.substr(1, field.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size()) return std::nullopt;
        int hi = hex_value(field[i + 1]), lo = hex_value(field[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string type_word(RegType type) {
    for (const auto& t : kTypeNames)
        if (t.type == type) return t.name;
    return std::to_string(static_cast<std::uint32_t>(type));
}

std::optional<RegType> parse_type(std::string_view word) {
    for (const auto& t : kTypeNames)
        if (word == t.name) return t.type;
    if (word.empty() || word.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<RegType>(n);
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        std::size_t cut = line.find(' ');
        words.push_back(line.substr(0, cut));
        if (cut == std::string_view::npos) break;
        line.remove_prefix(cut + 1);
    }
    return words;
}

int parse_keyfile(std::string_view text, KeyFile& out) {
    out = KeyFile{};
    bool first = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return EIO;  // every line ends with LF
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kFormatLine) return EIO;
            first = false;
            continue;
        }
        auto words = split_blanks(line);
        if (words.size() == 2 && words[0] == "name") {
            auto name = unquote(words[1]);
            if (!name) return EIO;
            out.name = *name;
        } else if (words.size() == 4 && words[0] == "value") {
            auto type = parse_type(words[1]);
            auto name = unquote(words[2]);
            auto data = unquote(words[3]);
            if (!type || !name || !data) return EIO;
            out.values.push_back({*name, RegValue{*type, *data}});
        } else {
            return EIO;
        }
    }
    return first ? EIO : 0;
}

std::string format_keyfile(const KeyFile& file) {
    std::string text = std::string(kFormatLine) + "\n";
    text += "name " + quote(file.name) + "\n";
    for (const auto& [name, value] : file.values)
        text +=
            "value " + type_word(value.type) + " " + quote(name) + " " + quote(value.data) + "\n";
    return text;
}

// A key without a value file has no values yet.
int read_keyfile(const std::string& dir, KeyFile& out) {
    out = KeyFile{};
    std::string path = dir + "/" + kValuesFile;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno != ENOENT) return errno;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOENT;
    }
    std::optional<std::string> read = fs_read_all(fd.get());
    if (!read) return errno;
    std::string text = std::move(*read);
    return parse_keyfile(text, out);
}

// Replaces the value file (see fs_replace_file). The caller holds the
// directory's lock. The key's directory guards it; the file itself stays
// readable, and a file written by the superuser keeps the key's owner.
int write_keyfile(const std::string& dir, int dir_fd, const KeyFile& file) {
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) return errno;
    std::optional<FsOwner> owner;
    if (::geteuid() == 0) owner = FsOwner{st.st_uid, st.st_gid};
    if (!fs_replace_file(dir + "/" + kValuesFile, format_keyfile(file), 0644, owner)) return errno;
    return 0;
}

// Holds the exclusive lock of a key's directory for the scope.
class DirLock {
public:
    explicit DirLock(const std::string& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
        if (fd_.get() < 0) {
            rc_ = errno == ENOTDIR ? ENOENT : errno;
            return;
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                rc_ = errno;
                return;
            }
        }
    }
    int rc() const { return rc_; }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    int rc_ = 0;
};

bool is_owner(const struct stat& st) {
    return ::geteuid() == 0 || st.st_uid == ::geteuid();
}

bool can(const std::string& dir, int mode) {
    return ::faccessat(AT_FDCWD, dir.c_str(), mode, AT_EACCESS) == 0;
}

// Whether the rights asked for would be granted on the key's directory.
int check_access(const std::string& dir, std::uint32_t access) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOTDIR ? ENOENT : errno;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
    constexpr std::uint32_t reading = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
    constexpr std::uint32_t writing = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
    if ((access & reading) && !can(dir, R_OK | X_OK)) return EACCES;
    if ((access & writing) && !can(dir, W_OK | X_OK)) return EACCES;
    if ((access & KEY_DELETE) && !can(dir + "/..", W_OK | X_OK)) return EACCES;
    if ((access & (WRITE_DAC | WRITE_OWNER)) && !is_owner(st)) return EACCES;
    return 0;
}

// Makes one directory of the tree; a new one gets mode exactly and, when the
// superuser makes it, the owner of the directory it stands in.
int make_dir(const std::string& dir, mode_t mode, bool& created) {
    created = false;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST) return errno;
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : EIO;
    }
    created = true;
    if (::geteuid() == 0) {
        struct stat up;
        std::string parent = dir.substr(0, dir.rfind('/'));
        if (::stat(parent.c_str(), &up) == 0 && ::chown(dir.c_str(), up.st_uid, up.st_gid) != 0)
            return errno;
    }
    return ::chmod(dir.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

const char* reg_root_name(RegRoot root) {
    auto i = static_cast<std::size_t>(root);
    return i < std::size(kRootNames) ? kRootNames[i] : "HKEY_UNKNOWN";
}

RegKey reg_root(std::string_view state_dir, RegRoot root) {
    RegKey key;
    key.root_ = root;
    key.dir_ = std::string(state_dir) + "/registry/" + reg_root_name(root);
    key.access_ = KEY_ALL_ACCESS;
    return key;
}

int reg_connect(std::string_view machine, std::string_view state_dir, RegRoot root, RegKey& out) {
    if (!host_is_local(machine)) return EHOSTUNREACH;
    if (static_cast<std::size_t>(root) >= std::size(kRootNames)) return EINVAL;
    out = reg_root(state_dir, root);
    return 0;
}

int reg_open(const RegKey& parent, std::string_view subkey, std::uint32_t access, RegKey& out) {
    if (!parent.is_open()) return EINVAL;
    auto parts = split_key(subkey);
    std::string dir;
    if (int rc = key_dir(parent, parts, dir)) return rc;
    // A root exists before anything is written below it.
    if (!(parts.empty() && parent.path().empty()))
        if (int rc = check_access(dir, access)) return rc;
    RegKey key;
    key.root_ = parent.root();
    key.path_ = join_key(parent.path(), parts);
    key.dir_ = std::move(dir);
    key.access_ = access;
    out = std::move(key);
    return 0;
}

int reg_create(const RegKey& parent, std::string_view subkey, std::uint32_t access, mode_t mode,
               RegKey& out, bool* created) {
    if (!parent.is_open()) return EINVAL;
    auto parts = split_key(subkey);
    std::string dir;
    if (int rc = key_dir(parent, parts, dir)) return rc;
    bool made = false;
    if (parent.path().empty()) {
        // The registry's own directories, made on the first write.
        std::string registry = parent.dir().substr(0, parent.dir().rfind('/'));
        if (int rc = make_dir(registry, REG_DEFAULT_MODE, made)) return rc;
        if (int rc = make_dir(parent.dir(), REG_DEFAULT_MODE, made)) return rc;
        made = false;
    }
    std::string walk = parent.dir();
    std::string name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        dir_name(parts[i], name);
        walk += '/';
        walk += name;
        bool last = i + 1 == parts.size();
        if (int rc = make_dir(walk, last ? mode : REG_DEFAULT_MODE, made)) return rc;
        if (made) {
            DirLock lock(walk);
            if (lock.rc()) return lock.rc();
            KeyFile file;
            if (int rc = read_keyfile(walk, file)) return rc;
            if (file.name.empty()) {
                file.name = std::string(parts[i]);
                if (int rc = write_keyfile(walk, lock.fd(), file)) return rc;
            }
        }
    }
    if (created) *created = made;
    return reg_open(parent, subkey, access, out);
}

int reg_delete(const RegKey& parent, std::string_view subkey) {
    if (!parent.is_open()) return EINVAL;
    auto parts = split_key(subkey);
    if (parts.empty()) return EINVAL;
    std::string dir;
    if (int rc = key_dir(parent, parts, dir)) return rc;
    if (int rc = check_access(dir, KEY_DELETE)) return rc;
    DirLock lock(dir);
    if (lock.rc()) return lock.rc();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    std::vector<std::string> files;
    bool subkeys = false;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        // Under the lock a temporary file is left over from a failed writer.
        if (entry == kValuesFile || entry.starts_with(kTempPrefix))
            files.emplace_back(entry);
        else
            subkeys = true;
    }
    ::closedir(d);
    if (subkeys) return ENOTEMPTY;
    for (const auto& f : files)
        if (::unlink((dir + "/" + f).c_str()) != 0 && errno != ENOENT) return errno;
    return ::rmdir(dir.c_str()) == 0 ? 0 : errno;
}

int reg_query(const RegKey& key, std::string_view name, RegValue& out) {
    if (!key.is_open()) return EINVAL;
    if (!(key.access() & KEY_QUERY_VALUE)) return EACCES;
    KeyFile file;
    if (int rc = read_keyfile(key.dir(), file)) return rc;
    for (const auto& [n, value] : file.values) {
        if (same_name(n, name)) {
            out = value;
            return 0;
        }
    }
    return ENOENT;
}

int reg_set(const RegKey& key, std::string_view name, RegType type, std::string_view data) {
    if (!key.is_open()) return EINVAL;
    if (!(key.access() & KEY_SET_VALUE)) return EACCES;
    DirLock lock(key.dir());
    if (lock.rc()) return lock.rc();
    KeyFile file;
    if (int rc = read_keyfile(key.dir(), file)) return rc;
    if (file.name.empty()) {
        auto parts = split_key(key.path());
        if (!parts.empty()) file.name = std::string(parts.back());
    }
    RegValue value{type, std::string(data)};
    bool replaced = false;
    for (auto& [n, v] : file.values) {
        if (same_name(n, name)) {
            v = value;
            replaced = true;
            break;
        }
    }
    if (!replaced) file.values.push_back({std::string(name), std::move(value)});
    return write_keyfile(key.dir(), lock.fd(), file);
}
