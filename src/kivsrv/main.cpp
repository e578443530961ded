// kivsrv: the database-server administration program.
#include "kivsrv/kivsrv.h"

int main(int argc, char** argv) {
    return kivsrv_main(argc, argv);
}
