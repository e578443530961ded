// Table and index management from the schema tables.
#include "dbutil/dbtbl.h"

#include <cstdio>

#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "platform/assert.h"

// ---- Tables -----------------------------------------------------------------------

namespace {

// Table and column names are pasted into statements: only plain names pass.
bool sql_names_ok(std::initializer_list<std::string_view> names) {
    // Stops at the first bad name and prints it, so callers just return their failure value. Every
    // function here that pastes a caller's name into SQL has to pass through this check first.
    for (std::string_view n : names) {
        if (kstdbut_valid_name(n)) continue;
        std::fprintf(stderr, "\nERROR: '%s' is not a valid table or column name\n\n",
                     std::string(n).c_str());
        return false;
    }
    return true;
}

}  // namespace

// For ids that must exist: an unknown one is a programming error and asserts. Use dbtbl_find for
// names that come from a user, since it returns null instead.
const DbTableDef* dbtbl_identify_from_id(int id) {
    const DbTableDef* def = dbtbl_def(id);
    KIV_ASSERT(def != nullptr);
    return def;
}

const DbTableDef* dbtbl_find(std::string_view name) {
    // Only positive results of dbtbl_identify are table ids; anything else means the name is
    // unknown.
    int id = dbtbl_identify(name);
    return id > 0 ? dbtbl_def(id) : nullptr;
}

std::vector<int> dbtbl_identify_all() {
    std::vector<int> ids;
    for (const auto& t : dbschema_tables()) ids.push_back(t.id);
    return ids;
}

// Creates the table described by id, under another name if one is given. dbtbl_repair uses this to
// build an empty copy beside the original.
bool dbtbl_create(int id, std::string_view name) {
    const DbTableDef* table_entry = dbtbl_identify_from_id(id);
    std::string n(name.empty() ? table_entry->name : name);
    if (!sql_names_ok({n})) return false;
    if (dbu_get_verbose()) message_print(MSG_OUT, "Creating table %s ...\n", n.c_str());
    auto text = dbtbl_create_text(id, n);
    // Without a statement text for the id nothing is executed and the result is false.
    return text && dbu_exec(*text);
}

bool dbtbl_create_by_id(int id) {
    return dbtbl_create(id, {});
}

bool dbtbl_drop(std::string_view name) {
    std::string n(name);
    if (!sql_names_ok({n})) return false;
    if (dbu_get_verbose()) std::printf("Dropping table %s ...\n", n.c_str());
    return dbu_exec("drop table " + n);
}

bool dbtbl_drop_by_id(int id) {
    // Takes the name from the schema, so this drops the table under its standard name, not a copy
    // created under another one.
    return dbtbl_drop(dbtbl_identify_from_id(id)->name);
}

bool dbtbl_rename(std::string_view from, std::string_view to) {
    std::string f(from), t(to);
    if (!sql_names_ok({f, t})) return false;
    if (dbu_get_verbose()) std::printf("Renaming table %s to %s ...\n", f.c_str(), t.c_str());
    return dbu_exec("rename table " + f + " to " + t);
}

// Returns -1 for a refused name. This and the two functions below let dbtbl_copy_rows treat every
// negative value as a failure.
std::int64_t dbtbl_max_rowid(std::string_view table) {
    if (!sql_names_ok({table})) return -1;
    return dbu_fetch_long_val("select max(rowid) from " + std::string(table));
}
std::int64_t dbtbl_min_rowid(std::string_view table) {
    if (!sql_names_ok({table})) return -1;
    return dbu_fetch_long_val("select min(rowid) from " + std::string(table));
}
std::int64_t dbtbl_row_count(std::string_view table) {
    if (!sql_names_ok({table})) return -1;
    return dbu_fetch_long_val("select count(*) from " + std::string(table));
}

// Copies in ranges of 1000 row ids, each in a transaction level of its own, to keep single
// transactions small. When a range fails, the ranges before it have already been committed at
// their level, so false does not mean that dest is unchanged.
bool dbtbl_copy_rows(std::string_view source, std::string_view dest,
                     const std::vector<std::string>& map) {
    std::string src(source), dst(dest);
    if (!sql_names_ok({src, dst})) return false;
    bool verbose = dbu_get_verbose();
    if (verbose) std::printf("Copying table %s to %s ...", src.c_str(), dst.c_str());
    // An empty table has no row ids: nothing to copy, and no failure.
    std::int64_t count = dbtbl_row_count(src);
    if (count < 0) return false;
    // These bounds describe an empty range: with no rows in the source, start 0 is already above
    // high -1 and the loop body never runs.
    std::int64_t low = 0, high = -1;
    if (count > 0) {
        low = dbtbl_min_rowid(src);
        if (low < 0) {
            std::fprintf(stderr, "ERROR: unable to retrieve the minimum rowid for the %s table\n\n",
                         src.c_str());
            return false;
        }
        // Read once before the copying begins. No range starts above it, so rows added to the
        // source meanwhile cannot keep the loop going.
        high = dbtbl_max_rowid(src);
        if (high < 0) {
            std::fprintf(stderr, "ERROR: unable to retrieve the maximum rowid for the %s table\n\n",
                         src.c_str());
            return false;
        }
    }
    std::string base;
    if (map.empty()) {
        // Without a map the columns are matched by position, so both tables need the same columns
        // in the same order.
        base = "insert into " + dst + " select * from " + src;
    } else {
        std::string dcols, scols;
        for (const auto& m : map) {
            // An entry is "dest=source", or one name for both. The map {"id", "label=name"} gives
            // "insert into dst (id,label) select id,name from src". Both halves are checked, as
            // they are pasted into the statement.
            auto eq = m.find('=');
            std::string d = eq == std::string::npos ? m : m.substr(0, eq);
            std::string s = eq == std::string::npos ? m : m.substr(eq + 1);
            if (!sql_names_ok({d, s})) return false;
            dcols += (dcols.empty() ? "" : ",") + d;
            scols += (scols.empty() ? "" : ",") + s;
        }
        base = "insert into " + dst + " (" + dcols + ") select " + scols + " from " + src;
    }
    // Ranges start at a row that exists, so sparse row ids (a raised serial,
    // deleted ranges) cost one lookup per gap, not one statement per 1000.
    for (std::int64_t start = low; start >= 0 && start <= high;
         start = count > 0 ? dbu_fetch_long_val("select min(rowid) from " + src +
                                                " where rowid >= " + std::to_string(start + 1000))
                           : -1) {
        // Both ends of between are included, hence 999 here and 1000 in the step. With row ids 1
        // to 1500 and 5000 the ranges are 1-1000, 1001-2000 and 5000-5999; nothing is run for the
        // gap.
        std::string text = base + " where rowid between " + std::to_string(start) + " and " +
                           std::to_string(start + 999);
        // Level 0 means that no transaction was started, so there is nothing to cancel.
        int level = dbu_start();
        if (level == 0) return false;
        if (!dbu_exec(text)) {
            dbu_cancel(level);
            return false;
        }
        if (!dbu_commit(level)) {
            // After a failed commit a level may or may not still be open; cancelling is only right
            // if one is, and it uses the current level instead of the one from the start.
            if (dbu_tx_level() > 0) dbu_cancel(dbu_tx_level());
            return false;
        }
        std::printf(".");
        std::fflush(stdout);
    }
    if (verbose) std::printf("\n%d row(s) copied\n", static_cast<int>(dbtbl_row_count(dst)));
    return true;
}

bool dbtbl_copy(std::string_view source, std::string_view dest) {
    return dbtbl_copy_rows(source, dest);
}

bool dbtbl_set_serial_start(int id, int start) {
    const DbTableDef* entry = dbtbl_def(id);
    KIV_ASSERT(entry != nullptr);
    // A table without a serial column has nothing to set, and a start of -1 means leave as it is.
    // Both count as success without a statement.
    if (entry->serial.empty() || start == -1) return true;
    std::string text = "ALTER TABLE " + std::string(entry->name) + " MODIFY (" +
                       std::string(entry->serial) + " serial (" + std::to_string(start) + "))";
    int status = 0, isam = 0;
    if (!dbu_exec_rc(text, &status, &isam)) {
        message_print(MSG_ERROR, "Failed to alter table %s.\n", std::string(entry->name).c_str());
        return false;
    }
    return true;
}

bool dbtbl_set_serial_start_all() {
    bool ok = true;
    for (int id : dbtbl_identify_all()) ok = dbtbl_set_serial_start(id, -1) && ok;
    return ok;
}

bool dbtbl_repair(std::string_view table) {
    // Only tables of the schema can be repaired, because the new table and its indexes are built
    // from their definitions.
    const DbTableDef* def = dbtbl_find(table);
    if (!def) {
        std::fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n",
                     std::string(table).c_str());
        return false;
    }
    // For a table "bind" the copy is "newbind". A table of that name left by an earlier attempt
    // makes the create step fail, and the chain ends before the original is touched.
    std::string name(def->name), copy = "new" + name;
    // The order matters: the original is dropped only after the copy has returned true, and its
    // name is free for the rename only after the drop. Dropping a table removes its indexes too,
    // so they are created last, when the table has its standard name again.
    return dbtbl_create(def->id, copy) && dbtbl_copy_rows(name, copy) && dbtbl_drop(name) &&
           dbtbl_rename(copy, name) && create_index_by_table(name.c_str());
}

// ---- Indexes ------------------------------------------------------------------------

int dbinx_identify(std::string_view name) {
    // Three kinds of result: 0 for an empty name, -1 for an unknown one, otherwise the positive
    // id. Callers test for > 0 or <= 0, so keep both special values out of the positive range.
    if (name.empty()) return 0;
    const DbIndexDef* def = dbidx_def(name);
    return def ? def->id : -1;
}

std::vector<int> dbinx_identify_by_table(std::string_view table) {
    // Entries without a positive id are left out, and an empty table name matches every table;
    // dbinx_identify_all relies on that.
    std::vector<int> ids;
    for (const auto& i : dbschema_indexes())
        if (i.id > 0 && (table.empty() || i.table == table)) ids.push_back(i.id);
    return ids;
}

std::vector<int> dbinx_identify_all() {
    return dbinx_identify_by_table({});
}

std::string dbinx_name(int id) {
    // Returns an empty text for an unknown id and does not assert, unlike index_of.
    const DbIndexDef* def = id > 0 ? dbidx_def(id) : nullptr;
    return def ? std::string(def->name) : std::string();
}

namespace {
const DbIndexDef& index_of(int index_id) {
    // Ids reaching this point come from the schema lists or from a successful lookup, so a bad one
    // is a programming error. The second assertion also makes sure that the definition found
    // carries the id asked for.
    KIV_ASSERT(index_id < MAX_NUM_INDEXES);
    const DbIndexDef* def = dbidx_def(index_id);
    KIV_ASSERT(def != nullptr && def->id == index_id);
    return *def;
}
}  // namespace

bool dbinx_create(int id) {
    const DbIndexDef& def = index_of(id);
    std::string name(def.name);
    if (dbu_get_verbose()) message_print(MSG_OUT, "Creating index %s ...\n", name.c_str());
    std::string text = dbidx_create_text(def);
    if (!dbu_exec(text)) {
        // Prints the whole statement with the name, since the text is generated and the caller has
        // not seen it.
        message_print(MSG_ERROR, "Failed to create index - %s: %s\n", name.c_str(), text.c_str());
        return false;
    }
    return true;
}

bool dbinx_drop(int id) {
    const DbIndexDef& def = index_of(id);
    if (dbu_get_verbose())
        message_print(MSG_OUT, "Dropping index %s ...\n", std::string(def.name).c_str());
    return dbu_exec(dbidx_drop_text(def));
}

// The result tells whether the check found the index in order, not whether it exists: a missing
// one gives a warning and true. Callers that need the difference look at count, which is 0, 1,
// more than 1, or negative when the query failed.
bool dbinx_check_existence(int id, std::int64_t* count) {
    const DbIndexDef& def = index_of(id);
    std::string name(def.name);
    if (dbu_get_verbose()) message_print(MSG_OUT, "Checking index %s ...\n", name.c_str());
    // Index names come from the schema table only, so pasting is safe.
    std::int64_t n =
        dbu_fetch_long_val("select count(*) from sysindices where idxname='" + name + "'");
    // Stored before the tests below, so the caller gets the count on every path, including the
    // failing ones.
    if (count) *count = n;
    if (n < 0) return false;
    if (n == 0) {
        message_print(MSG_WARNING, "Index %s does NOT exist!\n", name.c_str());
        return true;
    }
    if (n == 1) return true;
    message_print(MSG_ERROR, "Index %s corrupted!\n", name.c_str());
    return false;
}

// ---- Index manager ----------------------------------------------------------------------

namespace {

// The ids a command names: one index, a table's, or all; nullopt after the
// name message.
std::optional<std::vector<int>> ids_of_index(const char* name) {
    // Null or an empty name stands for every index. This holds for all commands built on it, so
    // drop_index("") drops all of them.
    if (!name || !*name) return dbinx_identify_all();
    int id = dbinx_identify(name);
    if (id <= 0) {
        std::fprintf(stderr, "\nERROR: '%s' is not a supported index name\n\n", name);
        return std::nullopt;
    }
    return std::vector<int>{id};
}

std::optional<std::vector<int>> ids_of_table(const char* table) {
    if (!table || !*table) return dbinx_identify_all();
    if (dbtbl_identify(table) <= 0) {
        std::fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n", table);
        return std::nullopt;
    }
    // A known table without indexes gives an empty list, which each counts as success; only an
    // unknown table gives nullopt and thereby a failure.
    return dbinx_identify_by_table(table);
}

// Runs op for every id, going on after a failure.
template <class Op>
bool each(const std::optional<std::vector<int>>& ids, Op op) {
    if (!ids) return false;
    bool ok = true;
    // op stands on the left so that it runs even when ok is already false; the other way round, &&
    // would skip all ids after the first failure.
    for (int id : *ids) ok = op(id) && ok;
    return ok;
}

bool check_one(int id, int* corrupted, int* missing) {
    std::int64_t n = 0;
    bool ok = dbinx_check_existence(id, &n);
    // A failed query, with a negative count, is added to the corrupted ones. A missing index
    // raises only its own counter and keeps the result true, so a caller has to look at missing as
    // well. The counters are added to, not reset: set them to 0 before the first call.
    if ((n > 1 || n < 0) && corrupted) ++*corrupted;
    if (n == 0 && missing) ++*missing;
    return ok;
}

bool repair_one(int id) {
    // A missing index is what is being repaired: only one that is there is
    // dropped first, so that a repair of every index reports no drop of the
    // indexes a database lacks. Index names come from the schema table only.
    std::string name(index_of(id).name);
    // The result of the drop is not used; whether the repair worked is decided by the create
    // alone.
    if (dbu_fetch_long_val("select count(*) from sysindices where idxname='" + name + "'") != 0)
        dbinx_drop(id);
    return dbinx_create(id);
}

std::vector<std::string> names_of(const std::optional<std::vector<int>>& ids) {
    // A name that was not recognised gives an empty list, just like a table without indexes; the
    // message on stderr is the only difference.
    std::vector<std::string> names;
    if (ids)
        for (int id : *ids) names.push_back(dbinx_name(id));
    return names;
}

}  // namespace

bool create_index(const char* name) {
    return each(ids_of_index(name), dbinx_create);
}
bool create_index_by_table(const char* table) {
    return each(ids_of_table(table), dbinx_create);
}
bool create_index_all() {
    return each(dbinx_identify_all(), dbinx_create);
}
// Splits the indexes into the three named here and the rest. One call with true and one with false
// create each index exactly once between them.
bool create_oracle_index_all(bool only_ids) {
    std::vector<int> ids;
    for (int id : dbinx_identify_all()) {
        std::string name = dbinx_name(id);
        bool is_id = name == "attrib_id" || name == "bsite_id" || name == "cv_id";
        if (is_id == only_ids) ids.push_back(id);
    }
    return each(ids, dbinx_create);
}
bool drop_index(const char* name) {
    return each(ids_of_index(name), dbinx_drop);
}
bool drop_index_by_table(const char* table) {
    return each(ids_of_table(table), dbinx_drop);
}
bool drop_index_all() {
    return each(dbinx_identify_all(), dbinx_drop);
}

bool check_index_existence(const char* name, int* corrupted, int* missing) {
    return each(ids_of_index(name), [&](int id) { return check_one(id, corrupted, missing); });
}
bool check_index_existence_by_table(const char* table, int* corrupted, int* missing) {
    return each(ids_of_table(table), [&](int id) { return check_one(id, corrupted, missing); });
}
bool check_index_existence_all(int* corrupted, int* missing) {
    // A null table selects every index, so this needs no loop of its own.
    return check_index_existence_by_table(nullptr, corrupted, missing);
}

bool repair_index(const char* name) {
    // printf must not get a null pointer for %s, so a null name prints as empty; the repair then
    // covers all indexes.
    if (dbu_get_verbose()) std::printf("\nRepairing index %s ...\n", name ? name : "");
    return each(ids_of_index(name), repair_one);
}
bool repair_index_by_table(const char* table) {
    if (dbu_get_verbose())
        std::printf("\nRepairing indexes for the %s table ...\n", table ? table : "");
    return each(ids_of_table(table), repair_one);
}
bool repair_index_all() {
    if (dbu_get_verbose()) std::printf("\nRepairing all indexes ...\n");
    return each(dbinx_identify_all(), repair_one);
}

std::string get_index(const char* name) {
    // Returns the name itself if the schema knows it. Unlike the commands above, null or an empty
    // name gives an empty text and not all indexes, and an unknown name prints no message.
    return name && dbinx_identify(name) > 0 ? std::string(name) : std::string();
}
std::vector<std::string> get_index_by_table(const char* table) {
    return names_of(ids_of_table(table));
}
std::vector<std::string> get_index_all() {
    return names_of(dbinx_identify_all());
}
