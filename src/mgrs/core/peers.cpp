// The table of the other managers' operations.
#include "mgrs/core/peers.h"

#include "emi/emi.h"

namespace {}

// The table is a function-local static, so it is built on the first call with its members null,
// and a manager may fill its part at any point of start-up.
MgrsPeers& mgrs_peers() {
    static MgrsPeers peers;
    return peers;
}

bool mgrs_peer_missing(const char* what) {
    (void)what;
    EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_DATABASE);
    return false;
}

bool mgrs_chk_access(CVID cv, int modes) {
    const MgrsPeers& p = mgrs_peers();
    return p.chk_access != nullptr ? p.chk_access(cv, modes) : mgrs_peer_missing("chk_access");
}

// The null test comes before the call, so an empty slot yields false from mgrs_peer_missing
// instead of a jump through null.
bool mgrs_chk_secur(std::string_view op, CVID cv, const RuleArgs& args) {
    const MgrsPeers& p = mgrs_peers();
    return p.chk_secur != nullptr ? p.chk_secur(op, cv, args) : mgrs_peer_missing("chk_secur");
}

// The last argument is fixed to true, so records written through here are those of operations that
// succeeded.
bool mgrs_audit(std::string_view op, CVID cv, const RuleArgs& args) {
    const MgrsPeers& p = mgrs_peers();
    return p.audit != nullptr ? p.audit(op, cv, args, true) : mgrs_peer_missing("audit");
}

// Only an installed function that returns false switches the checks off.
bool mgrs_checks_enabled() {
    const MgrsPeers& p = mgrs_peers();
    return p.enabled == nullptr || p.enabled();
}

std::int32_t mgrs_caller_privileges() {
    const MgrsPeers& p = mgrs_peers();
    return p.caller_privileges != nullptr ? p.caller_privileges() : 0;
}

std::string mgrs_caller_user() {
    const MgrsPeers& p = mgrs_peers();
    return p.caller_user != nullptr ? p.caller_user() : std::string();
}

std::string mgrs_caller_role() {
    const MgrsPeers& p = mgrs_peers();
    return p.caller_role != nullptr ? p.caller_role() : std::string();
}
