// Access control: the status and transition tables, the access check of a
// version's status, the role table, the security check over the model's
// rules, and the audit.
//
// The engine's Taqen library drives it: acs_init_access hands over the
// statuses and transitions, acs_init_secur names the administration version
// whose attributes hold the role definitions and the security tables, and
// acs_enable switches the checks on. While the switch is off (at start)
// every access check, security check and audit passes without looking at
// anything.
//
// The caller is the session, never the request: the permission user and
// role the engine holds for its session, and the privileges that the role
// table gives that role. A privilege claimed by a request header is not
// looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crfc/rfc.h"
#include "dbi/dbcv.h"
#include "mgrs/core/peers.h"

// The privilege bits (PRIV_*) stand in mgrs/core/peers.h.

struct AcsStatusDef {
    std::string name;
    int code = 0;
};
struct AcsTransitionDef {
    std::string name;
    int from = 0;
    int to = 0;
};

// ---- switch and tables -----------------------------------------------------------------

void acs_enable(bool on);
bool acs_enabled();
// Empties the one-entry status cache.
void acs_uncache();
// Replaces the status and transition tables and forgets the roles, the
// operations and the security tables (acs_init_secur must follow).
bool acs_init_access(std::vector<AcsStatusDef> statuses, std::vector<AcsTransitionDef> transitions);
// Records the administration version, reads the roles (7123 when that
// fails, and goes on) and the security tables. False for CVID_NULL or
// CVID_BAD, or when a table text cannot be opened (7106).
bool acs_init_secur(CVID admin);
// Another connection has committed: the roles and the security tables, read
// from the administration version, may be old. They are read again before
// the next check or role look-up (not inside a check being evaluated).
void acs_secur_stale();
CVID acs_admin_cv();

// "" for 0, the first row's name, else "0x%04X" of the code.
std::string acs_int_to_status(int code);
// The code of the first row with that exact name; -1 when none.
int acs_status_to_int(std::string_view name);
// The version's status code; -1 for CVID_NULL or an unreadable record.
int acs_cv_status(CVID cv);
std::string acs_cv_status_name(CVID cv);

// ---- checks ---------------------------------------------------------------------------

// True when the status grants the modes, the caller is an administrator, or
// the status is private and the caller owns the version; else one 7115 per
// missing mode, lowest first.
bool acs_chk_access(CVID cv, int modes);
// The transition check: 7104 for an unknown status, 7105 for a transition
// the table lacks, 7120 / 7119 for the static rules.
bool acs_chk_tran(CVID cv, std::string_view new_status);
// Checks the transition and stores the status in a transaction of its own.
bool acs_set_status(CVID cv, std::string_view new_status);
// The statuses the version may move to, in transition-table order; nullopt
// when its status cannot be read.
std::optional<std::vector<std::string>> acs_legal_states(CVID cv);

// The security check of an operation (one of the 18 checked operations) on
// a version (CVID_NULL for none) with its rule arguments. A refusal pushes
// 7117 / 7118 unless the verdict is the silent no; 7102 for an unknown
// argument name; 7101 for a recursive use.
bool acs_chk_secur(std::string_view operation, CVID cv, const RuleArgs& args);
// Audits an operation whose last check asked for it: the administration
// version's "audit" method, or a line on standard output without one. False
// fails the operation.
bool acs_audit(std::string_view operation, CVID cv, const RuleArgs& args, bool success);
// The check of set_role for the role, and its audit.
bool acs_chk_role(std::string_view role);
// Takes the role for the session after acs_chk_role allows it; the
// session's privileges follow the role.
bool acs_set_role(std::string_view role);

// ---- roles and the caller ----------------------------------------------------------------

// The bits of a privilege name ("*" for all); PRIV_UNKNOWN when unknown.
std::int32_t acs_privilege_bits(std::string_view name);
// The role's bits; 0 for an unknown role or without a role table.
std::int32_t acs_privileges_by_role(std::string_view role);
// The session's user, role and privileges (the role's bits, with the
// engine's own bits while an AcsEngineScope is open).
const std::string& acs_caller_user();
const std::string& acs_caller_role();
std::int32_t acs_caller_privileges();
// The product's administrator user, "kiv_root" when none is configured
// (asked once per process).
std::string acs_admin_user();

// ---- sessions ----------------------------------------------------------------------------

// The role a session of that user starts with: the administrator's role for
// the administrator, the developer role for everyone else, none for "".
std::string acs_session_start_role(std::string_view user);
// Serves one remote call as its peer's session: the user that the kernel
// names for the peer's socket (none for a peer on another host) and the
// session's role, whatever the request claims. The first call of a peer
// starts its session; a role taken during a call stays with it. Restores
// the previous caller at the end. Calls of the process to itself keep the
// caller they were made with.
class AcsSessionScope {
public:
    explicit AcsSessionScope(const RfcRequest& request);
    ~AcsSessionScope();
    AcsSessionScope(const AcsSessionScope&) = delete;
    AcsSessionScope& operator=(const AcsSessionScope&) = delete;

private:
    std::string saved_user_;
    std::string saved_role_;
    std::string caller_;
    bool entered_ = false;
};
// Forgets the session of a peer whose connection is gone.
void acs_session_end(std::string_view caller);

// Lends the engine's own privilege for work the engine does itself (for
// instance storing a read-only built-in while creating a version).
class AcsEngineScope {
public:
    AcsEngineScope();
    ~AcsEngineScope();
    AcsEngineScope(const AcsEngineScope&) = delete;
    AcsEngineScope& operator=(const AcsEngineScope&) = delete;
};

// Fills the access-control part of the managers' peer table and registers
// the cache.
void acs_install();
// Registers the C-call module "acs" and the engine's security_manager keys
// in the bridge's master list (once).
void acs_register_ccalls();
