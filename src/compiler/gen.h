// The checker and code generator's shared state: one Gen walks a module,
// typing each expression (check.cpp) as it generates its code (codegen.cpp).
#pragma once

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "compiler/ast.h"
#include "compiler/objimage.h"
#include "compiler/opcodes.h"
#include "tqc/image/methods.h"

namespace tqc_gen {

// Turns a parsed module into an object image, typing expressions and emitting instructions in the
// same walk. The image is a set of growing segments, and what the code passes around are indices
// into them: emit appends instructions, patch_to fills in jump distances later, and mark ties
// instruction indices to source lines. Type descriptions go the same way, from type_key through
// cells_for and template_of to tspec_of, with caches so that equal types share one entry. Whatever
// a record refers to has to be appended before the record itself, because its index is stored in
// it.
struct Operand {
    int admode = 0;
    int type = 0;
    std::int32_t word = 0;
    int amt() const { return admode >> 4; }
    int mods() const { return admode & 0x0F; }
};

// Of these builders only this one carries a type; the others leave it 0. The addressing kind goes
// in the high four bits of admode, so mods() reads 0 for every operand built here.
inline Operand op_imm(int bt, std::int32_t v) {
    return {AMT_IMMEDIATE << 4, bt, v};
}
inline Operand op_stk0() {
    return {AMT_STACK << 4, 0, 0};
}
inline Operand op_frm(int off) {
    return {AMT_FRAME << 4, 0, off};
}
// The word holds the full segment index, unlike the references inside cells, which keep only the
// low 16 bits.
inline Operand op_seg(OSEGINX i) {
    return {AMT_SEGMENT << 4, 0, i};
}
// The distance starts as 0 and is filled in by patch_to once the target is known.
inline Operand op_rel() {
    return {AMT_RELATIVE << 4, 0, 0};
}
inline Operand op_none() {
    return {};
}

// The cells built below hold a type_word in w[0], 0 in w[1] and a value or index in w[2].
struct Cell {
    std::int32_t w[3];
};

// The type code sits in bits 24 and up and the flags start at bit 16, so type 3 with flags 2 gives
// 0x03020000. The shifts are done unsigned so that a large type code cannot overflow a signed int.
inline std::int32_t type_word(int bt, int flags, bool generic = false) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(bt) << 24) |
                                     (generic ? DVAL_GENERIC_MARK : 0) |
                                     (static_cast<std::uint32_t>(flags) << 16));
}

// A structural key of a type: equal types give equal keys.
inline std::string type_key(const TypeRef& t) {
    switch (t->bt) {
        case BT_ARRAY:
            return "A(" + type_key(t->elem) + ")";
        case BT_TABLE:
            return "T(" + type_key(t->key) + "," + type_key(t->elem) + ")";
        // Member names are left out, so two composites with the same member types in the same
        // order get the same key. A composite of types 3 and 5 gives "C(3,5,)".
        case BT_COMP: {
            std::string s = "C(";
            for (const TqMember& m : t->members) s += type_key(m.type) + ",";
            return s + ")";
        }
        default:
            return std::to_string(t->bt);
    }
}

inline bool is_cval_type(const TypeRef& t) {
    // Types a C binding takes or returns.
    int bt = t->bt;
    if (is_integral(bt) || bt == BT_FLOAT || bt == BT_STRING || bt == BT_BINARY) return true;
    // Only one level of array passes: an array of arrays or of composites is refused.
    if (bt == BT_ARRAY) {
        int e = t->elem->bt;
        return is_integral(e) || e == BT_FLOAT || e == BT_STRING || e == BT_BINARY;
    }
    return false;
}

struct Var {
    enum Kind { Local, Param, Global, Extern, Const } kind = Local;
    TypeRef type;
    int offset = 0;
    bool by_ref = false;
    OSEGINX cell = OSEGINX_BAD;
    const Expr* value = nullptr;  // constants
};

// Folded value of a constant expression.
struct ConstVal {
    TypeRef type;
    long long ival = 0;
    double fval = 0;
    std::string sval;
};

// Use one object per module: the caches hold indices that mean something only within this object's
// img_.
class Gen {
public:
    Gen(const Module& m, const std::string& name) : mod_(m), img_(name) {}

    ObjImage run();

private:
    [[noreturn]] static void fail(const SrcPos& pos, const std::string& msg) {
        throw CompileError(pos, msg);
    }

    // ---- image pieces ----
    int emit(int opc, int count, Operand o) {
        OSEGINX i = img_.add(OSID_INST, {tqc_inst_word0(opc, count, o.admode, o.type), o.word});
        // Drops the segment part and returns the plain instruction number, which is what patch_to
        // expects and turns back into a full index.
        return i & 0xFFFF;
    }
    int here() const { return img_.count(OSID_INST); }
    // The distance counts from the jump itself, not from the instruction after it: a jump at 10 to
    // target 25 stores 15, and one at 30 back to 12 stores -18.
    void patch_to(int at, int target) { img_.set(oseg_mkinx(OSID_INST, at), 1, target - at); }
    // Returns the jump's own number; keep it and pass it to patch_to when the target is reached.
    int jump(int cond) { return emit(OP_JUMP, cond, op_rel()); }
    void jump_to(int cond, int target) { patch_to(jump(cond), target); }

    void mark(const SrcPos& pos) {
        if (pos.line == last_line_ && pos.file == last_file_) return;
        last_line_ = pos.line;
        last_file_ = pos.file;
        std::int32_t file = img_.name(pos.file);
        int n = img_.count(OSID_SREF);
        if (n > 0 && img_.get(oseg_mkinx(OSID_SREF, n - 1), 2) == here()) {
            img_.set(oseg_mkinx(OSID_SREF, n - 1), 0, file);
            img_.set(oseg_mkinx(OSID_SREF, n - 1), 1, pos.line);
            return;
        }
        img_.add(OSID_SREF, {file, pos.line, here()});
    }

    // The cells end up next to each other because nothing else is appended during the loop. Work
    // out the cells fully before calling, since cells_for may append templates of its own. An
    // empty list returns OSEGINX_BAD.
    OSEGINX append_cells(const std::vector<Cell>& cells) {
        OSEGINX first = OSEGINX_BAD;
        for (const Cell& c : cells) {
            OSEGINX i = img_.add(OSID_DVAL, {c.w[0], c.w[1], c.w[2]});
            if (first == OSEGINX_BAD) first = i;
        }
        return first;
    }

    // The cells of an uninitialised value of the type, laid out inline; the
    // templates they refer to are appended to the segment first.
    std::vector<Cell> cells_for(const TypeRef& t) {
        switch (t->bt) {
            case BT_GENERIC:
                return {{type_word(BT_VOID, 0, true), 0, 0}};
            // An array takes one cell whatever its element type; the element's layout lives in a
            // shared template that this cell points to by its low 16 bits.
            case BT_ARRAY: {
                OSEGINX elem = template_of(t->elem);
                return {{type_word(BT_ARRAY, F_SINX), 0, elem & 0xFFFF}};
            }
            case BT_TABLE: {
                // Key and value cells are both computed before either is appended, so that nested
                // templates land ahead of the pair and do not split it.
                std::vector<Cell> pair = cells_for(t->key);
                std::vector<Cell> value = cells_for(t->elem);
                pair.insert(pair.end(), value.begin(), value.end());
                OSEGINX first = append_cells(pair);
                return {{type_word(BT_TABLE, F_SINX), 0, first & 0xFFFF}};
            }
            case BT_COMP: {
                std::vector<Cell> body;
                for (const TqMember& m : t->members) {
                    std::vector<Cell> c = cells_for(m.type);
                    body.insert(body.end(), c.begin(), c.end());
                }
                // A composite is a header, a count cell and the members inline. The count includes
                // itself: two one-cell members give a count of 3 and four cells in all. Nested
                // composites are expanded in place, so the count is of cells, not members.
                std::vector<Cell> out{
                    {type_word(BT_COMP, F_INIT | F_RELP), 0, 1},
                    {type_word(BT_INTEGER, F_INIT), 0, static_cast<std::int32_t>(body.size() + 1)}};
                out.insert(out.end(), body.begin(), body.end());
                return out;
            }
            default:
                return {{type_word(t->bt, 0), 0, 0}};
        }
    }

    // Equal types share these cells, so they must not be changed on behalf of one user. The cache
    // is filled only after the cells, and any inner templates, have been appended.
    OSEGINX template_of(const TypeRef& t) {
        std::string key = type_key(t);
        if (auto it = templ_.find(key); it != templ_.end()) return it->second;
        OSEGINX i = append_cells(cells_for(t));
        templ_.emplace(key, i);
        return i;
    }

    // Parts are described first, by recursion, so their indices are ready for the list. The cache
    // goes by structure, so the record keeps the name text of the first type seen with that key.
    OSEGINX tspec_of(const TypeRef& t) {
        std::string key = type_key(t);
        if (auto it = tspec_.find(key); it != tspec_.end()) return it->second;
        std::vector<OSEGINX> parts;
        if (t->bt == BT_ARRAY) parts.push_back(tspec_of(t->elem));
        if (t->bt == BT_TABLE) {
            parts.push_back(tspec_of(t->key));
            parts.push_back(tspec_of(t->elem));
        }
        for (const TqMember& m : t->members) parts.push_back(tspec_of(m.type));
        bool builtin = t->bt != BT_ARRAY && t->bt != BT_TABLE && t->bt != BT_COMP;
        OSEGINX alst = img_.list(parts);
        OSEGINX i =
            img_.add(OSID_TSPC, {builtin ? 1 : 0, img_.name(type_text(t)), alst, template_of(t)});
        tspec_.emplace(key, i);
        return i;
    }

    // Equal texts share one cell, whose last word is the index of the text among the image's
    // names.
    OSEGINX string_const(const std::string& text) {
        if (auto it = strconst_.find(text); it != strconst_.end()) return it->second;
        OSEGINX i = append_cells({{type_word(BT_STRING, F_INIT | F_SINX), 0, img_.name(text)}});
        strconst_.emplace(text, i);
        return i;
    }

    OSEGINX msym_of(const std::string& module) {
        if (auto it = msyms_.find(module); it != msyms_.end()) return it->second;
        // One empty list serves all four list words of the new record.
        OSEGINX e = img_.list({});
        OSEGINX i = img_.add(OSID_MSYM, {img_.name(module), e, e, e, e});
        msyms_.emplace(module, i);
        return i;
    }

    // Adds a new record at every call, with no cache as in msym_of, so a caller that wants to
    // reuse a link must keep its index.
    OSEGINX link(int type, OSEGINX msym, OSEGINX lsym) {
        return img_.add(OSID_LINK, {type, msym, lsym, 0, 0, -1, -1, 0, 0});
    }

    // ---- declarations ----
    void declare(const Decl& d);
    ConstVal fold(const Expr* e);
    bool is_constant(const Expr* e) const;
    void init_function();
    std::vector<Cell> const_cells(const TypeRef& t, const Expr* init);
    void function(const Decl& d);

    // ---- names and types ----
    const Var* find_var(const std::string& n) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
            if (auto v = it->find(n); v != it->end()) return &v->second;
        if (auto v = globals_.find(n); v != globals_.end()) return &v->second;
        return nullptr;
    }
    const Decl* find_func(const std::string& n) const {
        auto it = funcs_.find(n);
        return it == funcs_.end() ? nullptr : it->second;
    }
    bool is_place(const Expr* e) const;
    bool is_lvalue(const Expr* e) const;
    TypeRef type_of(const Expr* e);
    TypeRef binary_type(const std::string& op, const Expr* a, const Expr* b, const SrcPos& pos);
    void check_args(const Expr* call, const std::vector<Param>& ps, const std::vector<ExprP>& args);
    const TINST_METH* method_of(const Expr* e, TypeRef& recv);
    TypeRef meth_type(int modifier, int bt, const TypeRef& recv);
    // The test has a direction: an integer may go where a float is expected, but not the reverse,
    // and a generic destination takes any source.
    bool assignable(const TypeRef& dst, const TypeRef& src) const {
        return type_equal(dst, src) || dst->bt == BT_GENERIC ||
               (dst->bt == BT_FLOAT && src->bt == BT_INTEGER);
    }
    // Returns only if the types fit; otherwise it throws CompileError at pos, with what as the
    // start of the message.
    void require(const SrcPos& pos, const TypeRef& dst, const TypeRef& src, const char* what) {
        if (!assignable(dst, src))
            fail(pos, std::string(what) + ": " + type_text(src) + " where " + type_text(dst) +
                          " is expected");
    }

    // ---- code ----
    void coerce(const TypeRef& have, const TypeRef& want, bool slot);
    TypeRef push(const Expr* e, const TypeRef& want = nullptr, bool slot = false);
    Operand operand(const Expr* e);
    Operand place(const Expr* e);
    Operand materialize(Operand base);
    static int binary_opcode(const std::string& op, const TypeRef& left);
    bool swaps_operands(const std::string& op, const Expr* a, const Expr* b);
    // Whether e is a variable of exactly this heap type that an instruction
    // which only reads it may take by pointer instead of by a copy.
    bool by_pointer(const Expr* e, const TypeRef& type) const;
    void push_binary(const std::string& op, const Expr* a, const Expr* b);
    bool call(const Expr* e, bool want);
    bool method(const Expr* e, bool want);
    void push_arg(const Expr* arg, const TypeRef& type, bool value_slot);
    void stmt(const Stmt* s);
    void assign(const Stmt* s);
    bool append_in_place(const Stmt* s, const TypeRef& lt);
    static bool reaches_element(const Expr* e);
    void compound_through_pointer(const std::string& op, const Expr* lhs, const Expr* rhs,
                                  const TypeRef& lt);
    void condition(const Expr* e);
    static bool always_returns(const Stmt* s);
    void fresh_locals_from(int offset);
    void start_empty(const Var& v);
    void collect_locals(const Stmt* s, std::vector<Cell>& block, int& next);

    // Held by reference, while the members below keep plain pointers to Decl and Stmt nodes, so
    // the tree must stay alive and in place as long as this object is used.
    const Module& mod_;
    ObjImage img_;

    std::map<std::string, Var> globals_;
    std::map<std::string, const Decl*> funcs_;
    // Keyed by the node's address, so two declarations stay apart even if their contents match.
    std::map<const Decl*, OSEGINX> fsym_, links_;
    std::map<const Decl*, int> entry_;
    std::vector<std::pair<int, const Decl*>> call_fixups_;
    std::vector<OSEGINX> own_dsyms_, own_fsyms_;
    std::vector<const Decl*> dynamic_inits_;  // module data set by __INIT__
    std::vector<const Decl*> empty_inits_;    // containers __INIT__ makes empty
    // templ_ and tspec_ are keyed by type_key, strconst_ by the text and msyms_ by the module
    // name.
    std::map<std::string, OSEGINX> templ_, tspec_, strconst_, msyms_;

    const Decl* fn_ = nullptr;
    std::vector<std::map<std::string, Var>> scopes_;
    std::map<const Stmt*, int> slots_;
    OSEGINX local_block_ = OSEGINX_BAD;
    int frame_cells_ = 0;  // cells of the locals block
    std::vector<OSEGINX> local_dsyms_;
    struct Loop {
        std::vector<int> breaks, continues;
    };
    std::vector<Loop> loops_;
    std::string last_file_;
    // Starts at a value that is no source line, so the first mark is not skipped as a repeat.
    int last_line_ = -1;
};

}  // namespace tqc_gen
