// Running kivdb again as the product administrator (svc/runas.h): a backup
// started under the system account does its work as the administrator.
#pragma once

#include <span>

// Runs this program with the arguments (argv[0] first) as the administrator
// and waits; true when it ended with exit code 0.
bool kivdb_run_as_admin(std::span<const char* const> argv);
