// The session state shared by the session and transaction files.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/strutil.h"
#include "dbi/dbs.h"

struct DbsState {
    bool open = false;
    int depth = 0;
    bool cancelled = false;
    bool committing = false;
    // A COMMIT failed and was rolled back: the caller's cancel of level 1
    // is still to come and is accepted at depth 0.
    bool commit_failed = false;
    std::string dbpath;
    std::string dbname;
    bool trace = false;
    bool verbose = false;
    int iso_level = 0;
    bool perm_mode = false;
    int long_txn_threshold = -1;  // -1 not read yet, 0 off
    std::time_t txn_start = 0;
    CaseFold case_mode = CaseFold::Keep;
    DbsHooks hooks;
    std::vector<DbsCacheOps> caches;
    // The database's change counter when the caches were last known to
    // hold what it holds (sqlrt_data_version).
    std::optional<std::uint64_t> data_version;
};

DbsState& dbs_state();
// Tells every cache that the transaction was rolled back or committed.
void dbs_caches_rollback();
void dbs_caches_commit();
