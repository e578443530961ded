// How the managers reach each other. The version manager (cvm) and the
// core (the method sequence, transactions, events) are the layer the other
// managers stand on: access control, the attribute manager and the
// binding-site manager call them directly. Every other call between
// managers, upward from the version manager and the method sequence or
// sideways between access control, attributes and binding sites, goes
// through this table, and only through it. That keeps the managers' folders
// free of include cycles (access control reads attributes, the attribute
// manager checks access), and it is the seam the tests use: the version
// manager and the sequence run against stand-ins that record what they were
// asked, without the managers above them.
//
// Each manager fills its part of the table with its install function,
// before any method runs; a test fills it with its own.
//
// A member left null is never taken as success: calling it pushes 4307
// ("no database") and fails, so that a missing manager can never let an
// operation pass unchecked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "dbi/dbcv.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

struct TQCARGS;

// Access modes of acs_chk_access.
enum AcsMode : int {
    ACS_READ = 1,
    ACS_WRITE = 2,
    ACS_BIND = 4,
    ACS_DERIVE = 8,
    ACS_STATIC = 16,
    ACS_PRIVATE = 32,
    ACS_EVAL = 64,
};

// Privilege bits of a role.
inline constexpr std::int32_t PRIV_ADMIN = 0x2000;
// Set only by the engine for its own work (AcsEngineScope); no role has it.
inline constexpr std::int32_t PRIV_ENGINE = 0x4000;
inline constexpr std::int32_t PRIV_ALL = 0x7FFF3FFF;  // "*"
inline constexpr std::int32_t PRIV_UNKNOWN = static_cast<std::int32_t>(0x80000000u);

// The status code of a version that has no status yet.
inline constexpr int ACS_STATUS_NONE = 225;
inline constexpr std::string_view ACS_STATUS_NONE_TEXT = "225";

// Rule arguments of a security check or audit: parallel names and values.
struct RuleArgs {
    std::vector<std::string> names;
    std::vector<std::string> values;
    void add(std::string_view name, std::string_view value) {
        names.emplace_back(name);
        values.emplace_back(value);
    }
    bool empty() const { return names.empty(); }
};

struct MgrsPeers {
    // ---- access control ----
    // True when the session's user has every mode on the version; false with
    // 7115 (or the reason) pushed.
    bool (*chk_access)(CVID cv, int modes) = nullptr;
    // The security rules of the operation on the version (0 for creation).
    bool (*chk_secur)(std::string_view op, CVID cv, const RuleArgs& args) = nullptr;
    // Writes the audit record of the operation; false when it failed.
    bool (*audit)(std::string_view op, CVID cv, const RuleArgs& args, bool ok) = nullptr;
    // Status names and codes: -1 for an unknown name; "" for code 0.
    int (*status_to_int)(std::string_view name) = nullptr;
    std::string (*int_to_status)(int code) = nullptr;
    // The version's current status name; nullopt after a message.
    std::optional<std::string> (*cv_status_name)(CVID cv) = nullptr;
    // The transition check of a status change of cv to the named status
    // (7104, 7105 and the static and project rules).
    bool (*chk_tran)(CVID cv, std::string_view new_status) = nullptr;
    // Stores the version's new status (by name).
    bool (*set_status)(CVID cv, std::string_view new_status) = nullptr;
    // The statuses reachable from cv's current one.
    std::optional<std::vector<std::string>> (*legal_states)(CVID cv) = nullptr;
    // Whether the checks are switched on (off: every check passes).
    bool (*enabled)() = nullptr;
    // The session's permission user and role, and the role's privileges.
    const std::string& (*caller_user)() = nullptr;
    const std::string& (*caller_role)() = nullptr;
    std::int32_t (*caller_privileges)() = nullptr;

    // ---- attribute manager ----
    // The attribute of that name on the object (and its inheritance chain
    // when inherit), whatever its type: ATREF_BAD on error, ATREF_NULL when
    // none.
    ATREF (*find_attr)(CVID on, std::string_view name, bool inherit) = nullptr;
    // The method attribute of that name on the object or its inheritance
    // chain: ATREF_BAD on error, ATREF_NULL when none (or not tqc_method).
    ATREF (*find_method)(CVID on, std::string_view name) = nullptr;
    // Evaluates a method attribute with the arguments; the result lands in
    // result (its heap part in mtx). False after messages.
    bool (*eval_method)(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx,
                        DVAL* result) = nullptr;
    // Reads an attribute: found flag in *found; false on error. With eval a
    // method value is evaluated. The value lands in out, owned by mtx; an
    // absent attribute gives void.
    bool (*attr_value)(CVID cv, std::string_view name, bool inherit, bool eval, MTXID mtx,
                       DVAL* out) = nullptr;
    // The method-level writer of an attribute's value (checks and hooks).
    bool (*attr_set_value)(CVID cv, std::string_view name, const DVAL* value, MTXID mtx) = nullptr;
    // The names of the version's attributes (own only unless inherit).
    std::optional<std::vector<std::string>> (*attributes)(CVID cv, bool inherit) = nullptr;
    // True for the built-in attribute names (columns of the version row).
    bool (*is_builtin)(std::string_view name) = nullptr;
    // The attribute type of the named attribute, with inheritance: 0 none,
    // -1 error.
    CVID (*attr_type_cv)(CVID cv, std::string_view name) = nullptr;
    // Method-level create, delete and copy (checks, hooks, triggers).
    bool (*attr_create)(CVID cv, std::string_view name, CVID attype) = nullptr;
    bool (*attr_delete)(CVID cv, std::string_view name) = nullptr;
    bool (*attr_copy)(CVID from, const std::vector<std::string>& names, CVID to) = nullptr;
    // Defaults: no checks, no hooks.
    bool (*dflt_attr_delete)(CVID cv, std::string_view name) = nullptr;
    bool (*dflt_copy_attrs)(CVID from, const std::vector<std::string>& names, CVID to) = nullptr;
    // Lets every attribute's attr_change_status hook judge a status change.
    bool (*change_status_attrs)(CVID cv, std::string_view old_status,
                                std::string_view new_status) = nullptr;

    // ---- binding-site manager ----
    // The method create: a site of owner with tag, type and descriptor,
    // before next (0: at the end); the new id, -1 on error.
    BSID(*bs_create)
    (std::string_view tag, CVID owner, CVID type, std::string_view descriptor, BSID next) = nullptr;
    // Creation for derivation: the row points at next without relinking.
    BSID(*bs_create_copy)
    (CVID owner, std::string_view tag, CVID type, std::string_view descriptor, BSID next) = nullptr;
    // The method delete of a site.
    bool (*bs_delete)(BSID bs) = nullptr;
    // Records of eight texts (nine with the binding-site column) for every
    // member of the project and requested attribute; nullopt on failure.
    std::optional<std::vector<std::string>> (*project_member_info)(
        CVID project, std::string_view root, const std::vector<std::string>& attrs,
        const std::vector<std::string>& cache_templates,
        const std::vector<std::string>& path_templates, bool with_site) = nullptr;
    // The cache-file list of the last listing; nullopt before the first.
    std::optional<std::vector<std::string>> (*project_cachefile_info)() = nullptr;
};

// The table the managers fill and read.
MgrsPeers& mgrs_peers();

// Pushes 4307 for an operation whose manager is not installed; false.
bool mgrs_peer_missing(const char* what);

// The calls of access control that the other managers make, through the
// table. A missing manager refuses (4307); what the caller may do is then
// nothing: checks count as switched on, the caller has no privilege and
// no name.
bool mgrs_chk_access(CVID cv, int modes);
bool mgrs_chk_secur(std::string_view op, CVID cv, const RuleArgs& args);
bool mgrs_audit(std::string_view op, CVID cv, const RuleArgs& args);
bool mgrs_checks_enabled();
std::int32_t mgrs_caller_privileges();
std::string mgrs_caller_user();
std::string mgrs_caller_role();
