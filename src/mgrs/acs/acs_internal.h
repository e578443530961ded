// What the files of access control share: the process-wide tables.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mgrs/acs/acs.h"
#include "mgrs/acs/acs_rules.h"

// One checked operation.
struct AcsOper {
    const char* name;
    bool checked = true;
    bool audit_pending = false;
};

struct AcsState {
    bool enabled = false;
    std::vector<AcsStatusDef> statuses;
    std::vector<AcsTransitionDef> transitions;
    // The one-entry status cache.
    CVID cached_cv = CVID_NULL;
    int cached_status = -1;
    // Roles and security: valid once acs_init_secur ran after the last
    // acs_init_access.
    bool roles_built = false;
    std::unordered_map<std::string, std::int32_t> roles;
    std::vector<AcsOper> opers;
    AcsRuleSet rules;
    CVID admin = CVID_NULL;
    bool rules_unreadable = false;  // security_root could not be read
    // Another engine has committed since the roles and the tables were read
    // (they are read again before the next check), and the checks being
    // evaluated now, which work on the tables as they are.
    bool secur_stale = false;
    int checking = 0;
    int engine_scopes = 0;
};

AcsState& acs_state();
// The operation's record, nullptr when it is not one of the 18.
AcsOper* acs_find_oper(std::string_view name);
// Builds the role table from the administration version's role_definitions.
bool acs_init_roles(CVID admin);
// Reads the roles and the tables again when acs_secur_stale said they may
// be old and no check is being evaluated.
void acs_refresh_secur();
// The version's object name, or "requested object version".
std::string acs_object_text(CVID cv);

// The attribute manager's calls that access control makes, through the peer
// table (4307 when it is not installed): an attribute of the object itself
// or inherited, a method attribute's evaluation, an attribute's value.
ATREF acs_admin_attr(CVID obj, std::string_view name, bool inherit);
bool acs_eval_attr(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx, DVAL* result);
bool acs_attr_value(CVID obj, std::string_view name, bool inherit, bool eval, MTXID mtx,
                    DVAL* result);
