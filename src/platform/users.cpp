#include "platform/users.h"
#include "platform/fs.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/process.h"

namespace {

constexpr const char* kAccountsFile = "accounts";
constexpr const char* kLockFile = "accounts.lock";
constexpr const char* kFormatLine = "kiv-accounts 1";
constexpr const char* kGroupsFile = "groups";
constexpr const char* kGroupsFormat = "kiv-groups 1";
constexpr const char* kRightsFile = "rights";
constexpr const char* kRightsFormat = "kiv-rights 1";
constexpr std::size_t kMaxName = 64;
constexpr std::string_view kBadChars = "\"/\\[]:;|=,+*?<>@";

// One line of the account file: name ":" hash ":" groups separated by ",".
struct AccountLine {
    std::string name;
    std::string hash;
    std::vector<std::string> groups;
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string file_in(std::string_view dir, const char* name) {
    return std::string(dir) + "/" + name;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    for (;;) {
        std::size_t cut = text.find(sep);
        parts.emplace_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

// Reads the accounts; a missing file holds none.
bool read_accounts(std::string_view state_dir, std::vector<AccountLine>& out) {
    out.clear();
    Fd fd(::open(file_in(state_dir, kAccountsFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errno == ENOENT;
    std::optional<std::string> read = fs_read_all(fd.get());
    if (!read) return false;
    std::string text = std::move(*read);
    auto lines = split(text, '\n');
    if (lines.size() < 2 || lines.front() != kFormatLine || !lines.back().empty()) {
        errno = EIO;
        return false;
    }
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        auto fields = split(lines[i], ':');
        if (fields.size() != 3 || !users_valid_name(fields[0]) || fields[1].empty()) {
            errno = EIO;
            return false;
        }
        AccountLine line{fields[0], fields[1], {}};
        if (!fields[2].empty()) line.groups = split(fields[2], ',');
        out.push_back(std::move(line));
    }
    return true;
}

// Replaces the account file: written beside it, checked, synced, renamed.
bool write_accounts(std::string_view state_dir, const std::vector<AccountLine>& accounts) {
    std::string text = std::string(kFormatLine) + "\n";
    for (const auto& a : accounts) {
        text += a.name + ":" + a.hash + ":";
        for (std::size_t i = 0; i < a.groups.size(); ++i) text += (i ? "," : "") + a.groups[i];
        text += "\n";
    }
    return fs_replace_file(file_in(state_dir, kAccountsFile), text, 0600);
}

std::optional<std::string> hash_password(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return std::nullopt;
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt)) return std::nullopt;
    auto data = std::make_unique<crypt_data>();
    std::string text(password);
    const char* hash = crypt_rn(text.c_str(), salt, data.get(), sizeof *data);
    if (!hash || hash[0] == '*') {
        if (errno == 0) errno = EINVAL;
        return std::nullopt;
    }
    return std::string(hash);
}

bool hash_matches(std::string_view password, const std::string& stored) {
    if (password.find('\0') != std::string_view::npos) return false;
    auto data = std::make_unique<crypt_data>();
    std::string text(password);
    const char* hash = crypt_rn(text.c_str(), stored.c_str(), data.get(), sizeof *data);
    if (!hash || hash[0] == '*' || std::strlen(hash) != stored.size()) return false;
    // Compared in full whatever the first difference, so that the time taken
    // tells nothing about the hash.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < stored.size(); ++i)
        diff |= static_cast<unsigned char>(hash[i] ^ stored[i]);
    return diff == 0;
}

const AccountLine* find_line(const std::vector<AccountLine>& accounts, std::string_view name) {
    for (const auto& a : accounts)
        if (same_name(a.name, name)) return &a;
    return nullptr;
}

std::optional<std::string> name_of_uid(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        errno = rc ? rc : ENOENT;
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

bool valid_names(const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(),
                       [](const std::string& n) { return users_valid_name(n); });
}

bool has_name(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return same_name(n, name); });
}

// Holds the lock of the state directory's account files for a scope;
// valid() is false (errno set) when it could not be taken.
class StateLock {
public:
    explicit StateLock(std::string_view state_dir)
        : fd_(::open(file_in(state_dir, kLockFile).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_.get() < 0) return;
        while (::flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR) return;
        locked_ = true;
    }
    bool valid() const { return locked_; }

private:
    Fd fd_;
    bool locked_ = false;
};

// Reads the accounts under the lock, lets change() edit them and writes
// them back when it returns true.
template <class Change>
bool update_accounts(std::string_view state_dir, Change change) {
    StateLock lock(state_dir);
    if (!lock.valid()) return false;
    std::vector<AccountLine> accounts;
    if (!read_accounts(state_dir, accounts) || !change(accounts)) return false;
    return write_accounts(state_dir, accounts);
}

// The same for one account; ENOENT when there is none of that name.
template <class Change>
bool update_account(std::string_view state_dir, std::string_view name, Change change) {
    return update_accounts(state_dir, [&](std::vector<AccountLine>& accounts) {
        for (auto& a : accounts)
            if (same_name(a.name, name)) return change(a);
        errno = ENOENT;
        return false;
    });
}

// The groups and rights files: a format line, then one "key\tvalue" line
// each (a group and its comment, an account and one of its rights).
using Table = std::vector<std::pair<std::string, std::string>>;

bool read_table(std::string_view state_dir, const char* file, const char* format, Table& out) {
    out.clear();
    Fd fd(::open(file_in(state_dir, file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errno == ENOENT;
    std::optional<std::string> text = fs_read_all(fd.get());
    if (!text) return false;
    auto lines = split(*text, '\n');
    if (lines.size() < 2 || lines.front() != format || !lines.back().empty()) {
        errno = EIO;
        return false;
    }
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        std::size_t tab = lines[i].find('\t');
        if (tab == std::string::npos || !users_valid_name(lines[i].substr(0, tab))) {
            errno = EIO;
            return false;
        }
        out.emplace_back(lines[i].substr(0, tab), lines[i].substr(tab + 1));
    }
    return true;
}

bool write_table(std::string_view state_dir, const char* file, const char* format,
                 const Table& rows) {
    std::string text = std::string(format) + "\n";
    for (const auto& [key, value] : rows) text += key + "\t" + value + "\n";
    return fs_replace_file(file_in(state_dir, file), text, 0600);
}

// Edits a table under the lock; written back when change() returns true.
template <class Change>
bool update_table(std::string_view state_dir, const char* file, const char* format, Change change) {
    StateLock lock(state_dir);
    if (!lock.valid()) return false;
    Table rows;
    if (!read_table(state_dir, file, format, rows) || !change(rows)) return false;
    return write_table(state_dir, file, format, rows);
}

bool plain_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\n' || c == '\r' || c == '\t' || c == '\0'; });
}

}  // namespace

bool users_valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || kBadChars.find(ch) != std::string_view::npos) return false;
    }
    return true;
}

bool users_add(std::string_view state_dir, std::string_view name, std::string_view password,
               const std::vector<std::string>& groups) {
    if (!users_valid_name(name) || !valid_names(groups)) {
        errno = EINVAL;
        return false;
    }
    auto hash = hash_password(password);
    if (!hash) return false;
    return update_accounts(state_dir, [&](std::vector<AccountLine>& accounts) {
        if (find_line(accounts, name)) {
            errno = EEXIST;
            return false;
        }
        accounts.push_back({std::string(name), *hash, groups});
        return true;
    });
}

bool users_set_password(std::string_view state_dir, std::string_view name,
                        std::string_view password) {
    auto hash = hash_password(password);
    if (!hash) return false;
    return update_account(state_dir, name, [&](AccountLine& a) {
        a.hash = *hash;
        return true;
    });
}

bool users_delete(std::string_view state_dir, std::string_view name) {
    bool ok = update_accounts(state_dir, [&](std::vector<AccountLine>& accounts) {
        auto it = std::find_if(accounts.begin(), accounts.end(),
                               [&](const AccountLine& a) { return same_name(a.name, name); });
        if (it == accounts.end()) {
            errno = ENOENT;
            return false;
        }
        accounts.erase(it);
        return true;
    });
    // An account's rights go with it; a later account of the same name
    // starts without any.
    return ok && users_remove_all_rights(state_dir, name);
}

bool users_add_to_group(std::string_view state_dir, std::string_view name, std::string_view group) {
    if (!users_valid_name(group)) {
        errno = EINVAL;
        return false;
    }
    return update_account(state_dir, name, [&](AccountLine& a) {
        if (!has_name(a.groups, group)) a.groups.emplace_back(group);
        return true;
    });
}

bool users_remove_from_group(std::string_view state_dir, std::string_view name,
                             std::string_view group) {
    return update_account(state_dir, name, [&](AccountLine& a) {
        std::erase_if(a.groups, [&](const std::string& g) { return same_name(g, group); });
        return true;
    });
}

std::optional<UserAccount> users_find(std::string_view state_dir, std::string_view name) {
    std::vector<AccountLine> accounts;
    if (!read_accounts(state_dir, accounts)) return std::nullopt;
    const AccountLine* line = find_line(accounts, name);
    if (!line) {
        errno = ENOENT;
        return std::nullopt;
    }
    return UserAccount{line->name, line->groups};
}

bool users_check_password(std::string_view state_dir, std::string_view name,
                          std::string_view password) {
    std::vector<AccountLine> accounts;
    if (!read_accounts(state_dir, accounts)) return false;
    const AccountLine* line = find_line(accounts, name);
    if (!line) {
        errno = ENOENT;
        return false;
    }
    if (!hash_matches(password, line->hash)) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::optional<std::vector<UserAccount>> users_list(std::string_view state_dir) {
    std::vector<AccountLine> accounts;
    if (!read_accounts(state_dir, accounts)) return std::nullopt;
    std::vector<UserAccount> list;
    for (auto& a : accounts) list.push_back({std::move(a.name), std::move(a.groups)});
    return list;
}

bool users_in_group(std::string_view state_dir, std::string_view name, std::string_view group) {
    auto account = users_find(state_dir, name);
    if (!account) return false;
    return std::any_of(account->groups.begin(), account->groups.end(),
                       [&](const std::string& g) { return same_name(g, group); });
}

std::optional<std::string> users_current() {
    return name_of_uid(::geteuid());
}

std::optional<uid_t> users_administrator_uid(std::string_view home) {
    struct stat st;
    if (::stat(std::string(home).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

std::optional<std::string> users_administrator(std::string_view home) {
    auto uid = users_administrator_uid(home);
    if (!uid) return std::nullopt;
    return name_of_uid(*uid);
}

bool users_is_system_account(std::string_view home) {
    if (::geteuid() != 0) return false;
    auto admin = users_administrator_uid(home);
    return admin && *admin != 0;
}

std::optional<uid_t> users_system_uid(std::string_view name) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    int rc = getpwnam_r(std::string(name).c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        errno = rc ? rc : ENOENT;
        return std::nullopt;
    }
    return found->pw_uid;
}

std::optional<gid_t> users_system_gid(std::string_view name) {
    std::vector<char> buf(65536);
    group gr;
    group* found = nullptr;
    int rc = getgrnam_r(std::string(name).c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        errno = rc ? rc : ENOENT;
        return std::nullopt;
    }
    return found->gr_gid;
}

bool users_process_in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    n = ::getgroups(n, groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// ---- groups ------------------------------------------------------------------

namespace {

// Whether the group is known: recorded in the groups file, or named by an
// account (groups were first made by giving an account to them). nullopt
// with errno when a file cannot be read.
std::optional<bool> group_known(std::string_view state_dir, const Table& groups,
                                std::string_view group) {
    for (const auto& row : groups)
        if (same_name(row.first, group)) return true;
    std::vector<AccountLine> accounts;
    if (!read_accounts(state_dir, accounts)) return std::nullopt;
    return std::any_of(accounts.begin(), accounts.end(),
                       [&](const AccountLine& a) { return has_name(a.groups, group); });
}

}  // namespace

bool users_group_exists(std::string_view state_dir, std::string_view group) {
    Table groups;
    if (!read_table(state_dir, kGroupsFile, kGroupsFormat, groups)) return false;
    auto known = group_known(state_dir, groups, group);
    if (known && !*known) errno = ENOENT;
    return known.value_or(false);
}

std::optional<std::vector<std::string>> users_group_members(std::string_view state_dir,
                                                            std::string_view group) {
    auto accounts = users_list(state_dir);
    if (!accounts) return std::nullopt;
    std::vector<std::string> members;
    for (const auto& a : *accounts)
        if (has_name(a.groups, group)) members.push_back(a.name);
    return members;
}

bool users_group_add(std::string_view state_dir, std::string_view group, std::string_view comment) {
    if (!users_valid_name(group) || !plain_text(comment)) {
        errno = EINVAL;
        return false;
    }
    return update_table(state_dir, kGroupsFile, kGroupsFormat, [&](Table& rows) {
        auto known = group_known(state_dir, rows, group);
        if (!known) return false;
        if (*known) {
            errno = EEXIST;
            return false;
        }
        rows.emplace_back(group, comment);
        return true;
    });
}

bool users_group_delete(std::string_view state_dir, std::string_view group) {
    bool ok = update_table(state_dir, kGroupsFile, kGroupsFormat, [&](Table& rows) {
        auto known = group_known(state_dir, rows, group);
        if (!known) return false;
        if (!*known) {
            errno = ENOENT;
            return false;
        }
        std::erase_if(rows, [&](const auto& row) { return same_name(row.first, group); });
        return true;
    });
    return ok && update_accounts(state_dir, [&](std::vector<AccountLine>& accounts) {
               for (auto& a : accounts)
                   std::erase_if(a.groups,
                                 [&](const std::string& g) { return same_name(g, group); });
               return true;
           });
}

// ---- rights ------------------------------------------------------------------

std::optional<std::vector<std::string>> users_rights(std::string_view state_dir,
                                                     std::string_view name) {
    Table rows;
    if (!read_table(state_dir, kRightsFile, kRightsFormat, rows)) return std::nullopt;
    std::vector<std::string> rights;
    for (auto& [account, right] : rows)
        if (same_name(account, name)) rights.push_back(std::move(right));
    return rights;
}

bool users_add_right(std::string_view state_dir, std::string_view name, std::string_view right) {
    if (!users_valid_name(right)) {
        errno = EINVAL;
        return false;
    }
    if (!users_find(state_dir, name)) return false;
    return update_table(state_dir, kRightsFile, kRightsFormat, [&](Table& rows) {
        for (const auto& [account, r] : rows)
            if (same_name(account, name) && same_name(r, right)) return true;
        rows.emplace_back(name, right);
        return true;
    });
}

bool users_remove_right(std::string_view state_dir, std::string_view name, std::string_view right) {
    return update_table(state_dir, kRightsFile, kRightsFormat, [&](Table& rows) {
        std::erase_if(rows, [&](const auto& row) {
            return same_name(row.first, name) && same_name(row.second, right);
        });
        return true;
    });
}

bool users_remove_all_rights(std::string_view state_dir, std::string_view name) {
    return update_table(state_dir, kRightsFile, kRightsFormat, [&](Table& rows) {
        std::erase_if(rows, [&](const auto& row) { return same_name(row.first, name); });
        return true;
    });
}
