// Value cells: construction, type-word rewrites, temporaries, names, dumps.
#include "tqc/value/dval.h"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/assert.h"
#include "tqc/value/dval_hooks.h"

namespace {

constexpr std::uint32_t kFillerMask = 0xFFFF;
// Covers bits 16-22 only, so a flag argument wider than seven bits can't spill into the generic
// marker at bit 23.
constexpr std::uint32_t kFlagMask = 0x7F0000;
constexpr std::uint32_t kGenericPattern =
    (static_cast<std::uint32_t>(BT_VOID) << 24) | DVAL_GENERIC_MARK;

// Indexed directly by base type code, so the order must follow BaseType, with one entry for each
// code up to BT_LAST.
constexpr std::array<const char*, BT_LAST + 1> kTypeNames = {
    "*bad*",   "integer",   "boolean",     "enum", "bindsite",  "collector", "connector",
    "compver", "processor", "product",     "time", "float",     "string",    "array",
    "table",   "generic",   "*composite*", "void", "*pointer*", "binary",
};

DVAL template_cell;
std::array<DVAL, MAX_TMP_DVALS> tmp_dvals;

DvalExecHooks exec_hooks{};

// The type word for base type bt and the 7-bit flag field, keeping filler.
std::uint32_t rewrite(std::uint32_t old, int bt, int flags) {
    // Generic becomes void plus the marker; any other type drops the marker. With bt 15, flags 1
    // and filler 0x1234 the word is 0x11811234.
    std::uint32_t top = bt == BT_GENERIC ? kGenericPattern : static_cast<std::uint32_t>(bt) << 24;
    return (old & kFillerMask) | top | ((static_cast<std::uint32_t>(flags) << 16) & kFlagMask);
}

// Assembled by shifts, so neither the host's byte order nor the alignment of p matters.
std::uint32_t get_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

float dval_narrow_float(double d) {
    constexpr float kMax = std::numeric_limits<float>::max();
    // The largest float is 2^128 - 2^104 and half its ulp is 2^103. Doubles between that float and
    // this bound round down to it; the bound itself, a tie, goes to infinity.
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // These magnitudes must not reach the cast below, which is undefined for values outside
    // float's range. NaN is let through to it.
    if (std::fabs(d) > kMax && !std::isnan(d)) {
        float big = std::fabs(d) < overflow ? kMax : std::numeric_limits<float>::infinity();
        return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
}

DVAL* dval_create(MTXID mtx, int bt, int flags, MTXID utlval, DvalWord ptrval) {
    auto* d = static_cast<DVAL*>(mtx_alloc(mtx, sizeof(DVAL)));
    if (d == nullptr) return nullptr;
    // dval_set keeps the low 16 bits of the old word, so the word must be zeroed first or the
    // filler would be whatever the memory held.
    d->type = 0;
    dval_set(d, bt, flags, utlval, ptrval);
    return d;
}

DVAL* dval_make(int bt, int flags, MTXID utlval, DvalWord ptrval) {
    template_cell.type = 0;
    dval_set(&template_cell, bt, flags, utlval, ptrval);
    return &template_cell;
}

DVAL* dval_tmp(const DVAL* dval) {
    KIV_ASSERT(dval_tmps_used < MAX_TMP_DVALS);
    // The copy is shallow: a heap block is shared with the source cell. After dval_reset_tmps the
    // slots are handed out again from the first, overwriting earlier temporaries.
    DVAL* t = &tmp_dvals[dval_tmps_used++];
    *t = *dval;
    return t;
}

int dval_tmps_used = 0;

int dval_tmps_in_use() {
    return dval_tmps_used;
}

void dval_copy_cell(const DVAL* src, DVAL* dst) {
    KIV_ASSERT(src != nullptr && dst != nullptr);
    *dst = *src;
}

void dval_copy_cells(const DVAL* src, DVAL* dst, std::size_t n) {
    KIV_ASSERT(src != nullptr && dst != nullptr);
    // memmove, so the ranges may overlap, as when cells shift within one array.
    std::memmove(static_cast<void*>(dst), src, n * sizeof(DVAL));
}

void dval_set_basetype(DVAL* d, int bt) {
    KIV_ASSERT(bt >= 0 && bt <= BT_LAST);
    // Flags and filler survive, but the marker follows bt: giving a generic cell type 12 makes it
    // a plain string cell.
    d->type = rewrite(d->type, bt, dval_get_flags(d));
}

void dval_set_gnrcbt(DVAL* d, int bt) {
    KIV_ASSERT(bt >= 0 && bt <= BT_LAST);
    // Unlike dval_set_basetype this replaces the top byte alone, so a generic cell stays generic
    // and only its held type changes.
    d->type = (d->type & 0x00FFFFFFu) | (static_cast<std::uint32_t>(bt) << 24);
}

void dval_set_flags(DVAL* d, int flags) {
    d->type = (d->type & ~kFlagMask) | ((static_cast<std::uint32_t>(flags) << 16) & kFlagMask);
}

void dval_set_utlval(DVAL* d, MTXID utlval) {
    KIV_ASSERT(utlval >= 0);
    d->utlval = utlval;
}

const char* decl_basetype_name(int bt) {
    KIV_ASSERT(bt >= 0 && bt <= BT_LAST);
    return kTypeNames[bt];
}

// Null, an unknown name and "*bad*" itself all give BT_BAD, so decl_is_basetype_name is false for
// "*bad*".
int decl_basetype_code(const char* name) {
    if (name == nullptr) return BT_BAD;
    for (int bt = 0; bt <= BT_LAST; ++bt) {
        if (std::strcmp(kTypeNames[bt], name) == 0) return bt;
    }
    return BT_BAD;
}

bool decl_is_basetype_name(const char* name) {
    return decl_basetype_code(name) != BT_BAD;
}

void dval_decode(const unsigned char* bytes, DVAL* dval) {
    dval->type = get_be32(bytes);
    dval->utlval = static_cast<MTXID>(get_be32(bytes + 4));
    // Sign-extended to the full word, so a stored 0xFFFFFFFF reads back as -1 with no stale high
    // half.
    dval->ptrval = dw_int(static_cast<std::int32_t>(get_be32(bytes + 8)));
}

void dval_encode(const DVAL* dval, unsigned char* bytes) {
    put_be32(bytes, dval->type);
    put_be32(bytes + 4, static_cast<std::uint32_t>(dval->utlval));
    // Only the low 32 bits are written; an address would lose its upper half, so the cell must
    // hold an integer, float bits, a distance or an index by now.
    put_be32(bytes + 8, dval->ptrval.uval);
}

std::string dval_flags2str(const DVAL* dval) {
    static constexpr std::pair<std::uint32_t, const char*> kWords[] = {
        {DVAL_INIT, "INIT "}, {DVAL_ABSP, "ABSP "}, {DVAL_RELP, "RELP "}, {DVAL_SINX, "SINX "}};
    std::string s;
    for (auto [bit, word] : kWords) {
        if (dval->type & bit) s += word;
    }
    return s.empty() ? "(none)" : s;
}

namespace {

std::string format(const char* fmt, auto... args) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    // snprintf returns the length it wanted, not what it wrote: a 600-character result is cut to
    // the 511 that fit, and an error gives an empty string.
    return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(n, sizeof buf - 1));
}

const char* top_name(const DVAL* d) {
    int bt = dval_get_gnrcbt(d);
    // The top byte can hold up to 255 in a damaged cell, so it is checked before indexing the
    // table.
    return bt <= BT_LAST ? kTypeNames[bt] : "?";
}

}  // namespace

void dval_dump(const DVAL* dval, int depth, std::string& out) {
    MTXID u = dval->utlval;
    long parent = -1;
    // The parent is looked up only when utlval should name a context; otherwise the dump shows -1.
    if (dval_is_heap_type(dval) && u != MTXID_BAD && (is_init(dval) || is_absp(dval))) {
        parent = mtx_parent(u);
    }
    out += format("%*s dval(%p): bt = %s%-8s mtx = %ld (%ld) flags = %s", depth * 2, "",
                  static_cast<const void*>(dval), dval_is_generic(dval) ? "generic " : "",
                  top_name(dval), static_cast<long>(u), parent, dval_flags2str(dval).c_str());
    out += format(" ptrval = 0x%" PRIxPTR "\n", static_cast<std::uintptr_t>(dval->ptrval.word));
}

void dval_dump_elmt(const DVAL* dval, std::string& out) {
    out +=
        format("    dval(%p): bt = %s%-8s uval = 0x%lx flags = %s", static_cast<const void*>(dval),
               dval_is_generic(dval) ? "generic " : "", top_name(dval),
               static_cast<unsigned long>(dval->utlval), dval_flags2str(dval).c_str());
    out += format(" ptrval = 0x%-8" PRIxPTR "\n", static_cast<std::uintptr_t>(dval->ptrval.word));
}

// ---- the executor's pointer registry, reached through its hooks ----------

void dval_set_exec_hooks(const DvalExecHooks& hooks) {
    exec_hooks = hooks;
}

void dval_ptr_relocate(const DVAL* old_first, const DVAL* old_last, DVAL* new_first) {
    // A block that stayed at its address leaves its registered pointers valid, so the hook is
    // skipped.
    if (exec_hooks.ptr_relocate != nullptr && old_first != new_first) {
        exec_hooks.ptr_relocate(old_first, old_last, new_first);
    }
}

void dval_ptr_invalidate(const DVAL* first, const DVAL* last) {
    if (exec_hooks.ptr_invalidate != nullptr) exec_hooks.ptr_invalidate(first, last);
}

bool dval_ptr_any() {
    if (exec_hooks.ptr_invalidate == nullptr && exec_hooks.ptr_relocate == nullptr) return false;
    // Without a ptr_any hook the answer is true: callers then do the walk, which costs time but
    // misses no pointer.
    return exec_hooks.ptr_any == nullptr || exec_hooks.ptr_any();
}
