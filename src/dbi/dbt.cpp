// Engine transactions: nested levels over one database transaction.
#include <cstdio>
#include <cstdlib>

#include "dbi/dbad.h"
#include "dbi/dbs.h"
#include "dbi/dbs_state.h"
#include "emi/emi.h"
#include "platform/assert.h"

namespace {

DbsState& S() {
    return dbs_state();
}

void read_threshold() {
    if (S().long_txn_threshold != -1) return;
    const char* v = std::getenv("KIV_LONG_TRANSACTION_WARNING");
    if (!v) {
        S().long_txn_threshold = 0;
        return;
    }
    S().long_txn_threshold = std::atoi(v);
    std::fprintf(stderr, "Long transaction warning is set to %d seconds\n", S().long_txn_threshold);
}

// Rolls the database transaction back and lets the caches drop what it
// touched, whether or not the server accepted the rollback: the server
// undoes the work when the session ends anyway.
bool rollback(const char* op) {
    bool ok = sqlrt_rollback_work();
    if (!ok) dbad_fatalerr(op);
    dbs_caches_rollback();
    return ok;
}

}  // namespace

namespace {

int start(bool write) {
    if (S().cancelled) return 0;
    if (S().depth == 0) {
        S().commit_failed = false;
        dbs_trace("dbt_start", "\n\n\nBEGIN WORK");
        read_threshold();
        if (S().long_txn_threshold > 0) S().txn_start = std::time(nullptr);
        // What the transaction reads from the caches must be what another
        // engine committed last, or its writes would rest on old values; a
        // call in progress asked when it began, and a writer asks below.
        if (!write && !dbs_in_call()) dbs_check_changes();
        if (!sqlrt_begin_work()) {
            dbad_fatalerr("dbt_start");
            return 0;
        }
    }
    const int level = ++S().depth;
    if (!write) return level;
    // Between the last question and the lock another engine may have
    // committed (a version released, a role taken away): asked again under
    // the lock, which keeps every other writer out until the end, the
    // answer holds for every check the transaction makes from here on.
    bool taken = false;
    if (!sqlrt_lock_work(&taken)) {
        dbad_fatalerr("dbt_start");
        dbt_cancel(level);
        return 0;
    }
    if (taken) dbs_check_changes();
    return level;
}

}  // namespace

int dbt_start() {
    return start(false);
}

int dbt_start_write() {
    return start(true);
}

bool dbt_commit(int level) {
    KIV_ASSERT(level >= 0 && level == S().depth);
    if (S().cancelled || level == 0) return false;
    if (--S().depth > 0) return true;
    S().committing = true;
    dbs_trace("dbt_commit", "COMMIT WORK\n\n\n");
    bool ok = sqlrt_commit_work();
    if (S().long_txn_threshold > 0) {
        long secs = static_cast<long>(std::time(nullptr) - S().txn_start);
        if (secs > S().long_txn_threshold) {
            EMI_PUSH(EMI_WARNING, MSG_DBS_LONG_TRANSACTION, std::to_string(secs));
            std::fprintf(stderr,
                         " ==> You have ran a long transaction (%ld sec). Please submit a CR "
                         "for this instance and the operation you just did\n",
                         secs);
        }
    }
    if (!ok) {
        dbad_fatalerr("dbt_commit");
        // Nothing of the transaction is durable: undo it here, so that the
        // caller's cancel of its level finds nothing left to do.
        if (rollback("dbt_commit")) S().committing = false;
        S().commit_failed = true;
        return false;
    }
    S().committing = false;
    dbs_caches_commit();
    return true;
}

bool dbt_cancel(int level) {
    if (S().commit_failed && S().depth == 0 && level == 1) {
        S().commit_failed = false;
        return true;
    }
    KIV_ASSERT(level >= 0 && level <= S().depth);
    if (level == 0) return true;
    S().cancelled = true;
    S().depth = level - 1;
    if (level != 1) return true;
    S().cancelled = false;
    dbs_trace("dbt_cancel", "ROLLBACK WORK");
    return rollback("dbt_cancel");
}

bool dbt_intransac() {
    return S().depth > 0;
}
int dbt_depth() {
    return S().depth;
}
bool dbt_cancelled() {
    return S().cancelled;
}
