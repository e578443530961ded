// The version decision and the step plan of the schema upgrade, and the
// attribute refresh.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/env.h"
#include "base/product.h"
#include "dba/dbschema.h"
#include "dbi/accattr.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "upgrades/update.h"

namespace {

// The text is passed as an argument, so a percent sign in a release word is not read as a format.
void info(const std::string& text) {
    message_print(MSG_OUT, "%s", text.c_str());
    std::fflush(stdout);
}

// A text shorter than the prefix gives a shorter piece and so no match: "4" does not start with
// "4.4". No length check is needed.
bool starts(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// What the steps are decided on.
struct Versions {
    std::string release;  // R, the database's release
    // Stays -1 when the text is not a number.
    int schema = -1;      // D as a number
    bool old = false;     // D does not begin with "0"
    // Compared with the database's number to accept or refuse the upgrade, and by the custom key
    // step.
    int product = -1;     // P as a number
    bool partial = false;
    // Compares whole words, so "4.3.1" is not "4.3". Releases with many suffixes are tested with
    // starts instead.
    bool release_is(std::initializer_list<const char*> exact) const {
        for (const char* e : exact)
            if (release == e) return true;
        return false;
    }
    // True when the database is at schema n or before it. An old release word comes before all
    // numbers. At schema 105, upto(104) is false and upto(108) is true.
    bool upto(int n) const { return old || schema <= n; }
};

// Both functions get the versions read at the start, so a condition does not see what earlier
// steps changed. A run that returns false ends the whole upgrade.
struct Step {
    std::function<bool(const Versions&)> when;
    std::function<bool(const Versions&)> run;
};

// The user keys are removed before key 9 is built, and the attribute is registered only after the
// build, so a failed build leaves it unregistered. The step's condition has already made sure that
// the variable is not empty.
bool custom_acc_attr(const Versions&) {
    std::string attr = Env_Get("CUSTOM_ACC_ATTR").value_or("");
    message_print(MSG_OUT, "Create custom acc keys for attribute %s.\n", attr.c_str());
    if (!dbu_remove_user_acc_keys()) return false;
    if (!dbu_build_acc_key(attr, 9)) {
        message_print(MSG_ERROR, "Failed to create custom acc key for %s.\n", attr.c_str());
        return false;
    }
    return dbu_add_user_acc_key(attr);
}

// Called after the whole plan has succeeded. The schema number is written last, so it changes only
// when everything before it went well.
bool stamp(const std::string& release, const std::string& schema) {
    info("Updating the release number to " + release + " ...\n");
    if (!dbu_set_dbversion(release)) {
        message_print(MSG_ERROR, "Failed to update the release number.\n");
        return false;
    }
    info("Updating the schema version number to " + schema + " ...\n");
    if (!dbu_set_schema_version(schema)) {
        message_print(MSG_ERROR, "Failed to update the schema version.\n");
        return false;
    }
    return true;
}

// The plan in its order. Steps that widen strval run before the first step
// that builds acc keys from it, and the unique relation index is made once,
// after its duplicates are gone.
const std::vector<Step>& plan() {
    // For example, schema 108 with release "6.1" outside partial mode runs the table expansion,
    // the owner index, the relation repair and its index, the case_preserved_name key, the check
    // of the acc keys, the repair at width 255 and the final key build. The custom key step joins
    // in when the product is at 112 and the variable is set.
    static const std::vector<Step> steps = {
        {[](const Versions& v) {
             return !v.partial && v.release_is({"4.2.1", "4.3"});
         },
         [](const Versions&) { return kivdb_update_next_sizes(); }},
        {[](const Versions& v) {
             return !v.partial && (v.release_is({"4.2.1", "4.3"}) || starts(v.release, "4.4"));
         },
         [](const Versions&) { return kivdb_update_new_bind(); }},
        {[](const Versions& v) {
             return !v.partial && (v.release_is({"4.2.1", "4.3"}) || starts(v.release, "4.4") ||
                                   starts(v.release, "4.5"));
         },
         [](const Versions&) { return kivdb_update_drop_old_tables(); }},
        {[](const Versions& v) { return !v.partial && v.upto(99); },
         [](const Versions& v) { return kivdb_update_relate(v.partial); }},
        {[](const Versions& v) { return v.upto(101); },
         [](const Versions& v) { return kivdb_update_compver(v.partial); }},
        {[](const Versions& v) { return !v.partial && v.upto(102); },
         [](const Versions&) { return kivdb_update_cvtype_index(); }},
        {[](const Versions& v) { return v.upto(112); },
         [](const Versions& v) { return kivdb_update_expand_tables(v.partial); }},
        {[](const Versions& v) { return v.upto(104); },
         [](const Versions& v) { return kivdb_update_compver_104(v.partial); }},
        {[](const Versions& v) { return !v.old && v.schema == 105; },
         [](const Versions&) { return kivdb_update_acc_keys_105(); }},
        {[](const Versions& v) { return !v.old && v.schema == 106; },
         [](const Versions&) {
             // Key 7 is built only after the task keys have been moved, and a failed move stops
             // the step.
             return kivdb_update_move_task_keys() && kivdb_update_acc_key_106();
         }},
        {[](const Versions& v) {
             // At schema 106 the step above moves the task keys first, so this drop must stay
             // behind it.
             return !v.partial && !v.old && v.schema >= 104 && v.schema <= 107;
         },
         [](const Versions&) { return kivdb_update_drop_task_keys(); }},
        {[](const Versions& v) { return !v.partial && v.upto(108); },
         [](const Versions&) { return kivdb_update_cv_owner_index(); }},
        {[](const Versions& v) { return v.upto(109); },
         [](const Versions& v) {
             {
                 // Never the unique index: the duplicates are still there.
                 UpdateTempIndexes relate(v.partial, {"relate_from_name", "relate_to_name"},
                                          "create indexes for relate.\n",
                                          "Drop indexes for relate.\n");
                 // The inner block limits the temporary indexes to the repair: leaving it, also
                 // through this return, runs the destructor that drops them.
                 if (!relate.ok()) return false;
                 kivdb_update_fix_relate();  // the plan goes on whatever it found
             }
             // Partial mode ends here without the relation index.
             return v.partial || kivdb_update_relate_index();
         }},
        {[](const Versions& v) { return v.upto(110); },
         [](const Versions& v) {
             // Partial mode skips the rebuild, as its tables are already new, but the key is built
             // in both modes.
             return (v.partial ||
                     kivdb_update_alter_table(static_cast<int>(DbTableId::Acckeys),
                                              {"acc_key", "attr_name", "attr_value"})) &&
                    kivdb_update_case_preserved_name();
         }},
        {[](const Versions& v) { return v.upto(111); },
         [](const Versions&) { return kivdb_update_verify_acc_keys(); }},
        {[](const Versions& v) {
             // The product has to be at exactly 112 and the variable set. The database's own
             // schema plays no part in this choice.
             return !v.partial && v.product == 112 &&
                    !Env_Get("CUSTOM_ACC_ATTR").value_or("").empty();
         },
         custom_acc_attr},
        {[](const Versions& v) { return !v.partial && !v.old && v.schema == 113; },
         [](const Versions&) {
             // Ends the upgrade before the stamp, so the database keeps its number 113. None of
             // the upto steps applies at that number.
             message_print(MSG_ERROR,
                           "Please pack and unpack your database in new database server for "
                           "upgrading schema version 113 to 114.\n");
             return false;
         }},
        {[](const Versions& v) { return v.upto(112); },
         [](const Versions&) {
             // The table expansion, chosen by the same condition, has widened the column earlier
             // in the plan, so the full values fit now. Run before it, this repair would meet the
             // old limit again.
             info("Increase the limit of attr_value from 255 to 700 in acckeys table...\n");
             return kivdb_update_fix_acc_keys(255);
         }},
        {[](const Versions&) { return true; },
         [](const Versions&) {
             // Applies to all databases and comes last, so it fills in the built-in keys that no
             // earlier step has put at their numbers.
             if (kivdb_update_build_acc_keys()) return true;
             message_print(MSG_ERROR, "Failed to create acc keys.\n");
             return false;
         }},
    };
    return steps;
}

}  // namespace

MTXID kivdb_update_mtx() {
    static MTXID mtx = MTXID_BAD;
    // A failed open leaves MTXID_BAD in place, so the next call tries again. Callers must check
    // for it.
    if (mtx == MTXID_BAD) mtx = MTX_OPEN();
    return mtx;
}

// "0112" gives 112, while "4.3" and "01a" give -1.
int kivdb_update_schema_number(std::string_view version) {
    if (version.empty() || version[0] != '0') return -1;
    int n = 0;
    for (char c : version) {
        // The limit is tested before the multiplication, so n cannot pass 1000009 and the int
        // cannot overflow.
        if (c < '0' || c > '9' || n > 100000) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Reads the versions once, decides whether the database can be upgraded, runs the chosen steps in
// order and then stamps the new versions. A failed step returns before the stamp, so the version
// texts are not updated, though work that steps have committed remains.
bool kivdb_update_schema(const char* dbname, bool partial) {
    const std::string product_schema = prod_GetVersion(PROD_VERSION_SCHEMA);
    const std::string product_release = prod_GetVersion(PROD_VERSION_RELEASE);
    const std::string schema = dbu_get_schema_version();
    // Without this test an empty text would count as an old release word below, and all the upto
    // steps would apply.
    if (schema.empty()) {
        message_print(MSG_ERROR, "Could not get the schema version of database %s.\n", dbname);
        return false;
    }
    message_print(MSG_OUT, "Updating to %s schema for %s database '%s'...\n",
                  product_release.c_str(), std::string(PROD_PRODUCT_NAME).c_str(), dbname);
    Versions v;
    v.release = dbu_get_dbversion_d();
    if (v.release.empty()) {
        message_print(MSG_ERROR, "Could not get the release version of database %s.\n", dbname);
        return false;
    }
    v.schema = kivdb_update_schema_number(schema);
    v.old = schema[0] != '0';
    v.product = kivdb_update_schema_number(product_schema);
    v.partial = partial;

    const char* fixed_words[] = {"4.2.1", "4.3"};
    const char* prefixes[] = {"4.4", "4.5", "5.0", "5.1", "6.0", "6.1", "6.2"};
    bool known = false;
    for (const char* w : fixed_words) known = known || v.release == w;
    for (const char* p : prefixes) known = known || starts(v.release, p);
    // A known release is accepted before any numbers are compared, so it goes on even when its
    // schema equals the product's.
    if (known) {
        // Releases 4.4, 4.5 and 5.0 are shown by their prefix, the others in full: "4.4.2" prints
        // as 4.4 and "6.1.3" as itself.
        message_print(MSG_OUT, "Updating schema from %s database.\n",
                      starts(v.release, "4.4")   ? "4.4"
                      : starts(v.release, "4.5") ? "4.5"
                      : starts(v.release, "5.0") ? "5.0"
                                                 : v.release.c_str());
    } else if (v.schema >= 0 && v.product >= 0 && v.schema < v.product) {
        message_print(MSG_OUT, "Updating schema from %s database.\n", v.release.c_str());
    } else if (v.schema >= 0 && v.schema == v.product) {
        // Only a warning: the plan still runs, so missing acc keys are built, and the versions are
        // stamped again.
        message_print(MSG_WARNING, "Schema is already updated to version '%s'.\n", schema.c_str());
    } else {
        // Reached by an unlisted release whose schema is newer than the product's, or where either
        // of the two is not a number.
        message_print(MSG_ERROR, "Schema update for database version '%s' is not supported\n",
                      v.release.c_str());
        return false;
    }
    {
        // The data steps look rows up by object and attribute name.
        std::vector<std::string> indexes = get_index_by_table("attrib");
        // Both tables' indexes go into one list, so a single object makes them before the plan and
        // drops them after it.
        for (auto& name : get_index_by_table("compver")) indexes.push_back(name);
        UpdateTempIndexes temp(partial, indexes,
                               "This operation might take awhile, please be patient!\nCreating "
                               "indices for update ...\n",
                               "Dropping the indicies ...\n");
        if (!temp.ok()) return false;
        // The return on a failed step also leaves the block, so the temporary indexes are dropped
        // then as well.
        for (const Step& s : plan())
            if (s.when(v) && !s.run(v)) return false;
    }
    if (!stamp(product_release, product_schema)) return false;
    if (partial) info("Note: You must run 'kivdb upgrade' on this database before using it.\n");
    return true;
}

// The owners are set in one transaction, then the modify times in one transaction for each object.
// A failure in the second part leaves the owners and the objects done so far committed.
bool kivdb_update_attributes() {
    info("Update owner attribute for objects\n");
    int level = dbu_start();
    // The exists test repeats the search for 'resolver', because an object without a usable value
    // would otherwise get a null owner. The inner select needs at most one such row for an object.
    if (!kivdb_update_run("update owner",
                          "update compver set owner = ( select a . strval from attrib a where "
                          "a . is_attr_of = compver . id and a . name = 'resolver' ) where exists "
                          "( select 1 from attrib a where a . is_attr_of = compver . id and "
                          "a . name = 'resolver' and a . strval is not null and a . strval <> '' "
                          "and a . strval <> '<Uninitialized>' )")) {
        dbu_cancel(level);
        return false;
    }
    if (!dbu_commit(level)) return false;
    info("Update modify time for objects\n");
    // Picks objects with an attribute newer than themselves, so a modify time is not moved back.
    // SQLRT_HOLD keeps the cursor open over the commits in the loop.
    if (!sqlrt_declare_static("modtime_c",
                              "select id from compver where exists ( select 1 from attrib a where "
                              "a . is_attr_of = compver . id and a . modify_time > "
                              "compver . modify_time )",
                              SQLRT_HOLD) ||
        !sqlrt_open("modtime_c")) {
        dbu_sqlerr("modtime_c");
        return false;
    }
    std::int32_t id = 0;
    int count = 0;
    while (sqlrt_fetch("modtime_c", {SqlOut(id)})) {
        level = dbu_start();
        // The newest attribute sets the time: an object at 100 with attributes at 90, 120 and 150
        // gets 150.
        if (!sqlrt_exec_static("update compver set modify_time = ( select max ( modify_time ) from "
                               "attrib where is_attr_of = ? ) where id = ?",
                               {id, id}) ||
            !dbu_commit(level)) {
            // The codes are read before the cancel and the close, which could replace the status.
            message_print(MSG_ERROR, "update modify time failed (%d)\n", sqlrt_status().sqlcode);
            message_print(MSG_ERROR, "ISAM (%d)\n", sqlrt_status().isam());
            dbu_cancel(level);
            sqlrt_close("modtime_c");
            return false;
        }
        // Reached only after a commit, so the total counts finished objects.
        ++count;
    }
    sqlrt_close("modtime_c");
    message_print(MSG_OUT, "Updated a total of %i objects\n", count);
    return true;
}
