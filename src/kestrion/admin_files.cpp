// Row files, database handles and checksums of the administration steps.
#include "kestrion/admin_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "kestrion/server.h"
#include "platform/fs.h"

namespace kst {

// err may be null throughout these functions; the text is then dropped and the return value alone
// tells of the failure.
void admin_set(std::string* err, std::string text) {
    if (err) *err = std::move(text);
}

std::string admin_lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool admin_plain_field(std::string_view s) {
    // The length 4 is given because the set ends in a NUL character; built from the plain literal,
    // the view would stop before it and NUL would pass.
    return s.find_first_of(std::string_view("\t\n\r\0", 4)) == std::string_view::npos;
}

// Doubles single quotes, so O'Brien becomes O''Brien. The result fits only between single quotes,
// which the caller has to add.
std::string admin_sql_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

std::string admin_file(std::string_view server, std::string_view name) {
    return server_dir(server) + "/" + std::string(name);
}

std::vector<std::vector<std::string>> admin_read_rows(const std::string& path, size_t min_fields) {
    std::vector<std::vector<std::string>> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened or read gives the same empty list as an empty file, so callers
    // can't tell these cases apart.
    if (fd < 0) return out;
    auto text = fs_read_all(fd);
    ::close(fd);
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        // The piece after the last tab is a field even when empty: "a", tab, tab, "b" gives "a",
        // "" and "b", and a blank line gives one empty field. Rows with fewer than min_fields
        // fields are skipped without a message.
        f.push_back(line.substr(start));
        if (f.size() >= min_fields) out.push_back(std::move(f));
    }
    return out;
}

bool admin_write_rows(const std::string& path, const std::vector<std::vector<std::string>>& rows,
                      std::string* err) {
    // The whole text is built and checked before the file is touched, so a refused value leaves
    // the old contents in place.
    std::string text;
    for (auto& r : rows) {
        for (size_t i = 0; i < r.size(); ++i) {
            if (!admin_plain_field(r[i])) {
                admin_set(err, "A value may not hold a tab or a line end.");
                return false;
            }
            text += (i ? "\t" : "") + r[i];
        }
        text += '\n';
    }
    if (!fs_replace_file(path, text, 0644)) {
        admin_set(err, "Cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool admin_remove(const std::string& path, std::string* err) {
    // A file that is already gone counts as removed, so the step can be repeated.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    admin_set(err, "Cannot remove " + path + ": " + std::strerror(errno));
    return false;
}

AdminDb::AdminDb(const std::string& path, bool readonly, std::string* err) {
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database. With
    // NOMUTEX the connection must not be used by two threads at once.
    int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        admin_set(err, "Cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory"));
        // SQLite can hand back a handle even when opening fails. It holds the error text, so it is
        // closed only after the message is made; closing a null handle does nothing.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, 10000);
}

AdminDb::~AdminDb() {
    if (db_) sqlite3_close_v2(db_);
}

bool AdminDb::exec(const std::string& sql, std::string* err) {
    char* msg = nullptr;
    // The text may hold several statements. Execution stops at the first that fails, and those
    // before it stay in effect unless the text opened a transaction.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
    admin_set(err, msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return false;
}

std::vector<std::string> AdminDb::column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    // Only the first column is taken, with NULL read as an empty string. An error while stepping
    // ends the loop like the last row does, and the rows read so far are returned.
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
}

bool admin_backup(const std::string& from, const std::string& to, std::string* err) {
    AdminDb src(from, false, err);
    if (!src.ok()) return false;
    sqlite3* dst = nullptr;
    if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        admin_set(err, "Cannot create " + to);
        sqlite3_close_v2(dst);
        return false;
    }
    sqlite3_busy_timeout(dst, 10000);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src.get(), "main");
    // The -1 copies all pages in one step, which gives SQLITE_DONE when complete; any other code,
    // such as a lock that outlasts the timeout, fails the backup. When init fails, its error is
    // kept in the destination handle.
    int rc = b ? sqlite3_backup_step(b, -1) : sqlite3_errcode(dst);
    if (b) sqlite3_backup_finish(b);
    bool ok = rc == SQLITE_DONE;
    if (!ok) admin_set(err, "Cannot copy " + from + ": " + sqlite3_errstr(rc));
    sqlite3_close_v2(dst);
    return ok;
}

namespace {

const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Reflected CRC-32, lowest bit first. For i = 128 seven shifts bring c to 1, and the
            // eighth gives 0xEDB88320, so that is t[128].
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

bool admin_file_crc(const std::string& path, std::uint32_t& crc, std::int64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto& t = crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    size = 0;
    char buf[65536];
    ssize_t n;
    // A read interrupted by a signal gives -1 and is tried again; the inner loop and the size
    // count then do nothing.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i)
            c = t[(c ^ static_cast<unsigned char>(buf[i])) & 0xFF] ^ (c >> 8);
        if (n > 0) size += n;
    }
    ::close(fd);
    // On a read error crc is left untouched, but size already holds the bytes counted so far, so
    // use both only after true. An empty file succeeds with crc 0 and size 0.
    if (n < 0) return false;
    crc = c ^ 0xFFFFFFFFu;
    return true;
}

}  // namespace kst
