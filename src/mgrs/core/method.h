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

// ---- The method sequence ---------------------------------------------------------

// What a state check of an operation answers: go on, refuse (its message
// pushed), or nothing to change (the operation succeeds without a
// transaction, an audit or a trigger).
enum class MgrsState { Go, Refuse, Unchanged };

// One operation that changes the repository. Every member is optional; an
// operation names the steps it has, and mgrs_run_method runs them in the one
// order of the sequence:
//
//   prepare, access, rule, state, pre-trigger, transaction, recheck, method
//   attribute or default, touches, audit, events, commit, post-trigger.
//
// With checks_in_tx the transaction opens before prepare instead, so that
// the checks read, under the write lock, what another engine committed last.
struct MgrsMethodSpec {
    std::string_view name;          // the method attribute; "" when the built-in body always runs
    CVID object = 0;                // the object the checks and the audit apply to
    CVID lookup = 0;                // where hooks are looked up (0: object); state may move it
    std::span<const MgrsArg> args;  // of the pre-trigger and the method attribute
    bool checks_in_tx = false;

    // Reads what the checks need (the object, rule arguments); false after
    // messages.
    std::function<bool(CVID& object)> prepare;
    int access = 0;      // modes of the access check, on access_on
    CVID access_on = 0;  // 0: object
    // Security rule operations, checked in this order ("" for none); the
    // second is for an operation that counts as two (create with a value).
    std::string_view rule;
    std::string_view rule2;
    const RuleArgs* rule_args = nullptr;
    // The operation's state checks; may set where the hooks are looked up.
    std::function<MgrsState(CVID& lookup)> state;
    std::string_view pre_trigger;  // "" for none
    // Checks repeated inside the transaction (what may have changed since).
    std::function<bool(CVID& lookup)> recheck;

    // The built-in work when no method attribute takes over; for an
    // operation that makes a version or a site, it sets *made.
    std::function<bool()> dflt;
    // The id of what the operation makes. The method attribute must then
    // return a compver (7207), which lands here. On failure it holds 0 for
    // a refusal and -1 for an error; the steps of the operation set it for
    // their own failures, and tx_failed is what it holds when the
    // transaction cannot open or commit.
    std::int32_t* made = nullptr;
    std::int32_t tx_failed = 0;

    std::span<const CVID> touch;     // versions to touch after success
    std::function<bool()> touch_fn;  // touches of the operation's own rule
    // Audit records written, in this order, under these operation names.
    std::string_view audit;
    std::string_view audit2;
    bool audit_with_rule_args = false;
    std::function<void()> events;   // events the operation raises itself
    std::string_view post_trigger;  // "" for none; its result is not used
    std::span<const MgrsArg> post_args;
};

// Runs the operation. False when any step refused or failed; a failure after
// the transaction opened cancels it, with the events raised inside. A
// manager that a step needs and that is not installed fails the operation
// before any step runs (4307).
bool mgrs_run_method(const MgrsMethodSpec& spec);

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
