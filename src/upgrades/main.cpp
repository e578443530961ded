// kivdb_update <database_name|database_path> [-a]: brings one database up
// to the installed product's schema, or with "-a" (any second word that
// begins with "-") refreshes the versions' owner and modify time from their
// attributes. A word holding "/" is a database path, whose stored
// server-side name is used.
#include <cstring>
#include <string>

#include "base/interrupt.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "upgrades/update.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && argv[2][0] != '-')) {
        message_print(MSG_ERROR, "usage: %s <database_name|database_path> [-a]\n", argv[0]);
        return 1;
    }
    const bool attributes = argc == 3;
    std::string name = argv[1];
    if (name.find('/') != std::string::npos) {
        auto stored = Kstdbut_get_dbname(name, 128);
        if (!stored) {
            message_print(MSG_ERROR, "Could not determine the database name from the path %s.\n",
                          argv[1]);
            return 1;
        }
        name = *stored;
    }
    etc_start_winsock();
    if (!dbu_open_db(name.c_str(), DBU_EXCLUSIVE)) {
        message_print(MSG_ERROR, "Could not open database %s.\n", name.c_str());
        return 1;
    }
    message_print(MSG_OUT, "set lock mode to wait\n");
    if (!dbu_set_lock_mode(0)) {
        message_print(MSG_ERROR, "Failed to set lock mode to wait, aborting\n");
        return 1;
    }
    if (!(attributes ? kivdb_update_attributes() : kivdb_update_full(name.c_str()))) return 1;
    if (!dbu_close()) return 1;
    message_print(MSG_OUT, attributes ? "Database attribute update completed successfully.\n"
                                      : "Database schema update completed successfully.\n");
    return 0;
}
