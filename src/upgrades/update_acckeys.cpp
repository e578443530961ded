// The acceleration-key steps of the schema upgrade: keys of the built-in
// attributes at their fixed numbers, the repair of key values and string
// values that old column widths cut, and the widening of the tables.
#include <cstdio>
#include <string>

#include "dba/dbschema.h"
#include "dbi/accattr.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/tablem.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval.h"
#include "upgrades/update.h"

namespace {

// The flush makes the progress dots, which end in no newline, show up while a long loop is still
// running.
void info(const char* text) {
    message_print(MSG_OUT, "%s", text);
    std::fflush(stdout);
}

bool build(const char* name, int n) {
    return dbu_build_acc_key(name, n);
}

// Runs one update in its own outermost tool transaction.
bool update_in_transaction(const char* label, const std::string& sql, const SqlInputs& in) {
    // Level 1 means that no caller holds a transaction open, so the commit below ends this update
    // for good, row by row. The cursors of the loops that call this are declared with SQLRT_HOLD
    // to outlive that commit.
    int level = dbu_start();
    KIV_ASSERT(level == 1);
    if (!sqlrt_exec_static(sql, in)) {
        // Reported before the cancel, so that the message concerns the failed update and not the
        // rollback.
        dbu_sqlerr(label);
        dbu_cancel(level);
        return false;
    }
    return dbu_commit(level);
}

}  // namespace

// The number picks the compver column, acc_key_5 and acc_key_6 here, as kivdb_update_find_acc_key
// reads it. When the first build fails the second is not tried.
bool kivdb_update_acc_keys_105() {
    return build("completed_in", 5) && build("crstatus", 6);
}

bool kivdb_update_acc_key_106() {
    return build("automatic_task_key", 7);
}

bool kivdb_update_case_preserved_name() {
    return build("case_preserved_name", 8);
}

// The position of a name in the built-in list is its key number. Once all defaults are set, the
// values that a 64 character column may have cut are repaired.
bool kivdb_update_verify_acc_keys() {
    const auto& names = dbu_builtin_acc_attrs();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        if (!dbu_set_default_acc_key(i, names[static_cast<size_t>(i)])) {
            message_print(MSG_ERROR, "Can not set default acc keys %s at %d.\n",
                          names[static_cast<size_t>(i)].c_str(), i);
            return false;
        }
    }
    info("Verify acc key entries ...\n");
    return kivdb_update_fix_acc_keys(64);
}

// Reads the attribute's stored text, parses it into a DVAL and takes the string out of it. With
// size 73, a string of 72 characters comes back whole with 0, while one of 100 characters comes
// back as its first 72 with 101.
int kivdb_update_get_textval(int cvid, std::string_view name, std::size_t size,
                             std::string* value) {
    MTXID mtx = kivdb_update_mtx();
    if (mtx == MTXID_BAD) {
        message_print(MSG_ERROR, "mtx open failed.\n");
        return -1;
    }
    int result = -1;
    // Tells a null textval, which leaves this empty, from a row that was not found, which fails
    // the select.
    std::optional<std::string> text;
    if (!sqlrt_select_into("select textval from attrib where name = ? and is_attr_of = ? for read "
                           "only",
                           {name, cvid}, {SqlOut(text)})) {
        message_print(MSG_ERROR, "record not found.\n");
    } else if (!text) {
        message_print(MSG_ERROR, "fail to retrieve textval.\n");
    } else {
        message_print(MSG_DEBUG, "length of text_blob=%d text_blob=(%s)\n",
                      static_cast<int>(text->size()), text->c_str());
        DVAL cell{};
        if (!dutl_asc2dval(mtx, *text, &cell)) {
            message_print(MSG_ERROR, "dutl_asc2dval failed\n");
        } else if (dval_get_gnrcbt(&cell) != BT_STRING) {
            message_print(MSG_ERROR, "Illegal textval type (%d).\n", dval_get_gnrcbt(&cell));
        } else if (const char* s = dstr_getstr(&cell); !s) {
            message_print(MSG_ERROR, "dstr_getstr failed\n");
        } else {
            // A copy is taken because the string of the cell may lie in mtx, which is cleared
            // before the return.
            std::string full(s);
            message_print(MSG_DEBUG, "(%s)\n", full.c_str());
            if (full.size() < size) {
                *value = full;
                result = 0;
            } else {
                *value = full.substr(0, size - 1);
                // Counts one more than the characters, so callers subtract 1 to print the real
                // length. It also keeps a cut result apart from 0.
                result = static_cast<int>(full.size()) + 1;
            }
        }
    }
    // All paths after the open come through here, so a loop over many rows does not pile up
    // memory. The context is shared by the module: keep nothing in it across a call of this
    // method.
    mtx_clear(mtx);
    return result;
}

// Gives the id of one object that uses the key, 0 when none does and -1 after an SQL error. One
// object is enough, since the objects that share a key share its value.
int kivdb_update_find_acc_key(int number, int key) {
    std::int32_t id = 0;
    char sql[96];
    // The number is part of a column name, which cannot be a bound parameter, so the text is put
    // together here. Number 5 and key 1234 give "where acc_key_5 = 1234". Two integers of eleven
    // characters make 62 characters, within the buffer.
    std::snprintf(sql, sizeof sql, "select id from compver where acc_key_%d = %d", number, key);
    if (!sqlrt_declare_static("cv_acc_key_c", sql) || !sqlrt_open("cv_acc_key_c")) {
        dbu_sqlerr("cv_acc_key");
        return -1;
    }
    bool found = sqlrt_fetch("cv_acc_key_c", {SqlOut(id)});
    // The cursor name is fixed, so it is closed before the return to let the next call declare it
    // again.
    sqlrt_close("cv_acc_key_c");
    return found ? id : 0;
}

// A value exactly as long as the old column width may have been cut, and a shorter one was not.
// The candidates are read again from the attribute of an object that uses the key. A value that
// really has that length is written back unchanged and still counted as fixed.
bool kivdb_update_fix_acc_keys(int width) {
    if (!sqlrt_declare_static("acckeyscursor",
                              "select acc_key , attr_name , attr_value from acckeys", SQLRT_HOLD) ||
        !sqlrt_open("acckeyscursor")) {
        dbu_sqlerr("acckeyscursor");
        return false;
    }
    std::int32_t key = 0;
    std::string name, value;
    short ind = 0;
    long rows = 0, fixed = 0;
    bool ok = true;
    while (ok && sqlrt_fetch("acckeyscursor", {SqlOut(key), SqlOut(name), SqlOut(value, &ind)})) {
        if (++rows % 1000 == 0) info(".");
        // A negative indicator means a null value, which has nothing to repair.
        if (ind < 0 || static_cast<int>(value.size()) != width) continue;
        int number = dbu_get_acc_key_number(name);
        // Without a key number there is no acc_key column in which to look for an object.
        if (number < 0) continue;
        message_print(MSG_DEBUG, "Checking for attribute (%s) with value '%s'.\n", name.c_str(),
                      value.c_str());
        int cv = kivdb_update_find_acc_key(number, key);
        // No object refers to this key, so there is no attribute from which the full text could be
        // read.
        if (cv == 0) {
            message_print(MSG_DEBUG, "    Skip unused key (%s): %s.\n", name.c_str(),
                          value.c_str());
            continue;
        }
        if (cv < 0) {
            message_print(MSG_ERROR, "error on getting associated cvid.\n");
            ok = false;
            break;
        }
        std::string full;
        // 701 leaves room for 700 characters, the limit named in the warning below. Longer text is
        // cut to 700 and still stored.
        int got = kivdb_update_get_textval(cv, name, 701, &full);
        if (got < 0) {
            message_print(MSG_ERROR, "fail to retrieve textval for cv = %d, attr = %s.\n", cv,
                          name.c_str());
            ok = false;
            break;
        }
        if (got > 0) {
            message_print(MSG_WARNING, "cv (%d) '%s' attribute is longer than %d bytes.", cv,
                          name.c_str(), 700);
            message_print(MSG_WARNING,
                          "The value is truncated in the acc_key table and query for this value "
                          "may fail.\n");
        }
        message_print(MSG_DEBUG, "Fix truncated acc key attribute (%s) with the value: '%s'.\n",
                      name.c_str(), full.c_str());
        // A failure ends the loop through its condition, so the cursor is still closed below. Rows
        // repaired earlier stay committed, and a new run passes over them unless their length
        // still equals the width.
        ok = update_in_transaction("update acckeys failed.",
                                   "update acckeys set attr_value = ? where acc_key = ?",
                                   {full, key});
        if (ok) ++fixed;
    }
    sqlrt_close("acckeyscursor");
    if (!ok) return false;
    if (fixed)
        message_print(MSG_OUT, " Fixed %ld truncated values.\n", fixed);
    else
        info(" Done.\n");
    return true;
}

bool kivdb_update_build_acc_keys() {
    // Taken before any build, so that the comparison below shows whether this run moved the end of
    // the default keys.
    int before = dbu_get_max_default_acckeys();
    const auto& names = dbu_builtin_acc_attrs();
    bool built = false;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        // A name that already has its number is left alone, so a repeated run builds just what is
        // missing.
        if (dbu_get_acc_key_number(name) == i) continue;
        message_print(MSG_OUT, "Building acc keys for attribute %s.\n", name.c_str());
        if (!dbu_build_acc_key(name, i)) {
            message_print(MSG_ERROR, "Failed to create acc key for %s.\n", name.c_str());
            return false;
        }
        built = true;
    }
    if (built && !dbu_reset_default_acc_keys()) {
        message_print(MSG_ERROR, "Failed to update default acc keys.\n");
        return false;
    }
    int after = dbu_get_max_default_acckeys();
    if (after != before) {
        // The keys behind the defaults are built again when the last default number has changed.
        // If it is now 8, this starts at 9 and runs to the highest key in use.
        for (int n = after + 1; n <= dbu_get_max_acckeys(); ++n) {
            const std::string name = dbu_get_acc_key_name(n);
            if (!dbu_build_acc_key(name, n)) {
                message_print(MSG_ERROR, "Failed to create acc key for %s.\n", name.c_str());
                return false;
            }
        }
    }
    return true;
}

// Refills strval values of exactly 64 characters, the length at which the old column cut them. A
// text of 80 characters is found as 64, comes back with 81 and is stored as its first 72.
bool kivdb_update_expand_strval() {
    info("Expand the content of strval in the attrib table...\n");
    if (!sqlrt_declare_static("attribcursor", "select name , is_attr_of , strval from attrib",
                              SQLRT_HOLD) ||
        !sqlrt_open("attribcursor")) {
        dbu_sqlerr("attribcursor");
        return false;
    }
    std::string name, value;
    std::int32_t cv = 0;
    short ind = 0;
    long rows = 0, expanded = 0;
    bool ok = true;
    while (ok && sqlrt_fetch("attribcursor", {SqlOut(name), SqlOut(cv), SqlOut(value, &ind)})) {
        if (++rows % 1000 == 0) info(".");
        if (ind < 0 || value.size() != 64) continue;
        std::string full;
        // 73 is the new limit of 72 characters plus one.
        int got = kivdb_update_get_textval(cv, name, 73, &full);
        if (got < 0) {
            message_print(MSG_ERROR, "fail to retrieve textval for is_attr_of = %d, name = %s.\n",
                          cv, name.c_str());
            ok = false;
            break;
        }
        if (got > 0)
            message_print(MSG_DEBUG, "is_attr_of (%d) '%s' is %d bytes. %d", cv, name.c_str(),
                          got - 1, 72);
        message_print(MSG_DEBUG, "Expand attribute (%s) with the value: '%s'.\n", name.c_str(),
                      full.c_str());
        // The object and the attribute name together pick the row, because attrib rows are looked
        // up by both.
        ok = update_in_transaction("update attrib failed.",
                                   "update attrib set strval = ? where is_attr_of = ? and name = ?",
                                   {full, cv, name});
        if (ok) ++expanded;
    }
    sqlrt_close("attribcursor");
    if (!ok) return false;
    if (expanded)
        message_print(MSG_OUT, " Expand %ld strval values.\n", expanded);
    else
        info(" Done.\n");
    return true;
}

// In partial mode the caller has rebuilt the tables already, so only the refill of strval is left
// to do.
bool kivdb_update_expand_tables(bool partial) {
    if (!partial) {
        info(
            "Increase the limit of name, version and add 10 more acc_key in the compver "
            "table...\n");
        std::vector<std::string> map = {
            "id",       "status",    "create_time", "modify_time", "owner",         "is_asm",
            "is_model", "subsystem", "cvtype",      "name",        "version",       "is_product",
            "ui_info",  "release",   "has_cvtype",  "has_model",   "has_super_type"};
        // Older tables have fewer key columns, and the map may name only columns that exist. A
        // table with acc_key_0 to acc_key_4 adds those five names.
        for (int i = 0; i < 10; ++i)
            if (kivdb_update_has_column("compver", "acc_key_" + std::to_string(i)))
                map.push_back("acc_key_" + std::to_string(i));
        if (!kivdb_update_alter_table(static_cast<int>(DbTableId::Compver), map)) return false;
        info("Increase the limit of strval in the attrib table...\n");
        if (!repair_table("attrib")) return false;
    }
    // The strval values are whole again before any acc key is built from
    // them.
    if (!kivdb_update_expand_strval()) return false;
    // The table is tested first because an old database may not have one to widen.
    if (!partial && kivdb_update_has_table("acckeys")) {
        info("Increase the limit of attr_value in acckeys table...\n");
        if (!repair_table("acckeys")) return false;
    }
    return true;
}
