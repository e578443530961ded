// kivdb_table_kst: one table action (repair, create, drop or show) on one
// table or on all tables of a database opened exclusively.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/product.h"
#include "dbi/accattr.h"
#include "dbutil/dbu.h"
#include "dbutil/tablem.h"
#include "kivdb/admin.h"

namespace {

// The command line yields one Action, a database name and a table name, and only then is the
// database opened. An empty table name means that no single table was chosen. main runs the action
// through the dbutil calls, with show and the creation of a whole database handled by the helpers
// above it. The exit code is 0 only when both the action and the closing succeed.
enum class Action { None, Repair, Create, Drop, Show };

void usage(const char* program) {
    std::fprintf(stderr, "\nusage: %s <dbname>\n", program);
    std::fprintf(stderr, "           -repair|-r, or -create|-c, or -drop|-d, or -show|-s\n");
    std::fprintf(stderr, "           [-table|-t <table>]\n");
    std::fprintf(stderr, "           [-verbose|-v]\n\n");
}

bool is(const char* arg, const char* a, const char* b) {
    return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0;
}

// A new database's tables and control rows. Tables that are already there
// make this fail before anything is stamped: the control rows of an
// existing database are left alone.
bool create_all() {
    if (!create_table_all()) {
        std::fprintf(stderr, "ERROR: the tables could not all be created; nothing stamped.\n");
        return false;
    }
    // The stamps stop at the first one that fails, but the access keys are reset either way; the
    // result is true only when both parts succeed.
    bool stamped = dbu_set_dbversion(prod_GetVersion(0)) &&
                   dbu_set_dbpath(Env_Get("DBPATH").value_or("")) &&
                   dbu_set_schema_version(prod_GetVersion(1));
    if (!dbu_reset_default_acc_keys()) {
        std::fprintf(stderr, "Failed to set builtin acckey attributes.\n");
        return false;
    }
    return stamped;
}

bool show(const std::string& table) {
    if (!table.empty()) {
        std::printf("%s\n", get_table(table).c_str());
        return true;
    }
    auto names = get_table_all();
    if (names.empty()) {
        std::fprintf(stderr, "ERROR: no tables found in the database\n");
        return false;
    }
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The shortest valid call has a database and an action (argc 3); the longest adds -table with
    // its name and -verbose (argc 6).
    if (argc < 3 || argc > 6) {
        usage(argv[0]);
        return 1;
    }
    Action action = Action::None;
    const char* dbname = nullptr;
    std::string table;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        Action next = is(a, "-repair", "-r")   ? Action::Repair
                      : is(a, "-create", "-c") ? Action::Create
                      : is(a, "-drop", "-d")   ? Action::Drop
                      : is(a, "-show", "-s")   ? Action::Show
                                               : Action::None;
        if (next != Action::None) {
            // A second action word is refused even when it repeats the first, so "-r -r" ends in
            // the usage text.
            if (action != Action::None) {
                usage(argv[0]);
                return 1;
            }
            action = next;
        } else if (is(a, "-table", "-t")) {
            if (i + 1 >= argc) {
                usage(argv[0]);
                return 1;
            }
            // Takes the next word whatever it looks like and moves i past it, so "-t -r" names a
            // table "-r" and sets no action.
            table = argv[++i];
        } else if (is(a, "-verbose", "-v")) {
            dbu_set_verbose(true);
        } else if (dbname) {
            usage(argv[0]);
            return 1;
        } else {
            dbname = a;
        }
    }
    if (!dbname) {
        std::fprintf(stderr, "ERROR: database must be specified\n");
        usage(argv[0]);
        return 1;
    }
    etc_start_winsock();
    kivdbut_use_router_admin();
    if (!dbu_open_db(dbname, DBU_EXCLUSIVE)) return 1;
    if (!dbu_set_lock_mode(0)) return 1;
    if (action == Action::None) {
        usage(argv[0]);
        return 1;
    }
    bool ok = false;
    switch (action) {
        case Action::Repair:
            // An empty table is passed on as it is to repair and drop; only create picks between
            // two calls here.
            ok = repair_table(table);
            break;
        case Action::Drop:
            ok = drop_table(table);
            break;
        case Action::Create:
            ok = table.empty() ? create_all() : create_table(table);
            break;
        case Action::Show:
            ok = show(table);
            break;
        case Action::None:
            break;
    }
    std::fflush(stdout);
    if (!ok) return 1;
    // A close that fails turns a successful action into exit code 1.
    return dbu_close() ? 0 : 1;
}
