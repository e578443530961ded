// The accelerated-attribute lists and the key builder of the administration
// tools.
#include "dbi/accattr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kestrion/sqlrt.h"
#include "platform/assert.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

namespace {

// These are the first rows of the two lists, equal to DbControlRow::DefaultAccKeys and
// UserAccKeys. With at most 40 defaults the rows run from 10 to 49 and stop just short of the user
// rows at 50.
constexpr int kDefaultRow = 10;
constexpr int kUserRow = 50;
constexpr int kClearBatch = 1000;
constexpr int kSetBatch = 100;
// The width of acckeys.attr_value; longer strings are cut to this before they are looked up or
// inserted.
constexpr std::size_t kMaxValue = 700;
// The width of attrib.strval. A value this long may be only the start of the real string, which is
// then taken from textval.
constexpr std::size_t kStrvalWidth = 72;

struct Lists {
    bool loaded = false;
    std::vector<std::string> defaults;
    std::vector<std::string> users;
};
// The process-wide copy of both lists. Key numbers are not stored: a name's number is its position
// in defaults, or the size of defaults plus its position in users.
Lists g_lists;

void print_sql_error(const char* step) {
    // This reads the status of the latest statement, so it has to be called before any other
    // database call, including the rollback in ~ToolTxn.
    const auto& s = sqlrt_status();
    std::fprintf(stderr, "%s failed (%d)\n", step, s.sqlcode);
    std::fprintf(stderr, "ISAM (%d)\n", s.isam());
}

// A control row's text; "" when missing or NULL, nullopt when the read failed.
std::optional<std::string> read_control(int id) {
    // The inner optional tells a NULL info from a text; both a NULL and a missing row come out as
    // "", which leaves nullopt for real errors.
    std::optional<std::string> info;
    if (sqlrt_select_into("select info from control where id = ?", {id}, {SqlOut(info)}))
        return info.value_or("");
    if (sqlrt_status().sqlcode == SQL_NOTFOUND) return std::string();
    return std::nullopt;
}

bool write_control(int id, std::string_view text) {
    std::int32_t n = 0;
    // A count returns a row even when nothing matches, so a false result here is an error and not
    // a missing row.
    if (!sqlrt_select_into("select count(*) from control where id = ?", {id}, {SqlOut(n)}))
        return false;
    if (n > 0) return sqlrt_exec_static("update control set info = ? where id = ?", {text, id});
    return sqlrt_exec_static("insert into control (id, nextid, info) values (?, 0, ?)", {id, text});
}

bool delete_control(int id) {
    return sqlrt_exec_static("delete from control where id = ?", {id});
}

// Reads rows first, first+1, ... until one is empty or missing.
std::vector<std::string> read_list(int first, int most) {
    std::vector<std::string> names;
    for (int i = 0; i < most; ++i) {
        auto text = read_control(first + i);
        // A failed read ends the list just like an empty row does. With rows 50 and 51 filled, 52
        // empty and 53 filled, the result has two names, so the rows must be kept without gaps.
        if (!text || text->empty()) break;
        names.push_back(*text);
    }
    return names;
}

// A tool transaction that is rolled back unless committed.
class ToolTxn {
public:
    // The assignment is intended: open_ records whether there is a transaction for the destructor
    // to roll back.
    bool begin() { return open_ = sqlrt_begin_work(); }
    bool commit() {
        // Cleared before the commit is tried, so the destructor does nothing afterwards whatever
        // the result.
        open_ = false;
        return sqlrt_commit_work();
    }
    ~ToolTxn() {
        if (open_) sqlrt_rollback_work();
    }

private:
    bool open_ = false;
};

// The key of (name, value), inserting the pair when it is new; a missing or
// empty value is stored as NULL. 0 after a printed error.
std::int32_t key_of(std::string_view name, const std::optional<std::string>& value) {
    bool empty = !value || value->empty();
    // Looking the pair up before inserting keeps a rebuild from adding it again, which the unique
    // index acckeys_name_value would refuse. NULL needs its own statement because "= ?" never
    // matches a NULL.
    std::optional<std::int32_t> key;
    bool found = empty ? sqlrt_select_into(
                             "select acc_key from acckeys where attr_name = ? and attr_value "
                             "is null",
                             {name}, {SqlOut(key)})
                       : sqlrt_select_into(
                             "select acc_key from acckeys where attr_name = ? and attr_value = ?",
                             {name, *value}, {SqlOut(key)});
    if (found && key) return *key;
    if (!found && sqlrt_status().sqlcode != SQL_NOTFOUND) {
        print_sql_error(empty ? "fetch get_n_acc_key_c" : "fetch get_acc_key_c");
        return 0;
    }
    SqlIn v = empty ? SqlIn(SQL_NULL) : SqlIn(*value);
    if (!sqlrt_exec_static("insert into acckeys ( attr_name , attr_value ) values ( ? , ? )",
                           {name, v})) {
        print_sql_error("insert acceleration key");
        return 0;
    }
    // The serial number the insert has just produced, read before another statement can replace
    // the status.
    return sqlrt_status().serial();
}

// Sets the key of every version, committing every 100; the transaction is
// open on entry and on a true return.
bool set_keys(ToolTxn& txn, const std::string& update, const std::vector<std::int32_t>& cvs,
              std::int32_t key) {
    // Counts within this call only. With 250 versions it commits after 100 and 200 and leaves the
    // last 50 to the caller's commit.
    int done = 0;
    for (std::int32_t cv : cvs) {
        if (!sqlrt_exec_static(update, {key, cv})) {
            print_sql_error("update get_cvs_w_attr_c");
            return false;
        }
        if (++done % kSetBatch == 0) {
            // The caller's own object is used, so its destructor still knows whether a transaction
            // is open when this fails. Batches already committed stay stored.
            if (!txn.commit() || !txn.begin()) return false;
            std::printf(".");
        }
    }
    return true;
}

bool clear_column(int n) {
    // The highest id is read once and bounds the loop below. In an empty table max gives NULL, and
    // the -1 used in its place keeps the loop from starting.
    std::optional<std::int32_t> max_id;
    if (!sqlrt_select_into("select max ( id ) from compver", {}, {SqlOut(max_id)}) &&
        sqlrt_status().sqlcode != SQL_NOTFOUND) {
        print_sql_error("select max id");
        return false;
    }
    // A column name cannot be passed as a parameter, so it is pasted into the text; the caller has
    // already checked the range of n.
    std::string col = "acc_key_" + std::to_string(n);
    std::string clear =
        "update compver set " + col + " = ? where " + col + " is not null and id >= ? and id < ?";
    // Each batch starts at the next version that holds a key, so sparse ids
    // cost one lookup per gap.
    std::string first = "select min(id) from compver where " + col + " is not null and id >= ?";
    std::optional<std::int32_t> start;
    if (!sqlrt_select_into(first, {0}, {SqlOut(start)}) && sqlrt_status().sqlcode != SQL_NOTFOUND) {
        print_sql_error("clear acc_key");
        return false;
    }
    // With keys at ids 10001 and 15000 only, the first pass clears 10001 to 11000, the search from
    // 11001 finds 15000, and the second pass clears from there. Each pass has its own transaction
    // and touches at most 1000 versions.
    while (start && *start <= max_id.value_or(-1)) {
        ToolTxn txn;
        if (!txn.begin() || !sqlrt_exec_static(clear, {SQL_NULL, *start, *start + kClearBatch}) ||
            !txn.commit()) {
            print_sql_error("clear acc_key");
            return false;
        }
        std::int32_t from = *start + kClearBatch;
        // Emptied before the search, so that finding no further version ends the loop instead of
        // repeating the old start.
        start.reset();
        if (!sqlrt_select_into(first, {from}, {SqlOut(start)}) &&
            sqlrt_status().sqlcode != SQL_NOTFOUND) {
            print_sql_error("clear acc_key");
            return false;
        }
    }
    return true;
}

// The versions (and their text values) of the rows of name with this strval.
bool versions_of(std::string_view name, const std::optional<std::string>& strval,
                 std::vector<std::pair<std::int32_t, std::string>>& rows) {
    const char* cursor = "get_cvs_w_attr_c";
    // NULL and '' count as the same value here, as they do in key_of, so both select the same
    // rows.
    bool empty = !strval || strval->empty();
    bool ok = empty ? sqlrt_declare_static(cursor,
                                           "select is_attr_of, textval from attrib where name = ? "
                                           "and (strval = '' or strval is null)") &&
                          sqlrt_open(cursor, {name})
                    : sqlrt_declare_static(cursor,
                                           "select is_attr_of, textval from attrib where name = ? "
                                           "and strval = ?") &&
                          sqlrt_open(cursor, {name, *strval});
    if (!ok) {
        print_sql_error("open get_cvs_w_attr_c");
        return false;
    }
    std::int32_t cv = 0;
    DbLocator text;
    while (sqlrt_fetch(cursor, {SqlOut(cv), SqlOut(text)}))
        rows.emplace_back(cv, dbi_blob_string(text));
    // The fetch loop stops on errors too; only SQL_NOTFOUND means that all rows were read. The
    // status is taken before the cursor is closed so that closing cannot affect the answer.
    ok = sqlrt_status().sqlcode == SQL_NOTFOUND;
    if (!ok) print_sql_error("fetch get_cvs_w_attr_c");
    sqlrt_close(cursor);
    return ok;
}

// The string inside a serialised value, cut to 700 characters; nullopt when
// the value is not a string.
std::optional<std::string> string_of(std::string_view text, bool& failed) {
    // The value is unpacked using this mtx, and the text is copied into a std::string before the
    // scope ends.
    MtxScope mtx(mtx_open(__FILE__, __LINE__));
    DVAL cell{};
    if (!dutl_asc2dval(mtx.id(), text, &cell)) {
        std::fprintf(stderr, "dutl_asc2dval failed\n");
        // Sets the flag so the caller can tell a value that could not be read, which stops the
        // build, from one that is not a string, which is just skipped.
        failed = true;
        return std::nullopt;
    }
    if (dval_get_basetype(&cell) != BT_STRING) return std::nullopt;
    std::string s = dstr_getstr(&cell);
    // Strings that agree in their first 700 characters become equal here and so share one key.
    if (s.size() > kMaxValue) {
        std::fprintf(stderr, "blob data is longer than %d\n", static_cast<int>(kMaxValue));
        s.resize(kMaxValue);
    }
    return s;
}

}  // namespace

void dbu_load_acc_keys() {
    // Later changes to the control rows made elsewhere are not seen until dbu_unload_acc_keys is
    // called.
    if (g_lists.loaded) return;
    g_lists = Lists{};
    g_lists.loaded = true;
    auto version = read_control(3).value_or("");
    // "0112" passes and reads both lists from the control rows. "0111", a text without the leading
    // 0, or a missing or unreadable row gives the built-in defaults and no user names.
    if (version.starts_with("0") && std::atoi(version.c_str()) >= 112) {
        g_lists.defaults = read_list(kDefaultRow, DBU_MAX_DEFAULT_KEYS);
        g_lists.users = read_list(kUserRow, DBU_MAX_USER_KEYS);
    } else {
        g_lists.defaults = dbu_builtin_acc_attrs();
    }
}

void dbu_unload_acc_keys() {
    g_lists = Lists{};
}

const std::vector<std::string>& dbu_builtin_acc_attrs() {
    static const std::vector<std::string> builtin{
        "member_status", "created_in", "local_to",           "modifiable_in",      "platform",
        "completed_in",  "crstatus",   "automatic_task_key", "case_preserved_name"};
    return builtin;
}

int dbu_get_max_default_acckeys() {
    dbu_load_acc_keys();
    // The highest number is one less than the count, so an empty list gives -1.
    return static_cast<int>(g_lists.defaults.size()) - 1;
}

int dbu_get_max_acckeys() {
    dbu_load_acc_keys();
    // Nine defaults and two user names give 8 + 2 = 10, the number of the second user name.
    return dbu_get_max_default_acckeys() + static_cast<int>(g_lists.users.size());
}

int dbu_get_acc_key_number(std::string_view name) {
    dbu_load_acc_keys();
    // Counts on through both lists, so the first user name follows the last default. A name found
    // in both lists gets its default number.
    int key = 0;
    for (const auto* list : {&g_lists.defaults, &g_lists.users})
        for (const auto& n : *list) {
            if (n == name) return key;
            ++key;
        }
    return -1;
}

const std::string& dbu_get_acc_key_name(int key) {
    dbu_load_acc_keys();
    KIV_ASSERT(key >= 0 && key <= dbu_get_max_acckeys());
    auto d = g_lists.defaults.size();
    // With nine defaults, key 8 is the last default and key 9 is users[0]. The reference points
    // into the loaded lists and must not be kept across a call that changes or unloads them.
    return static_cast<std::size_t>(key) < d ? g_lists.defaults[key] : g_lists.users[key - d];
}

bool dbu_set_default_acc_key(int n, std::string_view name) {
    dbu_load_acc_keys();
    if (n < 0 || n >= DBU_MAX_DEFAULT_KEYS) {
        std::fprintf(stderr, "Illegal default acc key index value %d.\n", n);
        return false;
    }
    // Gaps are refused because read_list would stop at them. With nine defaults, n may be 0 to 8
    // to replace a name or 9 to append one.
    if (n > dbu_get_max_default_acckeys() + 1) {
        std::fprintf(stderr, "Missing default acc keys. Deafult acc keys must be set in order.\n");
        return false;
    }
    bool adds = n > dbu_get_max_default_acckeys();
    // Replacing a name needs no new column, so only an append is checked. User names count as
    // well: 9 defaults and 11 user names already fill all 20 columns.
    if (adds && dbu_get_max_acckeys() + 1 >= DBU_KEY_COLUMNS) {
        std::fprintf(stderr, "No acc key column left for %.*s.\n", static_cast<int>(name.size()),
                     name.data());
        return false;
    }
    // The row is written first, so a failed write leaves the loaded list unchanged.
    if (!write_control(kDefaultRow + n, name)) {
        print_sql_error("write control");
        return false;
    }
    if (static_cast<std::size_t>(n) == g_lists.defaults.size())
        g_lists.defaults.emplace_back(name);
    else
        g_lists.defaults[n] = name;
    return true;
}

bool dbu_clear_default_acc_keys() {
    dbu_load_acc_keys();
    g_lists.defaults.clear();
    // All 40 rows are deleted, not just as many as were loaded, so rows behind a gap, which
    // read_list never reached, go as well.
    for (int i = 0; i < DBU_MAX_DEFAULT_KEYS; ++i)
        if (!delete_control(kDefaultRow + i)) return false;
    return true;
}

bool dbu_reset_default_acc_keys() {
    if (!dbu_clear_default_acc_keys()) return false;
    const auto& builtin = dbu_builtin_acc_attrs();
    // Going upwards from 0 meets the rule of dbu_set_default_acc_key that a new entry lies at most
    // one past the last.
    for (std::size_t i = 0; i < builtin.size(); ++i)
        if (!dbu_set_default_acc_key(static_cast<int>(i), builtin[i])) return false;
    return true;
}

bool dbu_add_user_acc_key(std::string_view name) {
    dbu_load_acc_keys();
    // Refuse before storing: a name without a key column could never be built.
    if (g_lists.users.size() >= DBU_MAX_USER_KEYS || dbu_get_max_acckeys() + 1 >= DBU_KEY_COLUMNS) {
        std::fprintf(stderr, "No acc key column left for %.*s.\n", static_cast<int>(name.size()),
                     name.data());
        return false;
    }
    // The new row follows the last one directly: with two user names stored in rows 50 and 51,
    // this writes row 52.
    if (!write_control(kUserRow + static_cast<int>(g_lists.users.size()), name)) {
        print_sql_error("write control");
        return false;
    }
    g_lists.users.emplace_back(name);
    return true;
}

bool dbu_remove_user_acc_keys() {
    dbu_load_acc_keys();
    while (!g_lists.users.empty()) {
        // Deletes from the end, for three names rows 52, 51 and 50, and shortens the list after
        // each success. A failure part way thus leaves rows without a gap and a list that matches
        // them.
        if (!delete_control(kUserRow + static_cast<int>(g_lists.users.size()) - 1)) return false;
        g_lists.users.pop_back();
    }
    return true;
}

bool dbu_set_user_acc_keys(std::string_view list) {
    // Checked before anything is removed, so a list that is too long leaves the current names in
    // place.
    if (list.size() > 2000) {
        std::fprintf(stderr, "Value too long (%.*s).\n", static_cast<int>(list.size()),
                     list.data());
        return false;
    }
    if (!dbu_remove_user_acc_keys()) {
        std::fprintf(stderr, "Failed to remove current acc attrs.\n");
        return false;
    }
    while (!list.empty()) {
        // Without a comma find gives npos, so substr takes the whole rest and the list becomes
        // empty, which ends the loop. "a,,b" gives a and b; spaces are not trimmed and become part
        // of the name.
        auto comma = list.find(',');
        std::string name(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name.empty()) continue;
        if (!dbu_add_user_acc_key(name)) {
            std::fprintf(stderr, "Failed to add acc attrs: %s.\n", name.c_str());
            return false;
        }
        // The name has to be added first, because its key number comes from its place in the
        // lists. A failure here leaves the names added so far stored.
        if (!dbu_build_acc_key(name, dbu_get_acc_key_number(name))) {
            std::fprintf(stderr, "Failed to built acc attrs for %s.\n", name.c_str());
            return false;
        }
    }
    return true;
}

std::optional<std::string> dbu_list_acc_keys(std::size_t size) {
    dbu_load_acc_keys();
    std::string text = "BUILT-IN: ";
    auto add = [&](const std::string& piece) {
        // The extra 1 is for the terminator: "BUILT-IN: " has 10 characters, so adding a
        // one-letter name needs a size of at least 12.
        if (text.size() + piece.size() + 1 > size) {
            std::fprintf(stderr, "Buffer too small (%d).", static_cast<int>(size));
            return false;
        }
        text += piece;
        return true;
    };
    for (std::size_t i = 0; i < g_lists.defaults.size(); ++i)
        if (!add((i ? "," : "") + g_lists.defaults[i])) return std::nullopt;
    if (!g_lists.users.empty() && !add(" USER DEFINED: ")) return std::nullopt;
    for (std::size_t i = 0; i < g_lists.users.size(); ++i)
        if (!add((i ? "," : "") + g_lists.users[i])) return std::nullopt;
    return text;
}

bool dbu_build_acc_key(std::string_view name, int n) {
    if (n < 0 || n >= DBU_KEY_COLUMNS) {
        std::fprintf(stderr, "Illegal acc key number %d.\n", n);
        return false;
    }
    std::printf("Creating acceleration keys for attribute %.*s ", static_cast<int>(name.size()),
                name.data());
    // Clearing comes first so that versions which no longer have the attribute do not keep an old
    // key. The clearing is committed separately, so a later failure does not bring the old keys
    // back.
    if (!clear_column(n)) return false;
    const std::string update =
        "update compver set acc_key_" + std::to_string(n) + " = ? where id = ?";

    // All distinct values are collected and the cursor is closed before the first transaction
    // below, so the commits do not fall in the middle of this scan.
    std::vector<std::optional<std::string>> strvals;
    if (!sqlrt_declare_static("unique_vals_c",
                              "select unique(strval) from attrib where name = ? for read only") ||
        !sqlrt_open("unique_vals_c", {name})) {
        print_sql_error("open unique_vals_c");
        return false;
    }
    std::optional<std::string> sv;
    while (sqlrt_fetch("unique_vals_c", {SqlOut(sv)})) strvals.push_back(sv);
    bool fetched = sqlrt_status().sqlcode == SQL_NOTFOUND;
    if (!fetched) print_sql_error("fetch unique_vals_c");
    sqlrt_close("unique_vals_c");
    if (!fetched) return false;

    // If both NULL and '' occur, the same rows are handled twice, but key_of finds the same key
    // each time and the second pass changes nothing.
    for (const auto& strval : strvals) {
        std::vector<std::pair<std::int32_t, std::string>> rows;
        if (!versions_of(name, strval, rows)) return false;
        // One transaction per distinct value; any early return below rolls back only what has not
        // yet been committed.
        ToolTxn txn;
        if (!txn.begin()) return false;
        // If versions 5 and 7 hold one long string and 9 another with the same first 72
        // characters, all three arrive under one strval. Grouping by textval gives 5 and 7 one key
        // and 9 its own, provided the strings differ within 700 characters.
        if (strval && strval->size() == kStrvalWidth) {
            // strval may be a cut value: the key belongs to the whole string,
            // so versions are grouped by their full text.
            std::vector<std::string> done;
            for (const auto& [cv, text] : rows) {
                if (std::find(done.begin(), done.end(), text) != done.end()) continue;
                done.push_back(text);
                bool failed = false;
                auto value = string_of(text, failed);
                if (failed) return false;
                // Values that are not strings get no key, and their versions keep the NULL left by
                // clear_column.
                if (!value) continue;
                std::int32_t key = key_of(name, value);
                if (key == 0) return false;
                std::vector<std::int32_t> cvs;
                for (const auto& [cv2, text2] : rows)
                    if (text2 == text) cvs.push_back(cv2);
                if (!set_keys(txn, update, cvs, key)) return false;
            }
        } else {
            // A shorter strval is complete, so one key serves all its rows and textval is not
            // needed.
            std::int32_t key = key_of(name, strval);
            if (key == 0) return false;
            std::vector<std::int32_t> cvs;
            for (const auto& row : rows) cvs.push_back(row.first);
            if (!set_keys(txn, update, cvs, key)) return false;
        }
        if (!txn.commit()) {
            print_sql_error("commit");
            return false;
        }
        std::printf(".");
    }
    std::printf(" Done\n");
    std::fflush(stdout);
    return true;
}

std::string dbi_blob_string(const DbLocator& locator) {
    if (locator.null) return {};
    std::string_view s = locator.data;
    // Without a NUL, find gives npos and the whole data is returned; "abc", a NUL and further
    // bytes give "abc".
    return std::string(s.substr(0, s.find('\0')));
}
