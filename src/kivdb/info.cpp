// Database information files and keywords.
#include "kivdb/info.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/filesys.h"
#include "base/infofile.h"
#include "base/path.h"
#include "base/product.h"
#include "dbi/accattr.h"
#include "dbutil/dbdir.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "platform/fs.h"
#include "svc/adminrec.h"

namespace {

// The file-backed keywords, in the order they are looked up.
constexpr InfoKeywordRow kFileKeywords[] = {
    {INFO_VERSION, "VERSION", DBDIR_DBINFO},     {INFO_PLATFORM, "PLATFORM", DBDIR_DBINFO},
    {INFO_HOSTNAME, "HOSTNAME", DBDIR_DBINFO},   {INFO_ORHOST, "ORHOST", DBDIR_DBINFO},
    {INFO_DBPATH, "DBPATH", DBDIR_DBINFO},       {INFO_DATABASE, "DATABASE", DBDIR_DBINFO},
    {INFO_SCHEMA, "SCHEMA", DBDIR_DBINFO},       {INFO_CASE, "CASE", DBDIR_DBMODE},
    {INFO_FILELIMIT, "FILELIMIT", DBDIR_DBMODE},
};

// Indexed by keyword number, so the order must follow the INFO_ constants. A new keyword needs its
// entry here and, one place later, in kReadWords.
constexpr const char* kNames[INFO_COUNT] = {
    "VERSION",   "PLATFORM", "HOSTNAME", "DBPATH", "DATABASE", "PROTECT",     "ACTIVE",
    "FILELIMIT", "CASE",     "SIZE",     "SCHEMA", "ORHOST",   "ACCELERATED",
};

// The keyword words of the info command; "all" first, then numbers 0 to 12.
constexpr ParserOption kReadWords[] = {
    {"all", false},       {"version", false},     {"platform", false}, {"hostname", false},
    {"dbpath", false},    {"database", false},    {"protect", false},  {"active", false},
    {"filelimit", false}, {"case", false},        {"size", false},     {"schema", false},
    {"orhost", false},    {"accelerated", false},
};

// Each value is an index into both kSetWords and kSetTargets, so the three lists must keep the
// same order.
enum SetWord : int {
    SET_VERSION,
    SET_HOSTNAME,
    SET_DBPATH,
    SET_FILELIMIT,
    SET_CASE,
    SET_NEXT_CVID,
    SET_SCHEMA,
    SET_ORHOST,
    SET_ACCELERATED
};
// PLATFORM, DATABASE, PROTECT, ACTIVE and SIZE have no word here, so kivdb_info_set refuses them.
constexpr ParserOption kSetWords[] = {
    {"version", false},   {"hostname", false}, {"dbpath", false},
    {"filelimit", false}, {"case", false},     {"next_cvid", false},
    {"schema", false},    {"orhost", false},   {"accelerated", false},
};
// The keyword number and key each setting word changes (-1: none).
constexpr struct {
    // The number is used to read the current value through kivdb_info before a change. next_cvid
    // has no such keyword, and its branch returns before this row is used.
    int number;
    const char* key;
    // nullptr marks a value that is kept in the database itself. Those words must be handled
    // before a file path is built from this field.
    const char* file;
} kSetTargets[] = {
    {INFO_VERSION, "VERSION", DBDIR_DBINFO},    {INFO_HOSTNAME, "HOSTNAME", DBDIR_DBINFO},
    {INFO_DBPATH, "DBPATH", DBDIR_DBINFO},      {INFO_FILELIMIT, "FILELIMIT", DBDIR_DBMODE},
    {INFO_CASE, "CASE", DBDIR_DBMODE},          {-1, nullptr, nullptr},
    {INFO_SCHEMA, "SCHEMA", nullptr},           {INFO_ORHOST, "ORHOST", DBDIR_DBINFO},
    {INFO_ACCELERATED, "ACCELERATED", nullptr},
};

// A format string with one %s, filled with the database path. It is printed when the active state
// could not be determined.
const char* kUnreachable =
    "Unable to connect to the database %s.\nThe database might have been deleted from the "
    "server or\nthe database server might not be running.\n\n";

// substr cuts at the end of a shorter text, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Each char is cast to unsigned char first, because std::tolower is undefined for negative values
// other than EOF, which a plain char can hold.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The parent and the path itself must exist; false after the message.
bool path_exists(std::string_view dbpath) {
    // The parent is checked first so that the message names the higher of two missing levels.
    std::string parent = Path_RemoveNameLast(dbpath);
    if (!Path_IsDir(parent)) {
        message_print(MSG_ERROR, "Parent directory does not exist: %s.\n", parent.c_str());
        return false;
    }
    if (!Path_IsThere(dbpath)) {
        message_print(MSG_ERROR, "Database path does not exist: %s.\n",
                      std::string(dbpath).c_str());
        return false;
    }
    return true;
}

// Closes a database that a query opened; the answer stands either way.
struct OpenedHere {
    std::string path;
    // Stays false when the database was open before the query, so the caller's own connection is
    // not closed under it.
    bool opened = false;
    // A failed close is only a warning: the value has been read by then and remains valid.
    ~OpenedHere() {
        if (opened && !dbu_close())
            message_print(MSG_WARNING, "Could not close database %s.\n", path.c_str());
    }
};

// An open database is used as it is and left open afterwards. Only one opened here is handed to
// the guard, which closes it when the calling function returns.
bool open_unless_open(std::string_view dbpath, OpenedHere& guard) {
    guard.path = dbpath;
    if (dbu_is_open()) return true;
    if (!kivdb_info_open_database(dbpath)) return false;
    guard.opened = true;
    return true;
}

// Runs a statement on the database of a path, opened and closed here.
template <class Body>
bool with_database(std::string_view dbpath, const char* no_name, const char* no_setup,
                   const char* no_open, Body body) {
    // The three messages are format strings with one %s each: the first two receive the path, the
    // last one the database name. The body runs only after the open has succeeded, and its result
    // is returned even if the close fails.
    std::string p(dbpath);
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, no_name, p.c_str());
        return false;
    }
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR, no_setup, p.c_str());
        return false;
    }
    if (!dbu_open_db(name->c_str(), DBU_SHARED)) {
        message_print(MSG_ERROR, no_open, name->c_str());
        return false;
    }
    bool ok = body(*name);
    if (!dbu_close()) message_print(MSG_WARNING, "Could not close database %s.\n", name->c_str());
    return ok;
}

// A file that cannot be opened is a failure, but a missing key is not. A missing FILELIMIT reads
// as NONE, and any other missing key gives an empty value with true, so a caller that needs a
// value has to test for the empty string.
bool from_file(const std::string& dbdir, const InfoKeywordRow& row, std::string& value) {
    std::string file = Path_AddName(dbdir, row.file);
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) {
        message_print(MSG_ERROR, "Cannot open database info file:  %s\n", file.c_str());
        return false;
    }
    auto v = kivdb_info_read_value(f, row.key);
    std::fclose(f);
    if (v) {
        value = *v;
    } else if (row.number == INFO_FILELIMIT) {
        value = "NONE";
    } else {
        message_print(MSG_DEBUG, "Could not find a value for %s in %s.\n", row.key, file.c_str());
        value.clear();
    }
    return true;
}

// The words are part of the contract: other functions here test whether the answer begins with
// UNKNOWN, so that prefix must be kept when a text is changed.
bool active_answer(std::string_view dbpath, std::string& value) {
    std::string kind;
    // A call back into kivdb_info, which ends there because DATABASE is read from a file and does
    // not ask for the active state.
    if (!kivdb_info(dbpath, INFO_DATABASE, kind)) return false;
    if (kind != "kestrion" && kind != "oracle") {
        value = "UNKNOWN (database type is not supported)";
    } else if (!prodadm_CheckAdminUser()) {
        value = INFO_NEED_ADMIN;
    } else {
        switch (Kstdbin_is_active(dbpath)) {
            case DBU_IN_USE:
                value = "YES (database is active)";
                break;
            case DBU_FREE:
                value = "NO (database is inactive)";
                break;
            default:
                value = "UNKNOWN (could not determine if database is active)";
                break;
        }
    }
    return true;
}

// Handles the two keywords whose values are kept in the database itself. As in active_answer, a
// user without administrator rights gets a text and true, and no database is opened for them.
bool from_database(std::string_view dbpath, int keyword, std::string& value, std::size_t size) {
    if (!prodadm_CheckAdminUser()) {
        value = INFO_NEED_ADMIN;
        return true;
    }
    // Declared before the open so that its destructor covers each return below.
    OpenedHere guard;
    if (!open_unless_open(dbpath, guard)) return false;
    if (keyword == INFO_SCHEMA) {
        std::string schema = dbu_get_schema_version();
        // An empty version means that it could not be read, so it is a failure and not an empty
        // answer.
        if (schema.empty()) return false;
        value = schema;
        return true;
    }
    dbu_unload_acc_keys();  // the lists of another database may be loaded
    auto list = dbu_list_acc_keys(size);
    if (!list) return false;
    value = *list;
    return true;
}

}  // namespace

// nullptr tells the caller that the keyword has no line in an info file, either because it is
// computed or because the number is unknown.
const InfoKeywordRow* kivdb_info_keyword(int number) {
    for (const auto& row : kFileKeywords)
        if (row.number == number) return &row;
    return nullptr;
}

const char* kivdb_info_name(int number) {
    // The range test keeps a wrong number from reading outside kNames.
    return number >= 0 && number < INFO_COUNT ? kNames[number] : "UNKNOWN";
}

// Doubles each single quote so that the text cannot end the literal early: O'Neil becomes
// 'O''Neil'. Values that users supply have to pass through here before they enter a statement.
std::string kivdb_sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Counts a carriage return as well as a line feed. The info files keep one KEY=value per line, so
// a value with a line end could add a second key.
bool kivdb_has_line_end(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Searches from the current position first and then once more from the start, so keys can be asked
// for in any order on one open file. nullopt means that neither pass found the key, or that there
// was no file.
std::optional<std::string> kivdb_info_read_value(std::FILE* file, std::string_view key) {
    if (!file) {
        message_print(MSG_ERROR, "Cannot open database info file\n");
        return std::nullopt;
    }
    if (auto v = InfoFile_Value(file, key, InfoRule::Line)) return v;
    // Also clears the end-of-file state that the first pass may have left, without which the
    // second pass could read nothing.
    std::rewind(file);
    return InfoFile_Value(file, key, InfoRule::Line);
}

// Computed keywords are answered inside the switch, and the rest fall out of it to the table of
// file-backed keys. True does not promise a real value: it may be empty, or a text saying that
// administrator rights are needed.
bool kivdb_info(std::string_view dbpath, int keyword, std::string& value, std::size_t size) {
    if (dbpath.empty()) {
        message_print(MSG_ERROR, "NULL database path passed to kivdb_info()\n");
        return false;
    }
    if (!path_exists(dbpath)) return false;
    std::string dbdir = Path_AddName(dbpath, DBDIR_DB);
    switch (keyword) {
        case INFO_PROTECT:
            // Protection is nothing more than the presence of the lock file, so this answer needs
            // no server.
            value = Path_IsFile(Path_AddName(dbdir, DBLOCK)) ? "protected" : "unprotected";
            return true;
        case INFO_ACTIVE:
            return active_answer(dbpath, value);
        case INFO_SIZE: {
            std::string active;
            if (!kivdb_info(dbpath, INFO_ACTIVE, active)) return false;
            if (starts_with(active, "UNKNOWN")) return true;
            if (!prodadm_CheckAdminUser()) {
                value = INFO_NEED_ADMIN;
                return true;
            }
            char buf[64];
            // Kstdbin_size counts pages, and each is taken as 4 KBYTES: 250 pages print as "1000
            // KBYTES". A size that could not be determined comes back as 0 and prints as "0
            // KBYTES".
            std::snprintf(buf, sizeof buf, "%lld KBYTES",
                          static_cast<long long>(4 * Kstdbin_size(dbpath)));
            value = buf;
            return true;
        }
        case INFO_SCHEMA:
        case INFO_ACCELERATED:
            return from_database(dbpath, keyword, value, size);
        default:
            break;
    }
    const InfoKeywordRow* row = kivdb_info_keyword(keyword);
    // Reached for a number that neither the switch nor the table knows.
    if (!row) {
        message_print(MSG_ERROR, "UNKNOWN KEYWORD NUMBER %d\n", keyword);
        return false;
    }
    return from_file(dbdir, *row, value);
}

// The order is fixed: the name comes from the path, the connection information is set next, and
// only then can the database be opened. On success it stays open, and closing it is up to the
// caller, which is what OpenedHere is for.
bool kivdb_info_open_database(std::string_view dbpath) {
    std::string p(dbpath);
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", p.c_str());
        return false;
    }
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR, "Cannot connect to the database server for %s.\n", p.c_str());
        return false;
    }
    if (!dbu_open_db(name->c_str(), DBU_SHARED)) {
        message_print(MSG_ERROR, "Could not open database %s.\n", name->c_str());
        return false;
    }
    return true;
}

bool kivdb_info_get(std::string_view dbpath, const char* keyword) {
    if (!path_exists(dbpath)) return false;
    std::string p(dbpath);
    // Without a keyword the position is 0, the same as for the word "all". A negative position
    // means an unknown word, which only a given keyword can produce, so the message below never
    // prints a null pointer.
    int pos = keyword ? Parser_find_option(keyword, kReadWords) : 0;
    if (pos < 0) {
        message_print(MSG_ERROR, "The keyword %s is not valid for kivdb info\n", keyword);
        return false;
    }
    if (pos == 0) {
        // Values are printed as they are found, so a failure leaves the earlier lines on the
        // screen. An unreachable server ends the list at ACTIVE, before the keywords that need the
        // server are asked for.
        for (int n = 0; n < INFO_COUNT; ++n) {
            std::string value;
            if (!kivdb_info(dbpath, n, value)) return false;
            if (n == INFO_ACTIVE && starts_with(value, "UNKNOWN")) {
                message_print(MSG_ERROR, kUnreachable, p.c_str());
                message_print(MSG_OUT, "Cannot retrieve attribute values from database %s.\n",
                              p.c_str());
                return false;
            }
            message_print(MSG_OUT, "%s = %s\n", kNames[n], value.c_str());
        }
        return true;
    }
    // The word list has "all" in front, so the keyword number is one less than the position:
    // "version" is found at 1 and is number 0.
    int n = pos - 1;
    std::string value;
    if (!kivdb_info(dbpath, n, value)) {
        message_print(MSG_ERROR, "Error retrieving value of %s from database %s\n", keyword,
                      p.c_str());
        return false;
    }
    if (n == INFO_ACTIVE && starts_with(value, "UNKNOWN")) {
        message_print(MSG_ERROR, kUnreachable, p.c_str());
        message_print(MSG_OUT, "Cannot retrieve value of %s from database %s.\n", keyword,
                      p.c_str());
        return false;
    }
    message_print(MSG_OUT, "%s\n", value.c_str());
    return true;
}

// Checks the value by the rules of its keyword, compares it with the current one, and then writes
// it where it is kept: the database, an info file, or both. Each new keyword with a limited set of
// values needs its check before the comparison.
bool kivdb_info_set(std::string_view dbpath, std::string_view keyword, std::string_view value) {
    if (!kivdbut_admit(KivdbDriver::InfoSet)) return false;
    std::string p(dbpath), kw(keyword), val(value);
    int word = Parser_find_option(kw.c_str(), kSetWords);
    if (word < 0) {
        message_print(MSG_ERROR,
                      "The keyword %s is not valid for kivdb info when the keyword value is "
                      "given\n",
                      kw.c_str());
        return false;
    }
    // A value is one line of an info file or one control row.
    if (kivdb_has_line_end(val)) {
        message_print(MSG_ERROR, "The value for %s may not hold a line end.\n", kw.c_str());
        return false;
    }
    // Asked for every keyword, even one kept only in a file. In use and free are both accepted, as
    // the aim is to refuse a database whose server gives no answer.
    DbuActive active = Kstdbin_is_active(dbpath);
    if (active != DBU_IN_USE && active != DBU_FREE) {
        message_print(MSG_ERROR, kUnreachable, p.c_str());
        message_print(MSG_OUT, "Cannot set value of %s in database %s.\n", kw.c_str(), p.c_str());
        return false;
    }
    if (word == SET_FILELIMIT) {
        if (equal_nocase(val, "NONE")) {
            // Brought to capitals because kivdb_info_set_dbmode and the comparison below test for
            // exactly "NONE".
            val = "NONE";
        } else if (!Path_IsValidFileLimit(val.c_str())) {
            message_print(MSG_ERROR,
                          "File limit specified is invalid (%s), should be of form "
                          "'<file_length>.<ext_length>' or 'NONE'.\n",
                          val.c_str());
            return false;
        }
    } else if (word == SET_SCHEMA && (val.empty() || val.size() > 6 ||
                                      val.find_first_not_of("0123456789") != std::string::npos)) {
        // The schema upgrade decides its steps on this number: anything
        // else would leave a database that it refuses.
        message_print(MSG_ERROR,
                      "The value for SCHEMA must be a schema version number, such as 0114\n");
        return false;
    } else if (word == SET_CASE && !equal_nocase(val, "lower") && !equal_nocase(val, "preserve")) {
        message_print(MSG_ERROR, "The value for CASE must be LOWER or PRESERVE\n");
        return false;
    } else if (word == SET_NEXT_CVID) {
        char* end = nullptr;
        long next = std::strtol(val.c_str(), &end, 10);
        // The whole text must be a number from 1 to INT32_MAX. For 12x the conversion stops at the
        // x, so *end is not the terminator and the value is refused. The upper limit makes the
        // later casts to int lossless.
        if (val.empty() || *end != '\0' || next < 1 || next > INT32_MAX) {
            message_print(MSG_ERROR, "Value '%s' should be a number and greater than 0\n",
                          val.c_str());
            return false;
        }
        // This keyword has to return within its branch, since its row in kSetTargets holds no key,
        // no file and no valid number.
        if (Kstdbin_set_next_cvid(dbpath, static_cast<int>(next))) return true;
        message_print(MSG_ERROR, "Could not set the next cvid to %d\n", static_cast<int>(next));
        return false;
    }
    const auto& target = kSetTargets[word];
    std::string current;
    if (!kivdb_info(dbpath, target.number, current)) {
        message_print(MSG_ERROR, "Error retrieving value of %s from database %s\n", kw.c_str(),
                      p.c_str());
        return false;
    }
    // The comparison is exact, so a value that differs only in case counts as a change. Setting
    // FILELIMIT to NONE where no line exists ends here, because the missing line already reads as
    // NONE.
    if (current == val) {
        message_print(MSG_OUT, "%s already has the value %s\n", target.key, val.c_str());
        return true;
    }
    // These two are kept in the database alone, and their rows in kSetTargets have no file, so
    // they must not reach the file path below.
    if (word == SET_SCHEMA || word == SET_ACCELERATED) {
        OpenedHere guard;
        if (!open_unless_open(dbpath, guard)) return false;
        return word == SET_SCHEMA ? dbu_set_schema_version(val) : dbu_set_user_acc_keys(val);
    }
    // VERSION and DBPATH are kept twice, in the control table and in DBINFO. The table is changed
    // first, and if that fails the file is left alone, so both still hold the old value.
    if ((word == SET_VERSION || word == SET_DBPATH) &&
        !Kstdbin_set_version_path(dbpath, target.key, val)) {
        message_print(MSG_ERROR, "Could not update the control tables for %s.\n", target.key);
        return false;
    }
    std::string file = Path_AddName(Path_AddName(dbpath, DBDIR_DB), target.file);
    // Despite its name this call serves both files: target.file decides whether DBINFO or the
    // dbmode file is rewritten.
    if (!kivdb_info_set_dbmode(file, target.key, val)) {
        message_print(MSG_ERROR, "Could not set the value of %s to %s.\n", target.key, val.c_str());
        return false;
    }
    return true;
}

// Joins the lines, adding a line feed to each, and replaces the file in one call instead of
// editing it. Lines must therefore come without an ending. Each failure is reported here, so
// callers only pass the result on.
bool kivdb_info_write_file(const std::string& file, std::span<const std::string> lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    if (!fs_replace_file(file, text, 0600)) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", file.c_str());
        return false;
    }
    if (!FileSys_MakeFileSecure(file.c_str(), 0)) {
        message_print(MSG_ERROR, "Failed to make file secure: %s.\n", file.c_str());
        return false;
    }
    return true;
}

// Reads all lines, changes the matching ones in memory and writes the file anew, so other keys
// keep their text and order.
bool kivdb_info_set_dbmode(const std::string& file, std::string_view key, std::string_view value) {
    std::string k(key), v(value);
    std::vector<std::string> lines;
    bool found = false;
    // A missing file starts empty: the key becomes its only line.
    if (Path_IsThere(file)) {
        std::FILE* f = std::fopen(file.c_str(), "re");
        if (!f) {
            message_print(MSG_ERROR, "Could not open file %s to read\n", file.c_str());
            return false;
        }
        std::string line;
        while (InfoFile_ReadLine(f, line)) {
            if (InfoFile_LineValue(line, k)) {
                found = true;
                // No limit is stored as no line at all, which from_file reads back as NONE.
                // Skipping the push drops the old line.
                if (k == "FILELIMIT" && v == "NONE") continue;
                line = k + "=" + v;
            }
            lines.push_back(line);
        }
        std::fclose(f);
    }
    // A key that was not in the file goes to the end. For FILELIMIT with NONE nothing is added,
    // because the absent line already says so.
    if (!found && !(k == "FILELIMIT" && v == "NONE")) lines.push_back(k + "=" + v);
    if (!kivdb_info_write_file(file, lines)) return false;
    message_print(MSG_OUT, "Changed value of %s to %s\n", k.c_str(), v.c_str());
    return true;
}

// Returns DBU_UNKNOWN both when the name cannot be found and when the connection information
// cannot be set. Callers treat that as an unreachable database and not as a free one.
DbuActive Kstdbin_is_active(std::string_view dbpath) {
    std::string p(dbpath);
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", p.c_str());
        return DBU_UNKNOWN;
    }
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR,
                      "Cannot determine if database %s is active since information needed to "
                      "connect to the database server cannot be set.\n",
                      p.c_str());
        return DBU_UNKNOWN;
    }
    return dbu_active(name->c_str());
}

// Returns pages, not bytes. Every failure gives 0 after a message, so a caller cannot tell it from
// an empty result.
std::int64_t Kstdbin_size(std::string_view dbpath) {
    std::string p(dbpath);
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", p.c_str());
        return 0;
    }
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR, "Cannot determine the size of database %s.\n", p.c_str());
        return 0;
    }
    std::string lower = *name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Shop@srv1 gives the base name shop, which the query looks for, and the master database
    // kstmaster@srv1 on the same server. Without an @, find returns npos, so the whole name is the
    // base and kstmaster stands alone.
    std::string base = lower.substr(0, lower.find('@'));
    auto at = name->find('@');
    std::string master = "kstmaster" + (at == std::string::npos ? "" : name->substr(at));
    if (!dbu_open_db(master.c_str(), DBU_SHARED)) {
        message_print(MSG_ERROR,
                      "Could not open database %s.  Cannot calculate the size of "
                      "database %s.\n",
                      master.c_str(), name->c_str());
        return 0;
    }
    std::string query =
        "select sum(size) from sysextents where dbsname = " + kivdb_sql_literal(base);
    message_print(MSG_DEBUG, "%s\n", query.c_str());
    std::int64_t pages = dbu_fetch_long_val(query);
    if (!dbu_close()) message_print(MSG_WARNING, "Could not close database %s.\n", master.c_str());
    // A negative number is not a page count, so it is reported as 0.
    return pages < 0 ? 0 : pages;
}

bool Kstdbin_set_version_path(std::string_view dbpath, std::string_view key,
                              std::string_view value) {
    // The control table is addressed by row id: the version is in row 1 and the path in row 2. Any
    // other key is refused before a connection is opened.
    int row = key == "VERSION" ? 1 : key == "DBPATH" ? 2 : 0;
    if (row == 0) {
        message_print(MSG_ERROR, "%s is not a known keyword in the control table.\n",
                      std::string(key).c_str());
        return false;
    }
    return with_database(
        dbpath, "Cannot get database name for %s.  Unable to update VERSION of database.\n",
        "Cannot update VERSION of database %s since information needed to connect to the "
        "database server cannot be set.\n",
        "Could not open database %s to update control table with new VERSION.\n",
        [&](const std::string&) {
            message_print(MSG_DEBUG, "Updating control table.\n");
            // The value comes from the user and is quoted as a literal. The row is one of the two
            // numbers above and needs no quoting.
            std::string text = "update control set info = " + kivdb_sql_literal(value) +
                               " where id = " + std::to_string(row);
            int status = 0, isam = 0;
            if (dbu_exec_rc(text, &status, &isam)) return true;
            message_print(MSG_ERROR, "Failed to update control table with VERSION.\n");
            return false;
        });
}

// The new number must lie above every id in use, or the serial column could hand out an id that
// already exists. The highest id is read and the table altered within one opening of the database.
bool Kstdbin_set_next_cvid(std::string_view dbpath, int next) {
    return with_database(
        dbpath, "Cannot get database name for %s.\n",
        "Cannot increase the next cvid of database %s since information needed to connect to "
        "the database server cannot be set.\n",
        "Could not open database %s to set the next cvid.\n", [&](const std::string& name) {
            message_print(MSG_DEBUG, "Updating compver table.\n");
            std::int64_t last = dbu_fetch_long_val("SELECT MAX(id) FROM compver");
            message_print(MSG_DEBUG, "Last cvid is %d.\n", static_cast<int>(last));
            // With 500 as the last id, 500 is refused and 501 is the lowest number accepted.
            if (last >= next) {
                message_print(MSG_ERROR, "next cvid should be greater than %d (the last cvid).\n",
                              static_cast<int>(last));
                return false;
            }
            message_print(MSG_OUT, "Setting next cvid to %d for database %s.\n", next,
                          name.c_str());
            std::string text =
                "ALTER TABLE compver MODIFY (id serial (" + std::to_string(next) + "))";
            int status = 0, isam = 0;
            if (dbu_exec_rc(text, &status, &isam)) return true;
            message_print(MSG_ERROR, "Failed to alter table compver.\n");
            return false;
        });
}

namespace {

// The lengths are compared first, which lets strncasecmp run over exactly that many characters: a
// string_view need not be null-terminated.
bool same_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Decides whether this installation may read the database at all: db must exist, and platform and
// version must match, ignoring case. kind is handed back unchecked, and the caller decides which
// vendors it supports.
bool kivdb_readable_here(const std::string& dbpath, std::string& kind) {
    if (!Path_IsDir(Path_AddName(dbpath, "db"))) {
        message_print(MSG_ERROR, "Database path %s does not exist\n", dbpath.c_str());
        return false;
    }
    std::string version, platform;
    // A key missing from DBINFO does not fail here, as kivdb_info returns true with an empty
    // value. An empty platform is then caught by the comparison with WINDOWS_NT below.
    if (!kivdb_info(dbpath, INFO_VERSION, version) ||
        !kivdb_info(dbpath, INFO_PLATFORM, platform) || !kivdb_info(dbpath, INFO_DATABASE, kind)) {
        message_print(MSG_ERROR, "Error retrieving information about database %s\n",
                      dbpath.c_str());
        return false;
    }
    std::string release = prod_GetVersion(PROD_VERSION_RELEASE);
    if (!same_ci(platform, "WINDOWS_NT")) {
        message_print(MSG_ERROR,
                      "Incompatible database platform: %s\n  Expected database platform: %s\n",
                      platform.c_str(), "WINDOWS_NT");
        return false;
    }
    if (!same_ci(version, release)) {
        message_print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n",
                      version.c_str(), release.c_str());
        return false;
    }
    return true;
}
