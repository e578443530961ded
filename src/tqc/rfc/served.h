// What a kiv_tqi run serves to its peers: the module it was asked to run.
// The daemons of the home (the router, the object registrar) name their
// served functions in one table, to every peer, each function judging its
// caller itself; any other module serves its public functions to processes
// of the process's own system user. Nothing of the other loaded libraries
// is served, and no callback (main loop, signal, connection event) is in
// the table: those are the process's own.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tqc/rfc/rfcserve.h"

// Every row of the daemons' table.
std::span<const RfcServed> rfcserve_daemon_table();

// The table of a run of module (its texts live in the returned rows and
// in module, which must outlive them).
std::vector<RfcServed> rfcserve_run_table(const std::string& module);
