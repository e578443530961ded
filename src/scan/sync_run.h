// The program kiv_sync_files: local and remote synchronisation, the daemon,
// and the command line that chooses between them.
#pragma once

#include <string>
#include <vector>

#include "scan/sync_pipeline.h"

// Exit codes of the program; a failed synchronisation exits with -1.
enum SyncExit : int {
    SYNC_EXIT_OK = 0,
    SYNC_EXIT_SETUP = 1,  // start-up, listening, registering, no client, a failed daemon walk
    SYNC_EXIT_USAGE = 2,
    SYNC_EXIT_FAILED = -1,
};

// Synchronises dest_root with the local tree source_root under the option
// flags. 0, or -1 after "Error synching file directories: ...".
int sync_local(SyncCompare mode, const std::string& source_root, const std::string& dest_root);
// The same with the listing read from a daemon connected on sock, which is
// first shown its secret; the files themselves are read under source_root
// as this host sees it. The daemon is always told that the client is done.
int sync_remote(int sock, const std::string& secret, SyncCompare mode,
                const std::string& source_root, const std::string& dest_root);
// Listens (on loopback, or on host's address when one is named), registers,
// prints the port and the secret, serves the one client that presents the
// secret, and returns the exit code. Only paths inside dirs are listed.
// The client wait is 60 seconds unless KIV_SYNC_DAEMON_WAIT gives another;
// the longest silence of a connection is the same unless
// KIV_SYNC_DAEMON_SILENCE gives another.
int sync_daemon(const std::string& host, const std::vector<std::string>& dirs);

// The whole program.
int sync_main(int argc, char** argv);
