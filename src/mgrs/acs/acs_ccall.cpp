// The C-call module "acs" through which the engine's Taqen library drives
// access control, and the access-control part of the managers' peer table
// (legal_states reaches it there).
#include <span>

#include "mgrs/acs/acs_internal.h"
#include "mgrs/core/mgrs.h"
#include "tqc/exec/ccall.h"

namespace {

using Texts = std::span<const char* const>;
using Ints = std::span<const std::int32_t>;

RuleArgs rule_args(Texts names, Texts values) {
    RuleArgs args;
    for (std::size_t i = 0; i < names.size(); ++i)
        args.add(names[i], i < values.size() ? values[i] : "");
    return args;
}

std::int32_t Acs_chk_access(std::int32_t cv, std::int32_t modes) {
    return acs_chk_access(cv, modes);
}
std::int32_t Acs_chk_role(std::string_view role) {
    return acs_chk_role(role);
}
std::int32_t Acs_set_role(std::string_view role) {
    return acs_set_role(role);
}
std::int32_t Acs_chk_secur(std::string_view op, std::int32_t cv, Texts names, Texts values) {
    return acs_chk_secur(op, cv, rule_args(names, values));
}
std::int32_t Acs_chk_tran(std::int32_t cv, std::string_view status) {
    return acs_chk_tran(cv, status);
}
void Acs_enable(std::int32_t on) {
    acs_enable(on != 0);
}
std::int32_t Acs_init_access(CCALLREC& rec, Texts names, Ints codes, std::int32_t nstatus,
                             Texts tran_names, Ints from, Ints to, std::int32_t ntran) {
    // The counts may not exceed what the arrays hold.
    if (nstatus < 0 || static_cast<std::size_t>(nstatus) > names.size() ||
        static_cast<std::size_t>(nstatus) > codes.size() || ntran < 0 ||
        static_cast<std::size_t>(ntran) > tran_names.size() ||
        static_cast<std::size_t>(ntran) > from.size() ||
        static_cast<std::size_t>(ntran) > to.size())
        return ccall_argtype_error(rec.name) ? 1 : 0;
    std::vector<AcsStatusDef> statuses;
    for (int i = 0; i < nstatus; ++i) statuses.push_back({names[i], codes[i]});
    std::vector<AcsTransitionDef> transitions;
    for (int i = 0; i < ntran; ++i) transitions.push_back({tran_names[i], from[i], to[i]});
    return acs_init_access(std::move(statuses), std::move(transitions));
}
std::int32_t Acs_init_secur(std::int32_t admin) {
    return acs_init_secur(admin);
}
std::string Acs_int_to_status(std::int32_t code) {
    return acs_int_to_status(code);
}
std::int32_t Acs_status_to_int(std::string_view name) {
    return acs_status_to_int(name);
}
void Acs_token_cleanup() {
    acs_token_cleanup();
}
std::int32_t Acs_token_get() {
    return acs_token_get();
}
std::int32_t Acs_token_init(std::string_view text) {
    return acs_token_init(text);
}
std::string Acs_token_text() {
    return acs_token_text();
}
std::int32_t Acs_get_privileges_by_role(std::string_view role) {
    return acs_privileges_by_role(role);
}
std::string Acs_caller_user() {
    return acs_caller_user();
}
std::string Acs_caller_role() {
    return acs_caller_role();
}
void Acs_session_end(std::string_view caller) {
    acs_session_end(caller);
}

// Only the engine registers these keys; the security_manager of a process
// without them answers for itself.
constexpr CcallEntry kAcsTable[] = {
    {"acs:Acs_chk_access", ccall_bind<&Acs_chk_access>()},
    {"acs:Acs_chk_role", ccall_bind<&Acs_chk_role>()},
    {"acs:Acs_set_role", ccall_bind<&Acs_set_role>()},
    {"acs:Acs_chk_secur", ccall_bind<&Acs_chk_secur>()},
    {"acs:Acs_chk_tran", ccall_bind<&Acs_chk_tran>()},
    {"acs:Acs_enable", ccall_bind<&Acs_enable>()},
    {"acs:Acs_init_access", ccall_bind<&Acs_init_access>()},
    {"acs:Acs_init_secur", ccall_bind<&Acs_init_secur>()},
    {"acs:Acs_int_to_status", ccall_bind<&Acs_int_to_status>()},
    {"acs:Acs_status_to_int", ccall_bind<&Acs_status_to_int>()},
    {"acs:Acs_token_cleanup", ccall_bind<&Acs_token_cleanup>()},
    {"acs:Acs_token_get", ccall_bind<&Acs_token_get>()},
    {"acs:Acs_token_init", ccall_bind<&Acs_token_init>()},
    {"acs:Acs_token_text", ccall_bind<&Acs_token_text>()},
    {"acs:Acs_get_privileges_by_role", ccall_bind<&Acs_get_privileges_by_role>()},
    {"acs:Acs_session_end", ccall_bind<&Acs_session_end>()},
    {"acs:Acs_caller_user", ccall_bind<&Acs_caller_user>()},
    {"acs:Acs_caller_role", ccall_bind<&Acs_caller_role>()},
};

std::optional<std::string> peer_status_name(CVID cv) {
    if (acs_cv_status(cv) == -1) return std::nullopt;
    return acs_cv_status_name(cv);
}

}  // namespace

void acs_register_ccalls() {
    static bool done = false;
    if (done) return;
    done = true;
    ccall_add_table(kAcsTable);
}

void acs_install() {
    MgrsPeers& p = mgrs_peers();
    p.chk_access = acs_chk_access;
    p.chk_secur = acs_chk_secur;
    p.audit = acs_audit;
    p.status_to_int = acs_status_to_int;
    p.int_to_status = acs_int_to_status;
    p.cv_status_name = peer_status_name;
    p.chk_tran = acs_chk_tran;
    p.set_status = acs_set_status;
    p.legal_states = acs_legal_states;
    p.enabled = acs_enabled;
    p.caller_user = acs_caller_user;
    p.caller_role = acs_caller_role;
    p.caller_privileges = acs_caller_privileges;
    mgrs_set_uncache(MgrsCache::Acs, acs_uncache);
}
