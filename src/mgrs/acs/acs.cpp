// Access control: the status and transition tables, the access check, the
// transition check, the stored status change and the legal states.
#include "mgrs/acs/acs.h"

#include <cstdio>
#include <cstdlib>

#include "emi/emi.h"
#include "mgrs/acs/acs_internal.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/cvm/cvm.h"

AcsState& acs_state() {
    static AcsState state;
    return state;
}

void acs_enable(bool on) {
    acs_state().enabled = on;
}

bool acs_enabled() {
    return acs_state().enabled;
}

void acs_uncache() {
    AcsState& s = acs_state();
    s.cached_cv = CVID_NULL;
    s.cached_status = -1;
}

bool acs_init_access(std::vector<AcsStatusDef> statuses,
                     std::vector<AcsTransitionDef> transitions) {
    AcsState& s = acs_state();
    s.statuses = std::move(statuses);
    s.transitions = std::move(transitions);
    // Everything built on the old tables goes with them.
    s.roles.clear();
    s.roles_built = false;
    s.opers.clear();
    s.rules.clear();
    acs_uncache();
    return true;
}

std::string acs_int_to_status(int code) {
    if (code == 0) return std::string();
    for (const auto& st : acs_state().statuses)
        if (st.code == code) return st.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(code));
    return buf;
}

int acs_status_to_int(std::string_view name) {
    for (const auto& st : acs_state().statuses)
        if (st.name == name) return st.code;
    return -1;
}

int acs_cv_status(CVID cv) {
    if (cv == CVID_NULL) return -1;
    AcsState& s = acs_state();
    if (s.cached_cv == cv && cv != CVID_NULL) return s.cached_status;
    auto text = dbcv_status(cv);
    if (!text) return -1;
    // Leading-digits conversion: a status without digits reads as 0.
    int code = std::atoi(text->c_str());
    s.cached_cv = cv;
    s.cached_status = code;
    return code;
}

std::string acs_cv_status_name(CVID cv) {
    return acs_int_to_status(acs_cv_status(cv));
}

std::string acs_object_text(CVID cv) {
    std::string name = cvm_objectname(cv);
    return name.empty() ? std::string("requested object version") : name;
}

namespace {

constexpr const char* kModeNames[8] = {"read",   "write",   "bind", "derive",
                                       "static", "private", "eval", "default"};

}  // namespace

bool acs_chk_access(CVID cv, int modes) {
    if (!acs_enabled() || cv == CVID_NULL) return true;
    int status = acs_cv_status(cv);
    if (status == -1) return false;
    int missing = modes & ~status & 0xFF;
    if (missing == 0) return true;
    if (acs_caller_privileges() & PRIV_ADMIN) return true;
    if (status & ACS_PRIVATE) {
        auto owner = dbcv_owner(cv);
        if (owner && *owner == acs_caller_user()) return true;
    }
    std::string object = acs_object_text(cv);
    for (int bit = 0; bit < 8; ++bit)
        if (missing & (1 << bit)) EMI_PUSH(EMI_WARNING, MSG_ACS_NO_ACCESS, kModeNames[bit], object);
    return false;
}

namespace {

// A project may become static only when every member already is.
bool members_static(CVID cv) {
    if (!cvm_is_asm(cv)) return true;
    auto members = cvm_asm_members(cv);
    if (!members) return false;
    for (CVID m : *members) {
        if (m == 0) break;
        if (m == cv) continue;
        int code = acs_cv_status(m);
        if (code == -1) return false;
        if (!(code & ACS_STATIC)) {
            EMI_PUSH(EMI_WARNING, MSG_ACS_STATIC_MEMBERS);
            return false;
        }
    }
    return true;
}

}  // namespace

// A version in a private status is its owner's: nobody else but the
// administrator's privilege may change its status (write it).
static bool may_change_private(CVID cv, int from) {
    if (!acs_enabled() || !(from & ACS_PRIVATE)) return true;
    if (acs_caller_privileges() & PRIV_ADMIN) return true;
    auto owner = dbcv_owner(cv);
    if (!owner) return false;
    if (*owner == acs_caller_user()) return true;
    EMI_PUSH(EMI_WARNING, MSG_ACS_NO_ACCESS, kModeNames[1], acs_object_text(cv));
    return false;
}

bool acs_chk_tran(CVID cv, std::string_view new_status) {
    const int from = acs_cv_status(cv);
    if (from == -1) return false;
    const int to = acs_status_to_int(new_status);
    if (to == -1) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_UNKNOWN_STATUS, new_status);
        return false;
    }
    if (!may_change_private(cv, from)) return false;
    // A version without a status may take any status the table leads to;
    // one that no transition reaches (the root model's, or "no status yet")
    // is given by the installation alone.
    bool listed = false;
    for (const auto& t : acs_state().transitions)
        if ((t.from == from || from == ACS_STATUS_NONE) && t.to == to) listed = true;
    if (!listed) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_BAD_TRANSITION, acs_int_to_status(from), new_status);
        return false;
    }
    if (!(to & ACS_STATIC)) return true;
    if (!(acs_caller_privileges() & PRIV_ADMIN)) {
        CVID model = cvm_model(cv);
        if (model <= 0) return false;
        int mstatus = acs_cv_status(model);
        // The version's own status must stay the cached one for the caller.
        acs_uncache();
        if (mstatus == -1) return false;
        if (!(mstatus & ACS_STATIC)) {
            EMI_PUSH(EMI_WARNING, MSG_ACS_STATIC_MODEL);
            return false;
        }
    }
    bool ok = members_static(cv);
    acs_uncache();
    return ok;
}

bool acs_set_status(CVID cv, std::string_view new_status) {
    if (cv == CVID_NULL) return false;
    MgrsTx tx;
    if (!tx.ok()) return false;
    if (!acs_chk_tran(cv, new_status)) return false;
    int code = acs_status_to_int(new_status);
    if (!dbcv_set_status(cv, std::to_string(code))) return false;
    acs_uncache();
    return tx.commit();
}

std::optional<std::vector<std::string>> acs_legal_states(CVID cv) {
    int from = acs_cv_status(cv);
    if (from == -1) return std::nullopt;
    std::vector<std::string> names;
    const AcsState& s = acs_state();
    for (const auto& t : s.transitions) {
        if (t.from != from) continue;
        for (const auto& st : s.statuses) {
            if (st.code == t.to) {
                names.push_back(st.name);
                break;
            }
        }
    }
    return names;
}

ATREF acs_admin_attr(CVID obj, std::string_view name, bool inherit) {
    const MgrsPeers& p = mgrs_peers();
    if (p.find_attr == nullptr) {
        mgrs_peer_missing("find_attr");
        return ATREF_BAD;
    }
    return p.find_attr(obj, name, inherit);
}

bool acs_eval_attr(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx, DVAL* result) {
    const MgrsPeers& p = mgrs_peers();
    if (p.eval_method == nullptr) return mgrs_peer_missing("eval_method");
    return p.eval_method(at, method, args, mtx, result);
}

bool acs_attr_value(CVID obj, std::string_view name, bool inherit, bool eval, MTXID mtx,
                    DVAL* result) {
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_value == nullptr) return mgrs_peer_missing("attr_value");
    return p.attr_value(obj, name, inherit, eval, mtx, result);
}
