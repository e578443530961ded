// Accelerated keys of versions.
#include "dbi/acckey.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbi/accattr.h"
#include "dbi/dbad.h"
#include "dbi/dbs.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"

namespace {

constexpr int kMaxAttempts = 100;

bool debug_on() {
    return std::getenv("KIV_DEBUG") != nullptr;
}

bool ready(std::string_view stmt, std::string_view text) {
    return sqlrt_lookup(stmt, SQL_STATEMENT_EXECUTED) || sqlrt_prepare(stmt, text);
}

// Runs a key look-up cursor: the key, 0 for none, -1 after a report.
std::int32_t lookup(const char* stmt, const char* cursor, const char* text, const SqlInputs& in) {
    if (!sqlrt_lookup(cursor, SQL_CURSOR_DECLARED)) {
        if (!sqlrt_prepare(stmt, text)) {
            dbad_fatalerr("prepare " + std::string(stmt));
            return -1;
        }
        if (!sqlrt_declare(cursor, stmt)) {
            dbad_fatalerr("declare " + std::string(cursor));
            return -1;
        }
    }
    if (!sqlrt_open(cursor, in)) {
        dbad_fatalerr("open " + std::string(cursor));
        return -1;
    }
    std::optional<std::int32_t> key;
    bool got = sqlrt_fetch(cursor, {SqlOut(key)});
    if (!got && sqlrt_status().sqlcode != SQL_NOTFOUND) {
        dbad_fatalerr("fetch " + std::string(cursor));
        sqlrt_close(cursor);
        return -1;
    }
    if (!sqlrt_close(cursor)) {
        dbad_fatalerr("close " + std::string(cursor));
        return -1;
    }
    return got ? key.value_or(0) : 0;
}

// Adds the pair. The look-up takes the empty value as NULL, so it is stored
// as NULL; but NULLs are distinct in the unique index of the pair, which so
// cannot stop a second engine from adding the empty value again. Its insert
// therefore adds the row only when none is there, decided under the
// database's write lock that the insert holds: then the serial is 0 and the
// caller looks the other engine's row up. Rows that databases already hold
// stay as they are.
bool insert_key(std::string_view name, std::string_view value) {
    if (!value.empty())
        return ready("acc_key_ins",
                     "insert into acckeys ( attr_name , attr_value ) values ( ? , ? )") &&
               sqlrt_execute("acc_key_ins", {name, value});
    return ready("acc_key_ins_empty",
                 "insert into acckeys ( attr_name , attr_value ) select ? , NULL where not "
                 "exists ( select acc_key from acckeys where attr_name = ? and attr_value is "
                 "null )") &&
           sqlrt_execute("acc_key_ins_empty", {name, name});
}

}  // namespace

std::int32_t dbcv_get_acc_key(std::string_view name, std::optional<std::string_view> value) {
    if (value && !value->empty())
        return lookup("acc_nekey_qid", "acc_nekey_qid_c",
                      "select acc_key from acckeys where attr_name = ? and attr_value = ?",
                      {name, *value});
    return lookup("acc_ekey_qid", "acc_ekey_qid_c",
                  "select acc_key from acckeys where attr_name = ? and attr_value is null", {name});
}

bool dbcv_update_acc_keys(CVID cvid, std::string_view name, std::optional<std::string_view> value) {
    KIV_ASSERT(dbt_intransac());
    int n = dbu_get_acc_key_number(name);
    if (n < 0) return true;
    if (n >= DBU_KEY_COLUMNS) return true;  // no column to keep it in
    std::string col = "acc_key_" + std::to_string(n);
    if (!value) {
        if (!sqlrt_prepare("remove_acc_key",
                           "update compver set " + col + " = NULL where id = ?")) {
            dbad_fatalerr("prepare remove_acc_key_template");
            return false;
        }
        if (!sqlrt_execute("remove_acc_key", {cvid}) || !sqlrt_free("remove_acc_key")) {
            dbad_fatalerr("dbcv_update_acc_keys");
            return false;
        }
        return true;
    }
    std::int32_t key = 0;
    for (int attempt = 0; attempt < kMaxAttempts && key == 0; ++attempt) {
        key = dbcv_get_acc_key(name, value);
        if (key < 0) return false;
        if (key > 0) break;
        if (insert_key(name, *value))
            key = sqlrt_status().serial();  // 0 when another engine's row was there: look again
        else if (!dbad_dup_error()) {       // a duplicate: another engine won; look again
            dbad_fatalerr("dbcv_update_acc_keys");
            return false;
        }
    }
    if (key <= 0) {  // never a silent key 0: that would drop the version from queries
        dbad_fatalerr("dbcv_update_acc_keys");
        return false;
    }
    if (!sqlrt_prepare("update_acc_key", "update compver set " + col + " = ? where id = ?")) {
        dbad_fatalerr("prepare update_acc_key");
        return false;
    }
    if (!sqlrt_execute("update_acc_key", {key, cvid}) || !sqlrt_free("update_acc_key")) {
        dbad_fatalerr("dbcv_update_acc_keys");
        return false;
    }
    return true;
}

bool dbcv_cleanup_acckeys() {
    bool debug = debug_on();
    if (debug) dbs_log(stdout, "Cleanup unused acckeys ...\n");
    int last = std::min(dbu_get_max_acckeys(), DBU_KEY_COLUMNS - 1);
    for (int n = 0; n <= last; ++n) {
        const std::string& atname = dbu_get_acc_key_name(n);
        KIV_ASSERT(!atname.empty());
        std::string col = "acc_key_" + std::to_string(n);
        std::string unused =
            "select acc_key, attr_value from acckeys where attr_name = ? and not exists "
            "(select 1 from compver where compver." +
            col + " = acckeys.acc_key)";
        if (!sqlrt_prepare("unuse_acckey_q", unused)) {
            dbad_fatalerr("prepare unuse_acckey_q");
            return false;
        }
        if (!sqlrt_declare("unuse_acckey_c", "unuse_acckey_q")) {
            dbad_fatalerr("declare unuse_acckey_c");
            return false;
        }
        if (!sqlrt_open("unuse_acckey_c", {atname})) {
            dbad_fatalerr("open unuse_acckey_c");
            return false;
        }
        int depth = dbt_start();
        if (depth == 0) return false;
        // The cursor's rows were read at open; a version may have taken one
        // of the keys up since, so the delete checks again.
        std::string del =
            "delete from acckeys where acc_key = ? and not exists "
            "(select 1 from compver where " +
            col + " = ?)";
        std::int32_t key = 0;
        std::optional<std::string> val;
        while (sqlrt_fetch("unuse_acckey_c", {SqlOut(key), SqlOut(val)})) {
            if (debug)
                dbs_log(stdout, "Deleting unused acc_key (" + std::to_string(key) + ") for attr " +
                                    atname + ", val = '" + val.value_or("") + "') ...\n");
            if (!sqlrt_exec_static(del, {key, key})) {
                dbad_fatalerr("delete unuse_acckey_c");
                sqlrt_close("unuse_acckey_c");
                dbt_cancel(depth);
                return false;
            }
        }
        if (sqlrt_status().sqlcode != SQL_NOTFOUND) {
            dbad_fatalerr("fetch unuse_acckey_c");
            sqlrt_close("unuse_acckey_c");
            dbt_cancel(depth);
            return false;
        }
        sqlrt_close("unuse_acckey_c");
        if (!dbt_commit(depth)) return false;
        if (!sqlrt_free("unuse_acckey_q")) {
            dbad_fatalerr("free unuse_acckey_q");
            return false;
        }
    }
    if (debug) dbs_log(stdout, "Cleanup unused acckeys SUCCEEDED!\n");
    return true;
}
