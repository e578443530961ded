// What the version managers and the method pattern use of the other
// managers: access control, the attribute manager and the binding-site
// manager. Each of those managers fills its part of the table with its
// install function, before any method runs; a test fills it with its own.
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

    // ---- attribute manager ----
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
};

// The table the managers fill and read.
MgrsPeers& mgrs_peers();

// Pushes 4307 for an operation whose manager is not installed; false.
bool mgrs_peer_missing(const char* what);
