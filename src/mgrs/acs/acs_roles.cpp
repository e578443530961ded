// Privileges, the role table and the caller of the session.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "crfc/rfc.h"
#include "emi/emi.h"
#include "mgrs/acs/acs_internal.h"
#include "mgrs/core/method.h"
#include "svc/adminrec.h"
#include "tqc/value/dstr.h"

namespace {

struct Privilege {
    const char* name;
    std::int32_t bit;
};
constexpr Privilege kPrivileges[] = {
    {"PRIVILEGE_TRADITIONAL_DEVELOPER", 0x1},
    {"PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER", 0x2},
    {"PRIVILEGE_TRADITIONAL_TYPE_DEVELOPER", 0x4},
    {"PRIVILEGE_TRADITIONAL_WRITER", 0x8},
    {"PRIVILEGE_TRADITIONAL_TESTER", 0x10},
    {"PRIVILEGE_TRADITIONAL_BUILD_MGR", 0x20},
    {"PRIVILEGE_TRADITIONAL_DCM_MGR", 0x40},
    {"PRIVILEGE_TRADITIONAL_GROUP_MGR", 0x80},
    {"PRIVILEGE_TRADITIONAL_ASSIGNER", 0x100},
    {"PRIVILEGE_TRADITIONAL_PT_ADMIN", 0x1000},
    {"PRIVILEGE_TRADITIONAL_KIV_ADMIN", 0x2000},
    {"PRIVILEGE_MANAGE_PROCESS_RULES", 0x10000},
    {"PRIVILEGE_MANAGE_RELEASES", 0x20000},
    {"PRIVILEGE_MANAGE_WORKFLOWS", 0x40000},
    {"PRIVILEGE_CREATE_OBJECTS", 0x80000},
    {"PRIVILEGE_MANAGE_PROJECT_PURPOSES", 0x100000},
    {"PRIVILEGE_CREATE_AND_ASSIGN_TASKS", 0x200000},
    {"PRIVILEGE_ASSIGN_FOREIGN_TASKS", 0x400000},
    {"PRIVILEGE_TRANSITION_STATE", 0x800000},
    {"PRIVILEGE_EDIT_HISTORY", 0x1000000},
};

constexpr const char* kAdminRole = "kiv_admin";

bool is_role_separator(char c) {
    return c == ' ' || c == '\t' || c == '=' || c == ';';
}

std::vector<std::string> role_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_role_separator(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_role_separator(line[i])) ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Parses the role definitions text into the table; false at a line
// without words (the roles read so far stay).
bool parse_roles(std::string_view text) {
    auto& roles = acs_state().roles;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Readers drop the carriage return of a CR LF text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string_view::npos) continue;
        line.remove_prefix(lead);
        if (line[0] == '#') continue;
        auto words = role_words(line);
        if (words.empty()) {
            EMI_PUSH(EMI_WARNING, MSG_ACS_PRIV_SYNTAX, line);
            return false;
        }
        std::int32_t bits = 0;
        for (std::size_t w = 1; w < words.size(); ++w) {
            std::int32_t b = acs_privilege_bits(words[w]);
            if (b == PRIV_UNKNOWN) {
                EMI_PUSH(EMI_WARNING, MSG_ACS_PRIV_UNKNOWN_FOR_ROLE, words[w], words[0]);
                continue;
            }
            bits |= b;
        }
        roles[words[0]] = bits;
    }
    return true;
}

}  // namespace

std::int32_t acs_privilege_bits(std::string_view name) {
    if (name == "*") return PRIV_ALL;
    for (const auto& p : kPrivileges)
        if (name == p.name) return p.bit;
    return PRIV_UNKNOWN;
}

bool acs_init_roles(CVID admin) {
    AcsState& s = acs_state();
    s.roles.clear();
    s.roles[kAdminRole] = PRIV_ADMIN;
    s.roles_built = true;
    MgrsScratch scratch;
    if (!scratch.ok()) return false;
    DVAL value{};
    bool read = acs_attr_value(admin, "role_definitions", true, true, scratch.mtx(), &value);
    const int bt = is_init(&value) ? dval_get_gnrcbt(&value) : BT_VOID;
    bool ok = false;
    if (read && bt == BT_STRING) {
        ok = parse_roles(dstr_getstr(&value));
    } else {
        if (read && bt != BT_VOID)
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_ATTR_TYPE, "role_definitions", "string");
        EMI_PUSH(EMI_WARNING, MSG_ACS_NO_ATTR, "role_definitions");
    }
    s.roles[kAdminRole] |= PRIV_ADMIN;
    return ok;
}

std::int32_t acs_privileges_by_role(std::string_view role) {
    acs_refresh_secur();
    const AcsState& s = acs_state();
    if (!s.roles_built) return 0;
    auto it = s.roles.find(std::string(role));
    return it == s.roles.end() ? 0 : it->second;
}

const std::string& acs_caller_user() {
    return Rfc_get_perm_user();
}

const std::string& acs_caller_role() {
    return Rfc_get_perm_role();
}

std::int32_t acs_caller_privileges() {
    // The role the session holds decides; what a request header claims does
    // not count.
    std::int32_t bits = acs_privileges_by_role(acs_caller_role());
    if (acs_state().engine_scopes > 0) bits |= PRIV_ENGINE;
    return bits;
}

namespace {

// True when the home's router has published its address: without it the
// administrator's record cannot be had, and asking would only print that.
bool router_published() {
    auto home = Env_Get("KIV_HOME");
    if (!home) return false;
    struct stat st {};
    return lstat(Path_AddName(Path_AddName(*home, "etc"), "_router.adr").c_str(), &st) == 0;
}

}  // namespace

std::string acs_admin_user() {
    // Asked once: the answer may need the router, and it does not change
    // while the engine runs.
    static const std::string admin = [] {
        if (!router_published()) return std::string("kiv_root");
        // Reaching the router may set up this process's endpoint, which
        // starts with no caller: the session's caller stays as it was.
        const std::string user = Rfc_get_perm_user();
        const std::string role = Rfc_get_perm_role();
        std::optional<std::string> name;
        {
            EmiTag tag;
            name = prod_GetAdminUserName();
            emi_clear(tag);
        }
        Rfc_set_perm_user(user);
        Rfc_set_perm_role(role);
        return name && !name->empty() ? *name : std::string("kiv_root");
    }();
    return admin;
}

AcsEngineScope::AcsEngineScope() {
    ++acs_state().engine_scopes;
}

AcsEngineScope::~AcsEngineScope() {
    --acs_state().engine_scopes;
}

bool acs_set_role(std::string_view role) {
    // Only a role of the table can be taken: a user never holds a role the
    // model does not define.
    // The administrator's role belongs to the administrator alone, whatever
    // the rules say.
    acs_refresh_secur();
    const AcsState& s = acs_state();
    if (role.size() >= 100 || (s.roles_built && !s.roles.contains(std::string(role))) ||
        (role == kAdminRole && acs_caller_user() != acs_admin_user())) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_BAD_ROLE, role, acs_caller_user());
        return false;
    }
    if (!acs_chk_role(role)) return false;
    return Rfc_set_perm_role(role);
}
