// The object method pattern, written once for every manager.
//
// A method that changes the repository runs: argument checks, the access
// check, the security rules, its state checks, a pre-trigger, a
// transaction, the method attribute named like the operation (or the
// built-in default when there is none), the modify time, the audit, its
// events, the commit and a post-trigger. Triggers and method attributes are
// attributes of type tqc_method, looked up on an object and its inheritance
// chain (mgrs_peers().find_method) and evaluated with a Taqen argument list.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/methods.h"

// ---- Arguments of triggers and method attributes ---------------------------------

// One argument: a version, a binding site, a text, a boolean, an integer, a
// time or a value cell as it stands.
struct MgrsArg {
    enum class Kind { Cv, Bs, Text, Bool, Int, Time, Cell };
    Kind kind;
    std::int32_t i = 0;
    std::string_view text;
    const DVAL* cell = nullptr;

    static MgrsArg cv(CVID id) { return {Kind::Cv, id, {}, nullptr}; }
    static MgrsArg bs(BSID id) { return {Kind::Bs, id, {}, nullptr}; }
    static MgrsArg str(std::string_view t) { return {Kind::Text, 0, t, nullptr}; }
    static MgrsArg boolean(bool b) { return {Kind::Bool, b ? 1 : 0, {}, nullptr}; }
    static MgrsArg integer(std::int32_t v) { return {Kind::Int, v, {}, nullptr}; }
    static MgrsArg time(std::int32_t v) { return {Kind::Time, v, {}, nullptr}; }
    static MgrsArg value(const DVAL* c) { return {Kind::Cell, 0, {}, c}; }
};
using MgrsArgList = std::initializer_list<MgrsArg>;

// An argument block built from the list in a context below parent, freed
// on scope exit.
class MgrsArgs {
public:
    MgrsArgs(MTXID parent, std::span<const MgrsArg> args);
    MgrsArgs(const MgrsArgs&) = delete;
    MgrsArgs& operator=(const MgrsArgs&) = delete;
    ~MgrsArgs();
    bool ok() const { return args_ != nullptr; }
    TQCARGS* get() const { return args_; }

private:
    TQCARGS* args_;
};

// ---- Manager contexts -----------------------------------------------------------

// The long-lived memory context of the managers, opened on first use;
// MTXID_BAD when it cannot be opened.
MTXID mgrs_mtx();

// A sub-context of the managers' context, closed on scope exit.
class MgrsScratch {
public:
    MgrsScratch();
    MgrsScratch(const MgrsScratch&) = delete;
    MgrsScratch& operator=(const MgrsScratch&) = delete;
    ~MgrsScratch();
    bool ok() const { return mtx_ != MTXID_BAD; }
    MTXID mtx() const { return mtx_; }

private:
    MTXID mtx_;
};

// ---- Lookup and evaluation -------------------------------------------------------------

// The outcome of a method lookup.
struct MgrsMethod {
    enum class State { Error, None, Found };
    State state = State::None;
    ATREF at = ATREF_NULL;
    bool error() const { return state == State::Error; }
    bool found() const { return state == State::Found; }
};
// Looks the method attribute up on the object (a null object has none).
MgrsMethod mgrs_find_method(CVID on, std::string_view name);

// Evaluates a found method attribute; the result lands in result, owned by
// mtx. False after messages.
bool mgrs_eval(const MgrsMethod& m, std::string_view name, std::span<const MgrsArg> args, MTXID mtx,
               DVAL* result);
// A boolean method: nullopt when the call failed or the result is not a
// boolean (13505 with the name).
std::optional<bool> mgrs_eval_bool(const MgrsMethod& m, std::string_view name,
                                   std::span<const MgrsArg> args);
// A version method: the id (0 for a null version), CVID_BAD when the call
// failed or the result is no compver (7207 with the name).
CVID mgrs_eval_cv(const MgrsMethod& m, std::string_view name, std::span<const MgrsArg> args);
// A string method: nullopt when the call failed or the result is no string
// (7207 with the name).
std::optional<std::string> mgrs_eval_string(const MgrsMethod& m, std::string_view name,
                                            std::span<const MgrsArg> args);

// A pre-trigger: true when absent or when it returned TRUE. FALSE refuses
// without a message of its own; a lookup error or a result of another type
// (13505) refuses too.
bool mgrs_pre_trigger(CVID on, std::string_view name, std::span<const MgrsArg> args);
// A post-trigger: nullopt when absent; otherwise whether it ran and returned
// TRUE (a failed call or another type counts as false).
std::optional<bool> mgrs_post_trigger(CVID on, std::string_view name,
                                      std::span<const MgrsArg> args);

// ---- The pattern of a boolean method ------------------------------------------------

// What one boolean operation does around its default. Every member is
// optional.
struct MgrsMethodSpec {
    std::string_view name;  // the operation and its method attribute
    CVID object = 0;        // the object the checks apply to
    CVID lookup = 0;        // where hooks are looked up (0: object)
    int access = 0;         // modes of the access check, on access_on
    CVID access_on = 0;     // 0: object
    std::string_view rule;  // security rule operation, "" for none
    const RuleArgs* rule_args = nullptr;
    bool audit = false;                 // audit under the rule name
    bool audit_with_rule_args = false;  // audit with the rule arguments
    std::string_view pre_trigger;       // "" for none
    std::string_view post_trigger;      // "" for none; its result is not used
    std::span<const CVID> touch;        // versions to touch after success
};

// Runs the pattern: access, rule, state (when given), pre-trigger,
// transaction, method attribute with hook_args or dflt, touches, audit,
// commit, post-trigger with post_args. False when any step refused or
// failed; a failure after the transaction started cancels it.
bool mgrs_run_method(const MgrsMethodSpec& spec, std::span<const MgrsArg> hook_args,
                     const std::function<bool()>& dflt,
                     const std::function<bool()>& state = nullptr,
                     std::span<const MgrsArg> post_args = {});

// ---- The method tables of the virtual machine ------------------------------------------

// Each manager adds its compver and bindsite operations; mgrs_install_methods
// hands the merged tables to the virtual machine, and additions after it are
// handed over again. Two managers claiming one index is an assertion failure.
void mgrs_add_cv_methods(std::span<const ObjMethodEntry> entries);
void mgrs_add_bs_methods(std::span<const ObjMethodEntry> entries);
void mgrs_install_methods();

// Argument readers for operations: the argument as a text ("" when it is
// not one), as an integer or id, and whether it is a null object.
std::string_view mgrs_arg_text(const ObjMethodCall& call, int i);
std::int32_t mgrs_arg_int(const ObjMethodCall& call, int i);
// Stores a string result of an operation (in the call's context).
bool mgrs_set_string(ObjMethodCall& call, std::string_view text);
