// Strings and comparisons: CONCAT, APPEND, MATCH, LESS, GTR, LEQ, GEQ,
// EQUAL, NEQ, NOT.
#include <charconv>
#include <list>
#include <string>
#include <utility>

#include "emi/emi.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "util/regex.h"

namespace {

bool is_pointer_cell(const DVAL* c) {
    return dval_get_gnrcbt(c) == BT_POINTER && !dval_is_generic(c);
}

// Decodes the right operand (popped) and the left one (TOS, read only).
bool operands(XCON* x, OPDESC* lop, OPDESC* rop) {
    if (!exec_operand(rop, x, x->pc, true, false)) return false;
    if (exec_depth(x) == 0) return exec_bad_code(x);
    if (!exec_tos_operand(lop, x, false, false)) {
        exec_free_consumed(rop);
        return false;
    }
    return true;
}

// A string value with its block: initialised, held by address, not
// generic, no pointer.
bool is_string_block(const DVAL* c) {
    constexpr std::uint32_t mask = 0xFF800000u | DVAL_INIT | DVAL_ABSP | DVAL_RELP;
    constexpr std::uint32_t want = (std::uint32_t{BT_STRING} << 24) | DVAL_INIT | DVAL_ABSP;
    return (c->type & mask) == want && c->ptrval.ptr != nullptr;
}

// The usual concatenation while a string is built: the left text a
// temporary of this activation on top of the stack (below the right one
// when that is on the stack too), the right one on top or a constant of
// the module. The right text is appended in place, without decoding the
// operands through the general path; false when the shape is another one,
// changing nothing.
bool concat_in_place(XCON* x, int* result) {
    const INST* in = x->pc;
    if (in->count != 0 || x->mtx == MTXID_BAD) return false;
    XSTK* s = x->xstk;
    const DVAL* r = nullptr;
    int popped = 0;
    if (in->admode == (AMT_STACK << 4) && in->operand == 0) {
        if (exec_depth(x) < 2) return false;
        r = s->cells + s->size - 1;
        popped = 1;
    } else if (in->admode == (AMT_SEGMENT << 4) && (in->operand >> 16) == OSID_DVAL) {
        if (exec_depth(x) < 1) return false;
        r = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
        if (r == nullptr) return false;
    } else {
        return false;
    }
    DVAL* l = s->cells + s->size - 1 - popped;
    if (!is_string_block(l) || !is_string_block(r) || l->utlval != x->mtx ||
        l->ptrval.ptr == r->ptrval.ptr)
        return false;
    DSTR* d = dstr_append(x->mtx, dval_get_block<DSTR>(l), dstr_view(dval_get_block<DSTR>(r)));
    if (d != nullptr) l->ptrval = dw_ptr(d);
    if (popped != 0) {
        exec_free_cell(s->cells + s->size - 1);
        --s->size;
    }
    if (d == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        *result = 0;
        return true;
    }
    exec_next(x);
    *result = 1;
    return true;
}

int op_concat(XCON* x) {
    if (int result; concat_in_place(x, &result)) return result;
    OPDESC lop, rop;
    if (!operands(x, &lop, &rop)) return 0;
    const DVAL* l = lop.dval;
    const DVAL* r = rop.dval;
    if (x->pc->count == 1) std::swap(l, r);
    if (dval_get_basetype(l) != BT_STRING || dval_get_basetype(r) != BT_STRING) {
        exec_free_consumed(&rop);
        return exec_bad_code(x);
    }
    MTXID mtx = exec_mtx(x);
    if (mtx == MTXID_BAD) return 0;
    DVAL* tos = exec_tos(x);
    std::string_view right = dstr_view(dstr_block(r));
    bool ok;
    const bool left_is_tos = l == lop.dval && lop.loc == OL_STACK &&
                             lop.stackindex == xstk_top_index(x->xstk) && !is_pointer_cell(tos);
    if (left_is_tos && tos->utlval == mtx && dstr_block(tos) != dstr_block(r)) {
        // The left text is a temporary of this activation on top of the
        // stack: append in place, so building a string costs amortised
        // constant time per character.
        DSTR* d = dstr_append(mtx, dstr_block(tos), right);
        ok = d != nullptr;
        if (ok) tos->ptrval = dw_ptr(d);
    } else {
        DSTR* d = dstr_create(mtx, dstr_view(dstr_block(l)));
        if (d != nullptr) d = dstr_append(mtx, d, right);
        ok = d != nullptr;
        if (ok) {
            DVAL v{};
            dval_set(&v, BT_STRING, F_INIT | F_ABSP, mtx, d);
            exec_replace_tos(x, &v);
        }
    }
    exec_free_consumed(&rop);
    if (!ok) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return 0;
    }
    exec_next(x);
    return 1;
}

// A string value that can grow in place: initialised, held by address, not
// generic, in a context of its own.
bool is_growable(const DVAL* c) {
    constexpr std::uint32_t mask = 0xFF800000u | DVAL_INIT | DVAL_ABSP | DVAL_RELP;
    constexpr std::uint32_t want = (std::uint32_t{BT_STRING} << 24) | DVAL_INIT | DVAL_ABSP;
    return (c->type & mask) == want && c->utlval != MTXID_BAD;
}

// The text APPEND takes from a source cell: a string's characters, or an
// integer's decimal digits (written into digits). False for any other cell.
bool source_text(const DVAL* c, char (&digits)[12], std::string_view* text) {
    constexpr std::uint32_t mask = 0xFF800000u | DVAL_INIT | DVAL_RELP;
    if ((c->type & mask) == ((std::uint32_t{BT_INTEGER} << 24) | DVAL_INIT)) {
        const auto end = std::to_chars(digits, digits + sizeof digits, c->ptrval.ival).ptr;
        *text = std::string_view(digits, static_cast<std::size_t>(end - digits));
        return true;
    }
    if (!is_string_block(c)) return false;
    *text = dstr_view(dval_get_block<DSTR>(c));
    return true;
}

// APPEND: the string grows in its own context, so that a text built piece by
// piece costs no copy of what it holds so far and nothing per constant or
// number appended.
int op_append(XCON* x) {
    // The usual source, a text among the module's constants, is taken as it
    // stands; every other one through the operand decoder.
    const INST* in = x->pc;
    OPDESC src{};
    if (in->admode == (AMT_SEGMENT << 4) && (in->operand >> 16) == OSID_DVAL) {
        auto* c = static_cast<DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
        if (c != nullptr && is_string_block(c)) src.dval = c;
    }
    if (src.dval == nullptr && !exec_operand(&src, x, in, true, false)) return 0;
    auto fail = [&](int result) {
        exec_free_consumed(&src);
        return result;
    };
    if (exec_depth(x) == 0) return fail(exec_bad_code(x));
    DVAL* top = exec_tos(x);
    DVAL* dst = is_pointer_cell(top) ? exec_deref(x, top) : top;
    if (dst == nullptr) return fail(0);
    if (dval_get_gnrcbt(dst) != BT_STRING || dval_is_generic(dst)) return fail(exec_bad_code(x));
    if (!is_init(dst)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return fail(0);
    }
    char digits[12];
    std::string_view text;
    if (!is_growable(dst) || !source_text(src.dval, digits, &text)) return fail(exec_bad_code(x));
    // dstr_append copes with a text that lies in the block it grows.
    DSTR* d = dstr_append(dst->utlval, dval_get_block<DSTR>(dst), text);
    if (d == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return fail(0);
    }
    dst->ptrval = dw_ptr(d);
    exec_free_consumed(&src);
    exec_next(x);
    return 1;
}

// Compiled patterns of the last few MATCH instructions, kept in a context
// of their own so that a matching loop allocates nothing.
class PatternCache {
public:
    regexp_program* get(const DVAL* pattern) {
        std::string key(dstr_view(dstr_block(pattern)));
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->second.prog;
            }
        }
        if (entries_.size() == CAPACITY) {
            mtx_close(entries_.back().second.mtx);
            entries_.pop_back();
        }
        MTXID mtx = MTX_OPEN();
        if (mtx == MTXID_BAD) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
            return nullptr;
        }
        regexp_program* prog = dstr_regcomp(mtx, pattern);
        if (prog == nullptr) {
            mtx_close(mtx);
            return nullptr;
        }
        entries_.emplace_front(std::move(key), Entry{mtx, prog});
        return prog;
    }

private:
    struct Entry {
        MTXID mtx;
        regexp_program* prog;
    };
    static constexpr std::size_t CAPACITY = 8;
    std::list<std::pair<std::string, Entry>> entries_;
};

int op_match(XCON* x) {
    static PatternCache cache;
    OPDESC lop, rop;
    if (!operands(x, &lop, &rop)) return 0;
    const DVAL* l = lop.dval;
    const DVAL* r = rop.dval;
    if (x->pc->count == 1) std::swap(l, r);
    if (dval_get_basetype(l) != BT_STRING || dval_get_basetype(r) != BT_STRING) {
        exec_free_consumed(&rop);
        return exec_bad_code(x);
    }
    regexp_program* prog = cache.get(r);
    bool matched = prog != nullptr && regexp_exec(prog, dstr_getstr(l));
    exec_free_consumed(&rop);
    if (prog == nullptr) return 0;
    DVAL v = dval_scalar(BT_BOOLEAN, matched ? 1 : 0);
    exec_replace_tos(x, &v);
    exec_next(x);
    return 1;
}

// The text a string operand of the usual shapes holds: a string block in
// place, or one that a stack or module pointer on the stack designates;
// nullptr for every other cell, which takes the operand decoder.
const DVAL* text_cell(XCON* x, const DVAL* c) {
    if (is_string_block(c)) return c;
    const XSTK* s = x->xstk;
    if (!is_pointer_cell(c) || !is_init(c)) return nullptr;
    if (is_relp(c)) {
        const std::int64_t at = (c - s->cells) + std::int64_t{c->ptrval.ival};
        if (c < s->cells || at < 0 || at >= s->size) return nullptr;
        c = s->cells + at;
    } else if (is_sinx(c) && (c->ptrval.ival >> 16) == OSID_DVAL) {
        c = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, c->utlval, c->ptrval.ival));
        if (c == nullptr) return nullptr;
    } else {
        return nullptr;
    }
    return is_string_block(c) ? c : nullptr;
}

// The usual comparison of texts: the left one on top of the stack, the
// right one a constant of the module or a cell of the frame, both strings
// with their blocks. The order as dutl_compare gives it, or for an equality
// test only whether they are equal (texts of two lengths are not, whatever
// their bytes); false, changing nothing, for every other shape.
bool compare_texts(XCON* x, bool equality, int* order) {
    const INST* in = x->pc;
    if (in->count != 0 || exec_depth(x) < 1) return false;
    const XSTK* s = x->xstk;
    const DVAL* r = nullptr;
    if (in->admode == (AMT_SEGMENT << 4) && (in->operand >> 16) == OSID_DVAL) {
        r = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
    } else if (in->admode == (AMT_FRAME << 4) && x->frame != XSTKPTR_BAD) {
        const std::int64_t at = std::int64_t{x->frame} + in->operand - XSTK_INDEX_BASE;
        if (at >= 0 && at < s->size) r = s->cells + at;
    }
    if (r == nullptr || !is_string_block(r)) return false;
    const DVAL* l = text_cell(x, s->cells + s->size - 1);
    if (l == nullptr) return false;
    if (equality) {
        const bool same = dstr_view(dval_get_block<DSTR>(l)) == dstr_view(dval_get_block<DSTR>(r));
        *order = same ? DUTL_EQUAL : DUTL_UNEQUAL;
    } else {
        *order = dutl_compare(l, r);
    }
    return true;
}

// test: whether the order makes the result true; equality: the test looks
// only at DUTL_EQUAL.
int compare(XCON* x, bool (*test)(int), bool equality = false) {
    if (int order; compare_texts(x, equality, &order)) {
        if (order < DUTL_LESS || order > DUTL_UNEQUAL) return 0;
        DVAL v = dval_scalar(BT_BOOLEAN, test(order) ? 1 : 0);
        exec_replace_tos(x, &v);
        exec_next(x);
        return 1;
    }
    OPDESC lop, rop;
    if (!operands(x, &lop, &rop)) return 0;
    const DVAL* l = lop.dval;
    const DVAL* r = rop.dval;
    if (x->pc->count == 1) std::swap(l, r);
    if (dval_get_basetype(l) != dval_get_basetype(r)) {
        exec_free_consumed(&rop);
        return exec_bad_code(x);
    }
    int order;
    if (dval_get_basetype(l) == BT_INTEGER) {  // the common case, without dispatch
        order = l->ptrval.ival < r->ptrval.ival   ? DUTL_LESS
                : l->ptrval.ival > r->ptrval.ival ? DUTL_GREATER
                                                  : DUTL_EQUAL;
    } else {
        order = dutl_compare(l, r);
    }
    exec_free_consumed(&rop);
    if (order < DUTL_LESS || order > DUTL_UNEQUAL) return 0;
    DVAL v = dval_scalar(BT_BOOLEAN, test(order) ? 1 : 0);
    exec_replace_tos(x, &v);
    exec_next(x);
    return 1;
}

int op_less(XCON* x) {
    return compare(x, [](int r) { return r == DUTL_LESS; });
}
int op_gtr(XCON* x) {
    return compare(x, [](int r) { return r == DUTL_GREATER; });
}
int op_leq(XCON* x) {
    return compare(x, [](int r) { return r == DUTL_LESS || r == DUTL_EQUAL; });
}
int op_geq(XCON* x) {
    return compare(x, [](int r) { return r == DUTL_GREATER || r == DUTL_EQUAL; });
}
bool is_equal(int r) {
    return r == DUTL_EQUAL;
}
bool is_unequal(int r) {
    return r != DUTL_EQUAL;
}
int op_equal(XCON* x) {
    return compare(x, is_equal, true);
}
int op_neq(XCON* x) {
    return compare(x, is_unequal, true);
}

int op_not(XCON* x) {
    // A boolean among the module's data (a loop's flag), read in place, as
    // the fast loop reads it where its run goes through this instruction.
    const INST* in = x->pc;
    if (in->admode == (AMT_SEGMENT << 4) && (in->operand >> 16) == OSID_DVAL) {
        const auto* c = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
        constexpr std::uint32_t mask = 0xFF800000u | DVAL_INIT;
        if (c != nullptr && (c->type & mask) == ((std::uint32_t{BT_BOOLEAN} << 24) | DVAL_INIT)) {
            const DVAL v = dval_scalar(BT_BOOLEAN, c->ptrval.ival == 0 ? 1 : 0);
            if (!exec_push(x, &v)) return 0;
            exec_next(x);
            return 1;
        }
    }
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, false)) return 0;
    if (dval_get_basetype(op.dval) != BT_BOOLEAN) return exec_bad_code(x);
    DVAL v = dval_scalar(BT_BOOLEAN, op.dval->ptrval.ival == 0 ? 1 : 0);
    if (!exec_push(x, &v)) return 0;
    exec_next(x);
    return 1;
}

}  // namespace

void exec_install_compare_ops(ExecTable& t) {
    t[OP_CONCAT] = op_concat;
    t[OP_APPEND] = op_append;
    t[OP_MATCH] = op_match;
    t[OP_LESS] = op_less;
    t[OP_GTR] = op_gtr;
    t[OP_LEQ] = op_leq;
    t[OP_GEQ] = op_geq;
    t[OP_EQUAL] = op_equal;
    t[OP_NEQ] = op_neq;
    t[OP_NOT] = op_not;
}
