// The C-call bridge: how Taqen code calls C. A CCALL instruction names a
// LINK whose module and function names form a key "module:function"; the
// bridge finds the binding of that key in the master list, hands it the
// Taqen arguments as typed C values and turns the result the binding
// reports into a value cell.
//
// Bindings are one line of a module table each. ccall_bind<&fn>() makes a
// binding of a plain C++ function, its argument and result kinds deduced
// from the signature:
//
//     std::string Path_Ccall_AddName(std::string_view dir, std::string_view name);
//     constexpr CcallEntry kPathTable[] = {
//         {"Path:Path_Ccall_AddName", ccall_bind<&Path_Ccall_AddName>()},
//     };
//
// A binding never converts between kinds: a wrong count pushes 3900, a wrong
// kind 3901, and the call fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "emi/msgno.h"
#include "tqc/value/bnry.h"
#include "tqc/value/dval.h"

struct XCON;
struct LINK;

// Argument and result kinds. 5 to 7 are not used.
enum CcallKind : int {
    CK_NONE = 0,    // no result
    CK_INT = 1,     // integral types 1 to 10
    CK_FLOAT = 2,   // float
    CK_TEXT = 3,    // the characters of a string
    CK_BINARY = 4,  // a binary object
    CK_INTV = 8,    // an array of integral elements
    CK_FLTV = 9,    // an array of floats
    CK_STRV = 10,   // an array of strings
    CK_DVAL = 11,   // a table, generic or composite: the cell itself
    CK_BINV = 12,   // an array of binaries
};

inline constexpr int CCALL_MAXARGS = 10;

// One argument as a binding receives it. Texts, binaries and arrays point
// into the Taqen values or into storage the bridge keeps for the call; they
// are valid until the binding returns. count is the length of a text or
// binary and the number of elements of an array.
struct CcallArg {
    CcallKind kind = CK_NONE;
    std::int32_t count = 0;
    union {
        std::int32_t i;
        float f;
        const char* text;  // NUL-terminated, never null
        const BNRY* bin;
        const std::int32_t* intv;
        const float* fltv;
        const char* const* strv;  // never null entries
        const BNRY* const* binv;
        DVAL* dval;
    };
    CcallArg() : i(0) {}

    std::string_view view() const { return {text, static_cast<std::size_t>(count)}; }
};

// The result a binding reports. Storage is owned here, so a binding may
// hand over text from a static buffer; the bridge copies it into the
// caller's activation context.
struct CcallResult {
    std::int32_t i = 0;
    float f = 0;
    bool null_text = false;          // CK_TEXT: null reads as ""
    std::string bytes;               // CK_TEXT, CK_BINARY
    std::vector<std::int32_t> ints;  // CK_INTV
    std::vector<float> floats;       // CK_FLTV
    std::vector<std::string> texts;  // CK_STRV, CK_BINV
};

// The call record: name set before the binding runs (the function part of
// the key; a hand-written binding may set its own), kind and value set by
// ccall_setret, context the caller's activation context.
struct CCALLREC {
    const char* name = nullptr;
    CcallKind kind = CK_NONE;
    CcallResult value;
    MTXID context = MTXID_BAD;
};

// The binding signature: true once the result (or none) is set, false after
// a message was pushed to refuse the call.
using CcallFn = bool (*)(CCALLREC& rec, std::span<const CcallArg> args);

struct CcallEntry {
    const char* key;  // "module:function"
    CcallFn fn;
};

// ---- results ------------------------------------------------------------------
void ccall_setret(CCALLREC& rec, std::int32_t value);
void ccall_setret(CCALLREC& rec, float value);
void ccall_setret(CCALLREC& rec, const char* text);  // null allowed
void ccall_setret(CCALLREC& rec, std::string text);
void ccall_setret(CCALLREC& rec, std::vector<std::int32_t> values);
void ccall_setret(CCALLREC& rec, std::vector<float> values);
void ccall_setret(CCALLREC& rec, std::vector<std::string> texts);
// The bytes of a binary result, and an array of binaries.
struct CcallBytes {
    std::string bytes;
};
void ccall_setret(CCALLREC& rec, CcallBytes bytes);
void ccall_setret(CCALLREC& rec, std::vector<CcallBytes> binaries);

// Push 3900 / 3901 (severity 1) with the binding's name; both return false
// so that a binding can `return ccall_argcount_error(rec.name);`.
bool ccall_argcount_error(const char* name);
bool ccall_argtype_error(const char* name);

// ---- the master list ----------------------------------------------------------
// Appends a module table (kept by address; it must live for the process).
// Tables are searched in the order they were added; the first match wins.
void ccall_add_table(std::span<const CcallEntry> table);
// The binding of a key, searched linearly; nullptr when none.
CcallFn ccall_find(std::string_view key);
// The number of keys in all tables.
int ccall_key_count();

// ---- secrets in the trace -----------------------------------------------------
// Arguments of these keys are printed masked in the trace: bit i of the mask
// stands for argument i + 1.
unsigned ccall_secret_args(std::string_view key);

// A process-wide flag a binding sets to make the bridge abort the running
// Taqen code once it has returned (3906).
extern bool ccall_abort_requested;

// ---- the bridge -----------------------------------------------------------------
// The handler of CCALL and PCCALL.
int exec_op_ccall(XCON* xcon);
// Performs the call of the instruction at the context's pc through link;
// module and function are the names when the link is not yet resolved.
bool ccall_exec(XCON* xcon, LINK* link, const char* module, const char* function);

// The storage that array arguments of one call need, made when the first
// of them needs it: a call of scalars and texts, the usual one, builds and
// clears no vectors.
struct CcallArgStore {
    struct Arrays {
        std::vector<std::int32_t> ints[CCALL_MAXARGS];
        std::vector<float> floats[CCALL_MAXARGS];
        std::vector<const char*> texts[CCALL_MAXARGS];
        std::vector<const BNRY*> bins[CCALL_MAXARGS];
    };
    std::unique_ptr<Arrays> arrays;
    Arrays& need() {
        if (!arrays) arrays = std::make_unique<Arrays>();
        return *arrays;
    }
};
// One initialised (dereferenced) argument cell as argument i of the call;
// false with a message when an array cannot be converted.
bool ccall_marshal_arg(CcallArgStore& store, int i, const DVAL* cell, CcallArg* out);
// The result cell for the instruction's C-call mode (one process-wide cell,
// valid until the next call) with heap parts in rec.context; nullptr after
// 3903 or 3904.
DVAL* ccall_convert_result(CCALLREC& rec, int mode);

// ---- deduction of kinds from a C++ signature -----------------------------------
namespace ccall_detail {

template <class T>
struct ArgKind;
template <>
struct ArgKind<std::int32_t> {
    static constexpr CcallKind kind = CK_INT;
    static std::int32_t get(const CcallArg& a) { return a.i; }
};
template <>
struct ArgKind<bool> {
    static constexpr CcallKind kind = CK_INT;
    static bool get(const CcallArg& a) { return a.i != 0; }
};
template <>
struct ArgKind<float> {
    static constexpr CcallKind kind = CK_FLOAT;
    static float get(const CcallArg& a) { return a.f; }
};
template <>
struct ArgKind<double> {
    static constexpr CcallKind kind = CK_FLOAT;
    static double get(const CcallArg& a) { return a.f; }
};
template <>
struct ArgKind<std::string_view> {
    static constexpr CcallKind kind = CK_TEXT;
    static std::string_view get(const CcallArg& a) { return a.view(); }
};
template <>
struct ArgKind<const char*> {
    static constexpr CcallKind kind = CK_TEXT;
    static const char* get(const CcallArg& a) { return a.text; }
};
template <>
struct ArgKind<const BNRY*> {
    static constexpr CcallKind kind = CK_BINARY;
    static const BNRY* get(const CcallArg& a) { return a.bin; }
};
template <>
struct ArgKind<std::span<const std::int32_t>> {
    static constexpr CcallKind kind = CK_INTV;
    static std::span<const std::int32_t> get(const CcallArg& a) {
        return {a.intv, static_cast<std::size_t>(a.count)};
    }
};
template <>
struct ArgKind<std::span<const float>> {
    static constexpr CcallKind kind = CK_FLTV;
    static std::span<const float> get(const CcallArg& a) {
        return {a.fltv, static_cast<std::size_t>(a.count)};
    }
};
template <>
struct ArgKind<std::span<const char* const>> {
    static constexpr CcallKind kind = CK_STRV;
    static std::span<const char* const> get(const CcallArg& a) {
        return {a.strv, static_cast<std::size_t>(a.count)};
    }
};
template <>
struct ArgKind<std::span<const BNRY* const>> {
    static constexpr CcallKind kind = CK_BINV;
    static std::span<const BNRY* const> get(const CcallArg& a) {
        return {a.binv, static_cast<std::size_t>(a.count)};
    }
};
template <>
struct ArgKind<DVAL*> {
    static constexpr CcallKind kind = CK_DVAL;
    static DVAL* get(const CcallArg& a) { return a.dval; }
};

template <class R>
void set_result(CCALLREC& rec, R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, bool>) {
        ccall_setret(rec, static_cast<std::int32_t>(r ? 1 : 0));
    } else if constexpr (std::is_integral_v<T>) {
        ccall_setret(rec, static_cast<std::int32_t>(r));
    } else if constexpr (std::is_floating_point_v<T>) {
        ccall_setret(rec, static_cast<float>(r));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (r) {
            ccall_setret(rec, std::move(*r));
        } else {
            ccall_setret(rec, static_cast<const char*>(nullptr));
        }
    } else {
        ccall_setret(rec, std::forward<R>(r));
    }
}

template <class... Args>
constexpr bool takes_rec() {
    if constexpr (sizeof...(Args) == 0) {
        return false;
    } else {
        return std::is_same_v<std::tuple_element_t<0, std::tuple<Args...>>, CCALLREC&>;
    }
}

template <auto Fn, class Sig>
struct Binder;

// R fn(Args...) and R fn(CCALLREC&, Args...): the record is handed through
// and takes no argument position.
template <auto Fn, class R, class... Args>
struct Binder<Fn, R (*)(Args...)> {
    template <std::size_t... I>
    static bool call(CCALLREC& rec, std::span<const CcallArg> args, std::index_sequence<I...>) {
        constexpr bool with_rec = takes_rec<Args...>();
        constexpr std::size_t skip = with_rec ? 1 : 0;
        using Params = std::tuple<std::remove_cvref_t<Args>...>;
        constexpr CcallKind kinds[] = {ArgKind<std::tuple_element_t<I + skip, Params>>::kind...,
                                       CK_NONE};
        for (std::size_t k = 0; k < sizeof...(I); ++k) {
            if (args[k].kind != kinds[k]) return ccall_argtype_error(rec.name);
        }
        auto invoke = [&] {
            if constexpr (with_rec) {
                return Fn(rec, ArgKind<std::tuple_element_t<I + skip, Params>>::get(args[I])...);
            } else {
                return Fn(ArgKind<std::tuple_element_t<I, Params>>::get(args[I])...);
            }
        };
        if constexpr (std::is_void_v<R>) {
            invoke();
        } else {
            set_result(rec, invoke());
        }
        return true;
    }

    static bool thunk(CCALLREC& rec, std::span<const CcallArg> args) {
        constexpr bool with_rec = takes_rec<Args...>();
        constexpr std::size_t n = sizeof...(Args) - (with_rec ? 1 : 0);
        if (args.size() != n) return ccall_argcount_error(rec.name);
        return call(rec, args, std::make_index_sequence<n>{});
    }
};

}  // namespace ccall_detail

// The binding of a C++ function whose parameters (after an optional leading
// CCALLREC&) and result have kinds: int32_t or bool (int), float or double
// (float), std::string_view or const char* (string), const BNRY* (binary),
// std::span<const int32_t | const float | const char* const | const BNRY*
// const> (arrays), DVAL* (value). Results: void, integers, bool, float,
// std::string, std::optional<std::string> (nullopt: null text), const
// char*, the vectors of ccall_setret, CcallBytes.
template <auto Fn>
constexpr CcallFn ccall_bind() {
    return &ccall_detail::Binder<Fn, decltype(Fn)>::thunk;
}
