// kivdb: the database administration program.
#include "kivdb/kivdb.h"

int main(int argc, char** argv) {
    return kivdb_run(argc, argv);
}
