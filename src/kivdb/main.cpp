// kivdb: the database administration program.
#include "kestrion/engine.h"
#include "kivdb/kivdb.h"

int main(int argc, char** argv) {
    // Its commands pass over whole databases: memory stays flat.
    kst::engine_set_bulk_passes(true);
    return kivdb_run(argc, argv);
}
