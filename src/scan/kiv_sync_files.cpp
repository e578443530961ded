// kiv_sync_files: brings a destination tree up to date with a source tree,
// locally or with the listing of a daemon on the source's host.
#include "scan/sync_run.h"

int main(int argc, char** argv) {
    return sync_main(argc, argv);
}
