// The table steps of the schema upgrade: rebuilds, moves of attribute data
// into columns and tables of their own, and the clean-up of duplicates that
// older releases allowed. Large tables are worked through in bounded
// transactions with a progress dot each.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dba/dbschema.h"
#include "dbi/accattr.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/tablem.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"
#include "upgrades/update.h"

namespace {

// Text goes through "%s", so a percent sign in it is printed and not read as a format. The flush
// matters for the progress dots: they carry no newline, so a line-buffered output would hold them
// back until the step is over.
void info(const char* text) {
    message_print(MSG_OUT, "%s", text);
    std::fflush(stdout);
}

void dot() {
    info(".");
}

int table_id(DbTableId id) {
    return static_cast<int>(id);
}

// A tool transaction that must be the outermost one.
int start_outermost() {
    // Level 1 means that no caller already holds a transaction. The batch loops below depend on
    // this, because they commit and start again many times and each commit has to end a
    // transaction of its own.
    int level = dbu_start();
    KIV_ASSERT(level == 1);
    return level;
}

// Index names come from the schema table only, so pasting them is safe.
bool index_exists(std::string_view name) {
    return dbu_fetch_long_val("select count(*) from sysindices where idxname='" +
                              std::string(name) + "'") > 0;
}

// The indexes of a table that the database lacks, made now.
bool create_missing_indexes(std::string_view table, std::string_view skip = {}) {
    // Creation comes first in the && below, so one index that cannot be made does not keep the
    // others from being tried; the result is still false if any of them failed.
    bool ok = true;
    for (int id : dbinx_identify_by_table(table)) {
        std::string name = dbinx_name(id);
        if (name != skip && !index_exists(name)) ok = dbinx_create(id) && ok;
    }
    return ok;
}

}  // namespace

// Makes indexes that are wanted only while this object lives, and only for a partial run. The
// dropping text is kept as a pointer and printed by the destructor, so it must outlive the object;
// a string literal does.
UpdateTempIndexes::UpdateTempIndexes(bool partial, const std::vector<std::string>& indexes,
                                     const char* creating, const char* dropping) {
    // Returning here leaves dropping_ unset, which is what tells the destructor to print and drop
    // nothing.
    if (!partial) return;
    dropping_ = dropping;
    info(creating);
    for (const auto& name : indexes) {
        // An index that is already there is not entered in made_, so the destructor leaves it in
        // place.
        if (index_exists(name)) continue;
        int id = dbinx_identify(name);
        if (!dbinx_create(id)) {
            // The first failure ends the list: later names are not tried, ok_ records the failure,
            // and the indexes made so far stay in made_ for the destructor to drop.
            ok_ = false;
            return;
        }
        made_.push_back(id);
    }
}

// Runs on every way out of the owner's scope, early error returns included, so the indexes in
// made_ do not outlast the step that needed them.
UpdateTempIndexes::~UpdateTempIndexes() {
    if (!dropping_) return;
    info(dropping_);
    for (int id : made_) dbinx_drop(id);
}

namespace {

// Runs work on the id ranges [start, start + step) up to and including the
// highest id, each in a transaction of its own, with a dot for each; work
// says what failed.
bool in_id_ranges(std::int64_t max, int step,
                  const std::function<bool(std::int64_t start, std::int64_t end)>& work) {
    // With max 250 and step 100 the ranges are [0, 100), [100, 200) and [200, 300). A max of
    // exactly 200 also gives the third range, because the test is <=. A negative max runs no range
    // and still counts as success, and rows with negative ids are not reached.
    for (std::int64_t start = 0; start <= max; start += step) {
        int level = start_outermost();
        if (!work(start, start + step)) {
            // Only the current range is rolled back. Ranges before it are committed and stay done,
            // so work must be something that can stop halfway through the table.
            dbu_cancel(level);
            return false;
        }
        if (!dbu_commit(level)) return false;
        dot();
    }
    info(" Done\n");
    return true;
}

// Deletes a table's rows that match a condition in id ranges of step, up to
// and including the highest id.
bool delete_in_ranges(const char* label, std::string_view table, const std::string& where,
                      int step) {
    // The highest id is read once, before the first range. Rows added meanwhile are reached only
    // if their ids fall within the last range.
    std::int64_t max = dbu_fetch_long_val("select max ( id ) from " + std::string(table));
    // The condition is pasted in without parentheses and the id bounds are joined to it with
    // "and". A condition with an "or" at its top level would therefore escape the bounds for one
    // of its branches; pass it already bracketed.
    const std::string sql =
        "delete from " + std::string(table) + " where " + where + " and id >= ? and id < ?";
    return in_id_ranges(max, step, [&](std::int64_t start, std::int64_t end) {
        if (sqlrt_exec_static(sql, {start, end})) return true;
        // The error is reported here, before in_id_ranges rolls back, while the failed delete is
        // still the latest statement.
        dbu_sqlerr(label);
        return false;
    });
}

}  // namespace

// Runs one statement and prints both the SQL and the ISAM code when it fails. The label serves
// only the message, which is why many callers pass the statement itself.
bool kivdb_update_run(const char* label, const std::string& sql) {
    int status = 0, isam = 0;
    if (dbu_exec_rc(sql, &status, &isam)) return true;
    message_print(MSG_ERROR, "%s failed (%d)\n", label, status);
    message_print(MSG_ERROR, "ISAM (%d)\n", isam);
    return false;
}

// The condition 1 = 0 matches no row, so the count is of no interest: the answer is whether the
// statement runs at all. Nothing is printed, since a missing table is an expected outcome, but any
// other error also reads as "not there".
bool kivdb_update_has_table(std::string_view table) {
    int status = 0, isam = 0;
    return dbu_exec_rc("select count(*) from " + std::string(table) + " where 1 = 0", &status,
                       &isam);
}

// The same probe as for tables, with the column in the select list, so it is also false when the
// table itself is missing.
bool kivdb_update_has_column(std::string_view table, std::string_view column) {
    int status = 0, isam = 0;
    return dbu_exec_rc(
        "select " + std::string(column) + " from " + std::string(table) + " where 1 = 0", &status,
        &isam);
}

std::int64_t kivdb_update_count_rows(std::string_view table) {
    return dbu_fetch_long_val("select count(*) from " + std::string(table));
}

bool kivdb_update_next_sizes() {
    info("Updating tables' next size ...\n");
    static const char* const statements[] = {
        "alter table attrib modify next size 16384", "alter table bind modify next size 8192",
        "alter table bsite modify next size 2048",   "alter table compver modify next size 1024",
        "alter table element modify next size 512",  "alter table product modify next size 2048",
        "alter table relate modify next size 512",
    };
    // Stops at the first statement that fails. Setting the same next size twice does no harm, so
    // the whole list can be run again after a failure.
    for (const char* s : statements)
        if (!kivdb_update_run(s, s)) return false;
    return true;
}

namespace {

bool copy_bind() {
    // The columns are matched by the order of the two lists here, not by the order in the table:
    // newbind declares has_child before has_parent, while both lists name has_parent first. Change
    // the insert and the select together. wa_time has no source column and starts at 0.
    if (!sqlrt_prepare("put_bindings_qid",
                       "insert into newbind ( has_asm , has_bound_bs , has_parent , has_child , "
                       "create_time , sync_time , wa_time ) values ( ? , ? , ? , ? , ? , ? , 0 )",
                       SqlKind::Insert) ||
        !sqlrt_declare_static("bindcursor",
                              "select has_asm , has_bound_bs , has_parent , has_child , "
                              "create_time , sync_time from bind",
                              SQLRT_HOLD) ||
        !sqlrt_open("bindcursor")) {
        dbu_sqlerr("bindcursor");
        return false;
    }
    // The cursor was declared with hold, so it survives the commits inside the loop; without that
    // the first commit would close it and end the copy after 10000 rows.
    int level = start_outermost();
    // Optionals carry a null column through to the insert as a null instead of turning it into 0.
    std::optional<std::int32_t> v[6];
    long rows = 0;
    while (sqlrt_fetch("bindcursor", {SqlOut(v[0]), SqlOut(v[1]), SqlOut(v[2]), SqlOut(v[3]),
                                      SqlOut(v[4]), SqlOut(v[5])})) {
        if (!sqlrt_execute("put_bindings_qid", {v[0], v[1], v[2], v[3], v[4], v[5]})) {
            dbu_sqlerr("put_bindings_c");
            dbu_cancel(level);
            sqlrt_close("bindcursor");
            return false;
        }
        // With 25000 rows, commits fall after rows 10000 and 20000, and the last 5000 are
        // committed after the loop. Small transactions keep the locks and the log space of a large
        // table bounded.
        if (++rows % 10000 == 0) {
            if (!dbu_commit(level)) return false;
            dot();
            message_print(MSG_DEBUG, "%ld rows have been copied from bind to newbind so far.\n",
                          rows);
            level = start_outermost();
        }
    }
    info("\n");
    sqlrt_close("bindcursor");
    if (!dbu_commit(level)) return false;
    message_print(MSG_DEBUG, "Total of %ld records created in table newbind.\n", rows);
    // The loop ends at the first fetch that returns false, whatever the reason, so its end alone
    // does not prove a full copy. Comparing the row counts does, and the caller drops the old
    // table only when they agree.
    std::int64_t a = kivdb_update_count_rows("bind"), b = kivdb_update_count_rows("newbind");
    message_print(MSG_DEBUG, "There are %lld records in bind and %lld records in newbind.\n",
                  static_cast<long long>(a), static_cast<long long>(b));
    if (a != b) {
        message_print(MSG_ERROR,
                      "Total records of bind %lld does not match total records of newbind %lld.\n",
                      static_cast<long long>(a), static_cast<long long>(b));
        return false;
    }
    return true;
}

}  // namespace

// Builds the replacement next to the old table and swaps it in by drop and rename. Until the copy
// is complete and counted, bind is untouched and a failure costs only newbind.
bool kivdb_update_new_bind() {
    info("Altering bind table...\n");
    message_print(MSG_DEBUG, "Creating a new bind table...\n");
    if (!kivdb_update_run("create table newbind",
                          "create table newbind ( has_asm integer , has_bound_bs integer , "
                          "has_child integer , has_parent integer , create_time integer , "
                          "sync_time integer , wa_time integer ) extent size 1024 next size 8192 "
                          "lock mode row"))
        return false;
    if (!copy_bind()) {
        message_print(MSG_ERROR, "Failed on altering bind table...\n");
        info("Dropping the new bind table for clean up...\n");
        // Rolling back is not enough to undo a failed copy, since full batches are already
        // committed; dropping newbind removes them.
        kivdb_update_run("drop table newbind", "drop table newbind");
        return false;
    }
    message_print(MSG_DEBUG, "Dropping bind table...\n");
    // Once this succeeds the rows exist only in newbind, until the rename below gives them their
    // old name. That is why the failure branches from here on do not drop newbind.
    if (!drop_table("bind")) {
        message_print(MSG_ERROR, "Unable to drop table bind.\n");
        return false;
    }
    message_print(MSG_DEBUG, "Renaming table newbind to bind...\n");
    if (!dbtbl_rename("newbind", "bind")) {
        message_print(MSG_ERROR, "Unable to rename table newbind to bind.\n");
        return false;
    }
    message_print(MSG_DEBUG, "Creating three indices in the bind table...\n");
    dbu_set_verbose(true);
    // From here on the data is in place, so a missing index is reported but does not fail the
    // step; the function still returns true.
    if (!create_index_by_table("bind"))
        message_print(MSG_ERROR, "Unable to create indices for table bind.\n");
    dbu_set_verbose(false);
    info("Dropping index cv_name in the compver table...\n");
    if (!drop_index("cv_name"))
        message_print(MSG_ERROR, "Unable to drop index cv_name in the compver table.\n");
    info("Creating index cv_name in the compver table...\n");
    if (!create_index("cv_name"))
        message_print(MSG_ERROR, "Unable to create index cv_name in the compver table.\n");
    return true;
}

bool kivdb_update_drop_old_tables() {
    info("Dropping element table...\n");
    if (!kivdb_update_run("drop table element", "drop table element")) return false;
    info("Dropping product table...\n");
    if (!kivdb_update_run("drop table product", "drop table product")) return false;
    info("Dropping index floatval in the attrib table...\n");
    return kivdb_update_run("drop index attrib_floatval", "drop index attrib_floatval");
}

// Opens its transaction with a plain dbu_start, without the outermost check. It returns nothing:
// success and failure are told only on stderr, so a caller on an error path keeps its own result.
void kivdb_update_drop_table(std::string_view table) {
    info(("Dropping the " + std::string(table) + " table for clean up...\n").c_str());
    int level = dbu_start();
    if (dbu_exec("drop table " + std::string(table) + ";")) {
        dbu_commit(level);
        std::fprintf(stderr, "'%s' table deleted.\n", std::string(table).c_str());
    } else {
        dbu_cancel(level);
        std::fprintf(stderr, "Error: Can not drop '%s' table.\n", std::string(table).c_str());
    }
}

// Rebuilds a table in the layout of its schema id: create "new" plus the name, copy the rows by
// the map, drop the old table, rename. For compver the working table is newcompver. skip_index
// names an index that a later step has to make.
bool kivdb_update_alter_table(int id, const std::vector<std::string>& map,
                              std::string_view skip_index) {
    std::string name(dbtbl_name(id));
    std::string fresh = "new" + name;
    info(("Altering " + name + " table...\n").c_str());
    dbu_set_verbose(true);
    bool ok = dbtbl_create(id, fresh);
    // Only a failed copy drops the new table here; the old one has not been touched yet, so its
    // rows are all still there.
    if (ok && !dbtbl_copy_rows(name, fresh, map)) {
        kivdb_update_drop_table(fresh);
        ok = false;
    }
    // The && chain fixes the order: the old table goes only after a good copy, and indexes come
    // last, because the old ones keep their names taken until their table is dropped. A false
    // result can therefore also mean that the table was swapped but an index could not be made.
    ok = ok && drop_table(name) && dbtbl_rename(fresh, name) &&
         create_missing_indexes(name, skip_index);
    dbu_set_verbose(false);
    return ok;
}

bool kivdb_update_relate(bool partial) {
    if (partial) return true;
    // The unique index waits until the duplicates are gone (the relate
    // duplicates step makes it).
    return kivdb_update_alter_table(table_id(DbTableId::Relate),
                                    {"name", "from_cv", "to_cv", "create_time=0"},
                                    "relate_from_to_name");
}

namespace {

// The compver columns every old table has, and the two that a table of an
// earlier, unfinished run may already hold.
std::vector<std::string> compver_map(bool with_product_columns) {
    std::vector<std::string> map = {"id",         "status",    "create_time",   "modify_time",
                                    "owner",      "is_asm",    "is_model",      "subsystem",
                                    "cvtype",     "name",      "version",       "ui_info",
                                    "has_cvtype", "has_model", "has_super_type"};
    // The columns are probed one by one because a copy that names a column the old table lacks
    // would fail. A table with neither gives 15 names, one with both gives 17.
    if (with_product_columns)
        for (const char* c : {"is_product", "release"})
            if (kivdb_update_has_column("compver", c)) map.push_back(c);
    return map;
}

// Walks "select is_attr_of, <value> from attrib where name = ..." and runs
// the update for each row, committing every 100 rows.
bool per_attribute(const char* cursor, const char* query, const char* stmt,
                   const std::string& update, bool text) {
    if (!sqlrt_declare_static(cursor, query, SQLRT_HOLD) || !sqlrt_open(cursor) ||
        !sqlrt_prepare(stmt, update, SqlKind::Update)) {
        dbu_sqlerr(cursor);
        return false;
    }
    // Needs a hold cursor, because the loop commits while reading. For 250 rows there are commits
    // after 100 and 200, and the last 50 go in with the commit after the loop.
    int level = start_outermost();
    std::int32_t cv = 0, iv = 0;
    std::string sv;
    short ind = 0;
    long rows = 0;
    while (text ? sqlrt_fetch(cursor, {SqlOut(cv), SqlOut(sv, &ind)})
                : sqlrt_fetch(cursor, {SqlOut(cv), SqlOut(iv, &ind)})) {
        // A negative indicator marks a null value. Text then becomes an empty string, so that the
        // lookup by name can still match a row, as an equality test with null never does; an
        // integer stays null.
        bool ok = text ? sqlrt_execute(stmt, {ind < 0 ? std::string() : sv, cv})
                       : sqlrt_execute(stmt, {ind < 0 ? SqlIn(SQL_NULL) : SqlIn(iv), cv});
        if (!ok) {
            dbu_sqlerr(stmt);
            dbu_cancel(level);
            sqlrt_close(cursor);
            return false;
        }
        if (++rows % 100 == 0) {
            if (!dbu_commit(level)) return false;
            dot();
            level = start_outermost();
        }
    }
    sqlrt_close(cursor);
    if (!dbu_commit(level)) return false;
    info(" Done\n");
    return true;
}

}  // namespace

// Moves two attributes into compver columns, release by way of a table of names. The attributes
// are deleted only after both copies are committed, so until then a rerun can start from them
// again. A partial run skips the rebuild, the creation of release and its indexes.
bool kivdb_update_compver(bool partial) {
    // A table left by an earlier run that failed later keeps its is_product
    // and release values: their attributes may be gone already.
    if (!partial && (!kivdb_update_alter_table(table_id(DbTableId::Compver), compver_map(true)) ||
                     !dbu_update_statistics(0)))
        return false;
    info("Copying 'is_product' attribute to compver table...\n");
    if (!per_attribute("at_p_cursor",
                       "select is_attr_of , intval from attrib where name = 'is_product' for read "
                       "only",
                       "at_p_update", "update compver set is_product = ? where id = ?", false))
        return false;

    info("Copying 'release' attribute to release table...\n");
    int level = start_outermost();
    // Nulls are replaced first because the statements below compare names with =, which is never
    // true for null: such rows would neither be recognised as present nor find their release id.
    bool ok = dbu_exec("update attrib set strval = '' where name = 'release' and strval is null") &&
              dbu_commit(level);
    if (!ok) return false;
    // Remembers whether this run made the release table, so that cleanup does not drop one that
    // was there before.
    bool created = false;
    if (!partial && !kivdb_update_has_table("release")) {
        if (!dbtbl_create_by_id(table_id(DbTableId::Release))) return false;
        created = true;
    }
    auto cleanup = [&] {
        if (created) kivdb_update_drop_table("release");
        return false;
    };
    level = start_outermost();
    // Adds each name once and only if it is new, which lets a rerun go on with a release table
    // already filled. With attributes 1.0, 1.0 and 2.0 and a row for 1.0 present, only 2.0 is
    // inserted.
    ok = dbu_exec(
             "insert into release ( name ) select distinct strval from attrib where "
             "attrib . name = 'release' and not exists ( select 1 from release r where "
             "r . name = attrib . strval )") &&
         dbu_exec("update release set name = '' where name is null") && dbu_commit(level);
    if (!ok) {
        dbu_cancel(level);
        return cleanup();
    }
    info("Updating compver table 'release' value...\n");
    // The subselect turns a name into its release id and must give at most one row, so names in
    // release have to be unique at this point; the insert above adds no second row for a name.
    if (!per_attribute("at_r_cursor",
                       "select is_attr_of , strval from attrib where name = 'release' for read "
                       "only",
                       "at_r_update",
                       "update compver set release = ( select release . id from release where "
                       "release . name = ? ) where id = ?",
                       true))
        return cleanup();
    info("Removing 'release' attribute from attrib table...\n");
    // From this delete on, a failure returns false without cleanup: some attributes may be gone
    // already, and the release table is then the only place that holds their names.
    if (!delete_in_ranges("delete release attributes", "attrib", "attrib . name = 'release'", 100))
        return false;
    info("Removing 'is_product' attribute from attrib table...\n");
    if (!delete_in_ranges("delete is_product attributes", "attrib", "attrib . name = 'is_product'",
                          100))
        return false;
    return partial || (create_missing_indexes("release") && dbu_update_statistics(0));
}

// A failed drop or create is only reported, with advice to make the index by hand, and the result
// is true on every path, so this step cannot stop the upgrade.
bool kivdb_update_cvtype_index() {
    info("Dropping index cv_has_cvtype in the compver table...\n");
    int status = 0, isam = 0;
    if (!dbu_exec_rc("drop index cv_has_cvtype", &status, &isam)) {
        message_print(MSG_ERROR, "Unable to drop index cv_has_cvtye in the compver table (%d)\n",
                      status);
        message_print(MSG_ERROR, "ISAM (%d)\n", isam);
    }
    info("Creating index cv_cvtype in the compver table...\n");
    if (!index_exists("cv_cvtype") && !create_index("cv_cvtype")) {
        message_print(MSG_ERROR, "Unable to create index cv_cvtype in the compver table.\n");
        info("Please create the index cv_cvtype in the compver table after the upgrade.\n");
    }
    return true;
}

// Merges releases of the same name into one row. No order is asked for, so the row fetched first
// is the one that stays. If ids 4, 9 and 12 share a name and 4 comes first, compver rows pointing
// at 9 or 12 are set to 4 and then rows 9 and 12 are deleted.
bool kivdb_update_check_release() {
    info("Checking release table...");
    if (!sqlrt_declare_static("duplicate_release_c",
                              "select name, count(*) from release group by name having count(*)>1",
                              SQLRT_HOLD) ||
        !sqlrt_open("duplicate_release_c")) {
        dbu_sqlerr("duplicate_release_q");
        return false;
    }
    std::string name;
    std::int32_t n = 0;
    bool ok = true;
    while (ok && sqlrt_fetch("duplicate_release_c", {SqlOut(name), SqlOut(n)})) {
        message_print(MSG_OUT, "There are %d records in release have the same name (%s)... ", n,
                      name.c_str());
        ok = sqlrt_declare_static("release_id_c", "select id from release where name = ?") &&
             sqlrt_open("release_id_c", {name});
        std::int32_t keep = 0, other = 0;
        ok = ok && sqlrt_fetch("release_id_c", {SqlOut(keep)});
        // References are moved before the row is deleted, so no compver row is left pointing at a
        // release that is gone.
        while (ok && sqlrt_fetch("release_id_c", {SqlOut(other)}))
            ok = sqlrt_exec_static("update compver set release = ? where release = ?",
                                   {keep, other}) &&
                 sqlrt_exec_static("delete from release where id = ?", {other});
        sqlrt_close("release_id_c");
        if (ok) info("Fixed\n");
    }
    sqlrt_close("duplicate_release_c");
    if (!ok) dbu_sqlerr("release_id_q");
    info(" Done\n");
    return ok;
}

bool kivdb_update_compver_104(bool partial) {
    if (!partial) {
        std::vector<std::string> map = compver_map(false);
        // Both positions count from the start of the map, and the second allows for the first
        // insertion. The result runs version, is_product, ui_info, release, has_cvtype; a change
        // to compver_map shifts these places.
        map.insert(map.begin() + 11, "is_product");
        map.insert(map.begin() + 13, "release");
        if (!kivdb_update_alter_table(table_id(DbTableId::Compver), map)) return false;
        if (!kivdb_update_has_table("acckeys") && !dbtbl_create_by_id(table_id(DbTableId::Acckeys)))
            return false;
    }
    dbu_update_statistics(0);
    kivdb_update_check_release();
    static const char* const names[] = {"member_status", "created_in",        "local_to",
                                        "modifiable_in", "platform",          "completed_in",
                                        "crstatus",      "automatic_task_key"};
    // The position in the list is the number passed along with each name, from 0 for member_status
    // to 7 for automatic_task_key. Reordering the list changes those numbers, and a new entry
    // needs the bound of 8 raised.
    for (int i = 0; i < 8; ++i) {
        if (!dbu_build_acc_key(names[i], i)) {
            if (!partial) dbtbl_drop_by_id(table_id(DbTableId::Acckeys));
            return false;
        }
    }
    if (partial) return true;
    info("Dropping index release_from_name in the release table...\n");
    // The existence test lets a run go on when an earlier one dropped the index but did not get as
    // far as making it again.
    if (index_exists("release_from_name") && !drop_index("release_from_name")) {
        message_print(MSG_ERROR, "Unable to drop index release_from_name in the release table.\n");
        return false;
    }
    info("Creating index release_from_name in the release table...\n");
    if (!create_index("release_from_name")) {
        message_print(MSG_ERROR,
                      "Unable to create index release_from_name in the release table.\n");
        return false;
    }
    return create_missing_indexes("acckeys") && dbu_update_statistics(0);
}

// Copies the rows only; the source table stays until kivdb_update_drop_task_keys removes it, which
// must therefore run after this has succeeded.
bool kivdb_update_move_task_keys() {
    info("Copying attribute from automatic_task_key table to attrib...\n");
    // An empty table is settled here because max(id) over no rows is null. Past this point a
    // negative maximum can be treated as a failed query.
    if (kivdb_update_count_rows("automatic_task_key") == 0) {
        info("No records in table automatic_task_key to move.\n");
        return true;
    }
    std::int64_t max = dbu_fetch_long_val("select max ( id ) from automatic_task_key");
    if (max < 0) {
        message_print(MSG_ERROR, "get maximum id from automatic_task_key failed\n");
        return false;
    }
    return in_id_ranges(max, 1000, [](std::int64_t start, std::int64_t end) {
        char sql[512];
        // The id is left out of both column lists, so the old ids are not carried over into
        // attrib. The fixed text is under 300 characters and each bound adds at most 20, so 512 is
        // enough.
        std::snprintf(sql, sizeof sql,
                      "insert into attrib (name, modify_time, textval, strval, intval, floatval, "
                      "is_attr_of, has_attype) select name, modify_time, textval, strval, intval, "
                      "floatval, is_attr_of, has_attype from automatic_task_key where id >= %lld "
                      "and id < %lld",
                      static_cast<long long>(start), static_cast<long long>(end));
        return kivdb_update_run("insert records", sql);
    });
}

bool kivdb_update_drop_task_keys() {
    if (!kivdb_update_run("drop table automatic_task_key", "drop table automatic_task_key"))
        return false;
    info("Successfully drop table automatic_task_key.\n");
    return true;
}

bool kivdb_update_cv_owner_index() {
    info("Dropping index cv_owner in the compver table...\n");
    // Dropping only what exists keeps a rerun working after a run that stopped between drop and
    // create. Unlike the cv_cvtype step, a failure here is returned to the caller.
    if (index_exists("cv_owner") && !drop_index("cv_owner")) {
        message_print(MSG_ERROR, "Unable to drop index cv_owner in the compver table.\n");
        return false;
    }
    info("Creating index cv_owner in the compver table...\n");
    if (!create_index("cv_owner")) {
        message_print(MSG_ERROR, "Unable to create index cv_owner in the compver table.\n");
        return false;
    }
    return true;
}

// Reduces rows with the same from_cv, to_cv and name to one that keeps the latest create_time.
// Copies with times 100, 300 and 200 become a single row with 300.
bool kivdb_update_fix_relate() {
    info("Checking relate table...");
    // The temporary index covers exactly the columns that the grouping and the lookups for each
    // duplicate use, so neither has to scan the whole table every time.
    if (!kivdb_update_run("create index tmp_relate",
                          "create index tmp_relate on relate (from_cv, to_cv, name)"))
        return false;
    bool ok = sqlrt_declare_static("duplicate_relate_c",
                                   "select from_cv, to_cv, name, count(*) from relate group by "
                                   "from_cv, to_cv, name having count(*)>1",
                                   SQLRT_HOLD) &&
              sqlrt_open("duplicate_relate_c");
    std::int32_t from = 0, to = 0, n = 0;
    std::string name;
    while (ok &&
           sqlrt_fetch("duplicate_relate_c", {SqlOut(from), SqlOut(to), SqlOut(name), SqlOut(n)})) {
        message_print(MSG_OUT,
                      "There are %d records in relate have the same from_cv (%d) to_cv (%d) name "
                      "(%s)... ",
                      n, from, to, name.c_str());
        std::int32_t latest = 0, t = 0;
        ok = sqlrt_declare_static(
                 "relate_time_c",
                 "select create_time from relate where from_cv = ? and to_cv = ? and name = ?") &&
             sqlrt_open("relate_time_c", {from, to, name});
        while (ok && sqlrt_fetch("relate_time_c", {SqlOut(t)}))
            if (t > latest) latest = t;
        sqlrt_close("relate_time_c");
        // All copies are deleted and one is written back, because the condition on the three
        // columns cannot tell one copy from another. The delete must come first, or it would take
        // the new row as well.
        ok = ok &&
             sqlrt_exec_static("delete from relate where from_cv = ? and to_cv = ? and name = ?",
                               {from, to, name}) &&
             sqlrt_exec_static(
                 "insert into relate ( from_cv , to_cv , name , create_time ) values "
                 "( ? , ? , ? , ? )",
                 {from, to, name, latest});
        if (ok) info("Fixed\n");
    }
    if (!ok) dbu_sqlerr("duplicate_relate_q");
    sqlrt_close("duplicate_relate_c");
    int status = 0, isam = 0;
    // Reached after a failure too, since a leftover tmp_relate would make the create at the top
    // fail on the next run. The outcome of the drop is not part of the result.
    dbu_exec_rc("drop index tmp_relate", &status, &isam);
    info(" Done\n");
    return ok;
}

// Belongs after kivdb_update_fix_relate: a unique index cannot be built while duplicates remain in
// the table.
bool kivdb_update_relate_index() {
    info("Creating index relate_from_to_name in the relate table...\n");
    // A rerun, or a rebuild that made it already, needs no second one.
    if (index_exists("relate_from_to_name")) return true;
    if (!create_index("relate_from_to_name")) {
        message_print(MSG_ERROR,
                      "Unable to create index relate_from_to_name in the relate table.\n");
        return false;
    }
    return true;
}
