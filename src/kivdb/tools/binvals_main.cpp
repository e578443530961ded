// kivdb_clear_binvals <database>: removes the stored compiled forms of every
// attribute (the column binval), which sessions compile again from the
// attributes' text when they next need them. The database is held
// exclusively, so no session uses a form while it goes.
#include "dbutil/dbu.h"
#include "emi/console.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        message_print(MSG_ERROR, "usage: %s <database_name>\n", argv[0]);
        return 1;
    }
    if (!dbu_open_db(argv[1], DBU_EXCLUSIVE) || !dbu_set_lock_mode(0)) return 1;
    int level = dbu_start();
    bool ok = level == 1 && dbu_exec("update attrib set binval = null where binval is not null") &&
              dbu_commit(level);
    if (!ok && level == 1) dbu_cancel(level);
    if (!ok) message_print(MSG_ERROR, "Could not clear the binary values of %s.\n", argv[1]);
    return dbu_close() && ok ? 0 : 1;
}
