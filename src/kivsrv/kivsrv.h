// kivsrv: the command table, the usage texts, the rights checks and the
// handlers of the database-server administration program.
#pragma once

#include "kivsrv/srv.h"

// Runs a command line (argv[0] the program, argv[1] the command); the
// process exit code.
int kivsrv_main(int argc, const char* const* argv);
// Prints usage text n (0 the general one, else the command of id n).
void Kivsrv_Usage(int n);
// True when the current user belongs to the server's administrator group.
bool SrvUtil_CheckAdminGroup();
// True when the service account "kestrion" belongs to the administrator
// group and to the local Administrators group.
bool SrvUtil_CheckServerUser();
