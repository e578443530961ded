// kivdb_index_kst <database> -repair [-v] [-index [name]]: drops and
// creates again one index of the schema, or every index when no name (or
// an empty one) is given, on the database held exclusively.
#include <cstring>
#include <string>

#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "emi/console.h"

namespace {

void usage(const char* program) {
    message_print(MSG_ERROR, "usage: %s <database_name> -repair [-v] [-index [index_name]]\n",
                  program);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dbname = nullptr;
    std::string index;
    bool repair = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-repair") || !std::strcmp(a, "-r")) {
            repair = true;
        } else if (!std::strcmp(a, "-v") || !std::strcmp(a, "-verbose")) {
            dbu_set_verbose(true);
        } else if (!std::strcmp(a, "-index") || !std::strcmp(a, "-i")) {
            if (i + 1 < argc) index = argv[++i];
        } else if (!dbname) {
            dbname = a;
        } else {
            usage(argv[0]);
            return 1;
        }
    }
    if (!dbname || !repair) {
        usage(argv[0]);
        return 1;
    }
    if (!index.empty() && get_index(index.c_str()).empty()) {
        message_print(MSG_ERROR, "'%s' is not an index of the schema.\n", index.c_str());
        return 1;
    }
    if (!dbu_open_db(dbname, DBU_EXCLUSIVE) || !dbu_set_lock_mode(0)) return 1;
    bool ok = index.empty() ? repair_index_all() : repair_index(index.c_str());
    if (!ok) message_print(MSG_ERROR, "Could not repair the indexes of %s.\n", dbname);
    return dbu_close() && ok ? 0 : 1;
}
