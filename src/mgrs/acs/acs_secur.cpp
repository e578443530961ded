// The security check's entry and result, reading the security tables, the
// audit, and the role check.
#include <cstdio>

#include "emi/emi.h"
#include "mgrs/acs/acs_internal.h"
#include "mgrs/core/method.h"
#include "tqc/exec/embed.h"
#include "tqc/value/dstr.h"

namespace {

constexpr const char* kOperNames[] = {
    "attr_create", "attr_delete",  "attr_modify",  "attr_set_value", "attr_value",
    "bsite_bind",  "bsite_create", "bsite_delete", "bsite_modify",   "cv_build",
    "cv_create",   "cv_delete",    "cv_modify",    "cv_reconfigure", "cv_set_status",
    "cv_relate",   "cv_unrelate",  "set_role",
};

constexpr const char* kRootTable = "security_root";

bool is_oper_name(std::string_view name) {
    for (const char* op : kOperNames)
        if (name == op) return true;
    return false;
}

void build_opers() {
    auto& opers = acs_state().opers;
    opers.clear();
    for (const char* op : kOperNames) opers.push_back(AcsOper{op});
}

// Builds the argument list of the audit and eval methods: the operation,
// the version, the names, the values (and, for the audit, success).
TQCARGS* check_args(MTXID mtx, std::string_view op, CVID cv, const RuleArgs* args) {
    TQCARGS* a = interp_args_create(mtx);
    if (a == nullptr) return nullptr;
    std::vector<std::string_view> names, values;
    if (args != nullptr) {
        names.assign(args->names.begin(), args->names.end());
        values.assign(args->values.begin(), args->values.end());
    }
    if (!interp_args_add_string(a, op) || !interp_args_add_int(a, cv, BT_CV) ||
        !interp_args_add_strv(a, names) || !interp_args_add_strv(a, values)) {
        interp_args_destroy(a);
        return nullptr;
    }
    return a;
}

// The verdict of an eval rule: the administration version's own attribute
// run as a method.
int eval_attr(const AcsCheck& check, std::string_view attr) {
    CVID admin = acs_state().admin;
    ATREF at = acs_admin_attr(admin, attr, false);
    if (at == ATREF_BAD) return VERDICT_NO;
    if (at == ATREF_NULL) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_NO_EVAL_ATTR, attr);
        return VERDICT_NO;
    }
    MgrsScratch scratch;
    if (!scratch.ok()) return VERDICT_NO;
    TQCARGS* args = check_args(scratch.mtx(), check.operation, check.cv, check.args);
    if (args == nullptr) return VERDICT_NO;
    DVAL result{};
    bool ok = acs_eval_attr(at, attr, args, scratch.mtx(), &result);
    interp_args_destroy(args);
    if (!ok || !is_init(&result)) return VERDICT_NO;
    int bt = dval_get_gnrcbt(&result);
    if (bt == BT_INTEGER) {
        int v = dval_get_ival(&result);
        return v == VERDICT_YES || v == VERDICT_NO || v == VERDICT_SILENT_NO ? v : VERDICT_NO;
    }
    if (bt == BT_BOOLEAN) return dval_get_ival(&result) ? VERDICT_YES : VERDICT_NO;
    return VERDICT_NO;
}

// Reads and parses every table, those named by "use" included; false only
// when a text cannot be opened.
bool read_tables(CVID admin) {
    AcsRuleSet& set = acs_state().rules;
    set.clear();
    set.table_index(kRootTable);
    MgrsScratch scratch;
    if (!scratch.ok()) return false;
    for (std::size_t t = 0; t < set.tables.size(); ++t) {
        const std::string name = set.tables[t].name;
        DVAL value{};
        bool read = acs_attr_value(admin, name, true, true, scratch.mtx(), &value);
        const int bt = is_init(&value) ? dval_get_gnrcbt(&value) : BT_VOID;
        if (read && bt != BT_VOID && bt != BT_STRING)
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_ATTR_TYPE, name, "string");
        if (!read && t == 0) {
            // An absent root table allows everything; one that cannot be
            // read must not: every check refuses until the tables are read.
            acs_state().rules_unreadable = true;
            return false;
        }
        if (!read || bt != BT_STRING) {
            if (t != 0) EMI_PUSH(EMI_SERIOUS, MSG_ACS_NO_ATTR, name);
            continue;
        }
        std::string text = dstr_getstr(&value);
        acs_parse_table(set, static_cast<int>(t), text, is_oper_name);
    }
    std::vector<std::string_view> opers(std::begin(kOperNames), std::end(kOperNames));
    acs_build_index(set, opers);
    return true;
}

}  // namespace

AcsOper* acs_find_oper(std::string_view name) {
    for (auto& op : acs_state().opers)
        if (name == op.name) return &op;
    return nullptr;
}

CVID acs_admin_cv() {
    return acs_state().admin;
}

namespace {

// Reads the roles and the tables of the administration version.
bool read_secur(CVID admin) {
    AcsState& s = acs_state();
    s.rules_unreadable = false;
    s.secur_stale = false;
    // The engine reads its own configuration: no check applies to it.
    const bool was_enabled = s.enabled;
    s.enabled = false;
    if (!acs_init_roles(admin)) EMI_PUSH(EMI_SERIOUS, MSG_ACS_PRIV_INIT);
    bool ok = read_tables(admin);
    s.enabled = was_enabled;
    return ok;
}

// A check being evaluated (rules that run eval attributes check again).
struct CheckScope {
    CheckScope() { ++acs_state().checking; }
    ~CheckScope() { --acs_state().checking; }
    CheckScope(const CheckScope&) = delete;
    CheckScope& operator=(const CheckScope&) = delete;
};

}  // namespace

bool acs_init_secur(CVID admin) {
    if (admin == CVID_NULL || admin == CVID_BAD) return false;
    AcsState& s = acs_state();
    s.admin = admin;
    // The administrator's name may need the router: asked now, with the
    // configuration, not in the middle of a check.
    acs_admin_user();
    build_opers();
    return read_secur(admin);
}

void acs_secur_stale() {
    acs_state().secur_stale = true;
}

void acs_refresh_secur() {
    AcsState& s = acs_state();
    if (!s.secur_stale || s.checking > 0 || !s.roles_built || s.admin == CVID_NULL) return;
    // What the reading says of itself belongs to no caller's operation; a
    // table that cannot be read refuses every check with its own message.
    // The operations (and their pending audits) stay as they are.
    EmiTag tag;
    read_secur(s.admin);
    emi_clear(tag);
}

bool acs_chk_secur(std::string_view operation, CVID cv, const RuleArgs& args) {
    AcsState& s = acs_state();
    if (!s.enabled) return true;
    acs_refresh_secur();
    CheckScope checking;
    const std::int32_t privileges = acs_caller_privileges();
    // Only the administrator user passes without the rules: the privilege
    // bit alone, which a role definition can give anybody, does not.
    if (acs_caller_user() == acs_admin_user() &&
        (operation == "set_role" || (privileges & PRIV_ADMIN) != 0))
        return true;
    AcsOper* op = acs_find_oper(operation);
    if (op == nullptr) {
        // Before the tables are read, or not one of the checked operations
        // (a caller's error): refused.
        if (s.opers.empty())
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_NOT_ALLOWED, operation,
                     "The security rules are not initialized.");
        else
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_BAD_ARGUMENT, operation);
        return false;
    }
    if (!op->checked) return true;
    if (s.rules_unreadable) {
        EMI_PUSH(EMI_SERIOUS, MSG_ACS_NOT_ALLOWED, operation,
                 "The security rules could not be read.");
        return false;
    }

    AcsCheck check;
    check.operation = operation;
    check.cv = cv;
    check.args = &args;
    check.privileges = privileges;
    check.eval_attr = eval_attr;
    for (std::size_t i = 0; i < args.names.size(); ++i) {
        int code = acs_rulearg_code(args.names[i]);
        if (code == 0) {
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_BAD_ARGUMENT, args.names[i]);
            return false;
        }
        check.bound[code] = i < args.values.size() ? args.values[i] : std::string();
    }
    // A check started inside an eval attribute works on its own copy of the
    // tables' working fields, so that the outer check's states survive.
    AcsRuleSet& set = s.rules;
    std::vector<AcsTable> saved = set.tables;
    for (auto& t : set.tables) t.state = 0;
    bool evaluated = set.tables.empty() ? true : acs_eval_table(set, 0, check);
    AcsTable result = set.tables.empty() ? AcsTable{} : set.tables[0];
    for (std::size_t i = 0; i < saved.size() && i < set.tables.size(); ++i)
        set.tables[i] = saved[i];
    if (!evaluated) return false;

    const bool allowed = result.verdict == VERDICT_YES;
    op = acs_find_oper(operation);
    op->audit_pending = false;
    switch (result.audit) {
        case AUDIT_ALWAYS:
            op->audit_pending = true;
            break;
        case AUDIT_IFYES:
            op->audit_pending = allowed;
            break;
        case AUDIT_IFNO:
            if (!allowed) {
                op->audit_pending = true;
                acs_audit(operation, cv, args, false);
            }
            break;
        default:
            break;
    }
    if (!allowed && result.verdict != VERDICT_SILENT_NO) {
        std::string message = result.message.value_or("Security violation.");
        if (cv != CVID_NULL)
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_NOT_ALLOWED_ON, operation, acs_object_text(cv), message);
        else
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_NOT_ALLOWED, operation, message);
    }
    return allowed;
}

bool acs_audit(std::string_view operation, CVID cv, const RuleArgs& args, bool success) {
    if (!acs_enabled()) return true;
    AcsOper* op = acs_find_oper(operation);
    if (op == nullptr || !op->audit_pending) return true;
    op->audit_pending = false;
    ATREF at = acs_admin_attr(acs_state().admin, "audit", false);
    if (at == ATREF_BAD) return false;
    if (at == ATREF_NULL) {
        std::string op_text(operation);
        std::printf(success ? "AUDIT:  %s succeeded by %s as %s.\n"
                            : "AUDIT:  %s attempt failed by %s as %s.\n",
                    op_text.c_str(), acs_caller_user().c_str(), acs_caller_role().c_str());
        std::fflush(stdout);
        return true;
    }
    MgrsScratch scratch;
    if (!scratch.ok()) return false;
    TQCARGS* a = check_args(scratch.mtx(), operation, cv, &args);
    if (a == nullptr) return false;
    if (!interp_args_add_int(a, success ? 1 : 0, BT_BOOLEAN)) {
        interp_args_destroy(a);
        return false;
    }
    DVAL result{};
    bool ok = acs_eval_attr(at, "audit", a, scratch.mtx(), &result);
    interp_args_destroy(a);
    if (!ok || !is_init(&result) || dval_get_gnrcbt(&result) != BT_BOOLEAN) return false;
    return dval_get_ival(&result) != 0;
}

bool acs_chk_role(std::string_view role) {
    RuleArgs args;
    args.add("role", role);
    if (!acs_chk_secur("set_role", CVID_NULL, args)) return false;
    return acs_audit("set_role", CVID_NULL, args, true);
}
