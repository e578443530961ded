// Code generation, typed by the checker as it goes.
//
// Code shape: every expression leaves exactly one cell on the execution
// stack, unless its value can serve directly as an instruction operand (a
// constant, a variable, an element or a member). Statements leave the stack
// as they found it. Locals sit at frame offsets 0 and up, made at entry by
// FPUSH from their template cells; parameters lie below the frame. An
// indexed operand expects its index on top of the stack, pushed after every
// other value the instruction takes.
#include "compiler/codegen.h"

#include <algorithm>

#include "compiler/gen.h"
#include "emi/emi.h"
#include "platform/assert.h"

namespace tqc_gen {

// ---------------------------------------------------------------- expressions

void Gen::coerce(const TypeRef& have, const TypeRef& want, bool slot) {
    if (!want || type_equal(have, want)) return;
    if (want->bt == BT_GENERIC && !slot) return;
    emit(OP_CAST, 0, op_seg(template_of(want)));
}

Operand Gen::materialize(Operand base) {
    if (base.mods() == 0) return base;
    emit(OP_APUSH, 0, base);
    return op_stk0();
}

Operand Gen::place(const Expr* e) {
    switch (e->kind) {
        case EK::Name: {
            const Var* v = find_var(e->text);
            switch (v->kind) {
                case Var::Local:
                case Var::Param:
                    return op_frm(v->offset);
                default:
                    return op_seg(v->cell);
            }
        }
        case EK::Index: {
            TypeRef base = type_of(e->a.get());
            TypeRef key = base->bt == BT_TABLE ? base->key : type_base(BT_INTEGER);
            // The lookup only reads its key, and with a plain variable as
            // the container nothing runs between the push and the lookup.
            if (e->a->kind == EK::Name && is_place(e->a.get()) && by_pointer(e->b.get(), key))
                emit(OP_PPUSH, 0, place(e->b.get()));
            else
                push(e->b.get(), key);
            Operand o = is_place(e->a.get()) ? place(e->a.get()) : (push(e->a.get()), op_stk0());
            if (o.mods() & AM_INX) o = materialize(o);
            o.admode |= AM_INX;
            return o;
        }
        case EK::Member: {
            TypeRef base = type_of(e->a.get());
            std::size_t i = 0;
            while (base->members[i].name != e->text) ++i;
            int k = type_member_offset(base, i);
            Operand o = is_place(e->a.get()) ? place(e->a.get()) : (push(e->a.get()), op_stk0());
            if (o.mods() & AM_INX) o = materialize(o);
            if (o.mods() & AM_OFF) {
                k += o.type + 1;  // an inline member's body follows its header
            }
            if (k > 255) fail(e->pos, "composite too large for member access");
            o.admode |= AM_OFF;
            o.type = k;
            return o;
        }
        default:
            push(e);
            return op_stk0();
    }
}

Operand Gen::operand(const Expr* e) {
    switch (e->kind) {
        case EK::Int:
            return op_imm(BT_INTEGER, static_cast<std::int32_t>(e->ival));
        case EK::Bool:
            return op_imm(BT_BOOLEAN, static_cast<std::int32_t>(e->ival));
        case EK::Float:
            return op_imm(BT_FLOAT, std::bit_cast<std::int32_t>(static_cast<float>(e->fval)));
        case EK::Str:
            return op_seg(string_const(e->text));
        case EK::Name: {
            const Var* v = find_var(e->text);
            if (v->kind == Var::Const) {
                ConstVal c = fold(v->value);
                if (v->type->bt == BT_STRING) return op_seg(string_const(c.sval));
                if (v->type->bt == BT_FLOAT)
                    return op_imm(BT_FLOAT,
                                  std::bit_cast<std::int32_t>(static_cast<float>(c.fval)));
                return op_imm(v->type->bt, static_cast<std::int32_t>(c.ival));
            }
            return place(e);
        }
        case EK::Index:
        case EK::Member:
            return place(e);
        default:
            push(e);
            return op_stk0();
    }
}

int Gen::binary_opcode(const std::string& op, const TypeRef& left) {
    static const std::map<std::string, int> ops = {
        {"+", OP_ADD},  {"-", OP_SUB}, {"*", OP_MUL},  {"/", OP_DIV},    {"%", OP_MOD},
        {"&", OP_AND},  {"|", OP_OR},  {"^", OP_XOR},  {"==", OP_EQUAL}, {"!=", OP_NEQ},
        {"<", OP_LESS}, {">", OP_GTR}, {"<=", OP_LEQ}, {">=", OP_GEQ},   {"=~", OP_MATCH}};
    int opc = ops.at(op);
    return opc == OP_ADD && left->bt == BT_STRING ? OP_CONCAT : opc;
}

namespace {

// Whether evaluating e may call anything, which might change a variable.
bool calls_out(const Expr* e) {
    if (e == nullptr) return false;
    if (e->kind == EK::Call || e->kind == EK::Remote || e->kind == EK::Method) return true;
    if (calls_out(e->a.get()) || calls_out(e->b.get())) return true;
    for (const ExprP& x : e->args)
        if (calls_out(x.get())) return true;
    return false;
}

bool is_comparison(const std::string& op) {
    return op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=" ||
           op == "=~";
}

}  // namespace

bool Gen::by_pointer(const Expr* e, const TypeRef& type) const {
    if (e->kind != EK::Name || !is_place(e)) return false;
    // A parameter by reference is taken where it points: nothing runs
    // between the push and the read that could move its target.
    const Var* v = find_var(e->text);
    if (!type_equal(v->type, type)) return false;
    const int bt = type->bt;
    return bt == BT_STRING || bt == BT_BINARY || bt == BT_ARRAY || bt == BT_TABLE;
}

// v op e with integers, op commutative, v a variable and e something that
// must be computed: e is pushed first and v becomes the operand, which
// saves pushing a copy of v. The same result, since op commutes and
// integers wrap, and the same effects, since e calls nothing that could
// change v before it is read.
bool Gen::swaps_operands(const std::string& op, const Expr* a, const Expr* b) {
    if (op != "+" && op != "*" && op != "&" && op != "|" && op != "^") return false;
    if (type_of(a)->bt != BT_INTEGER || type_of(b)->bt != BT_INTEGER) return false;
    if (a->kind != EK::Name || !is_place(a)) return false;
    switch (b->kind) {
        case EK::Unary:
        case EK::Binary:
        case EK::Cast:
            return !calls_out(b);
        default:
            return false;
    }
}

void Gen::push_binary(const std::string& op, const Expr* a, const Expr* b) {
    if (op == "&&" || op == "||") {
        push(a);
        int j = jump(op == "&&" ? JC_FALSE_KEEP : JC_TRUE_KEEP);
        push(b);
        patch_to(j, here());
        return;
    }
    TypeRef ta = type_of(a), tb = type_of(b);
    if (swaps_operands(op, a, b)) {
        push(b);
        emit(binary_opcode(op, ta), 0, operand(a));
        return;
    }
    TypeRef common = ta;
    if (type_is_numeric(ta) && type_is_numeric(tb) && ta->bt != tb->bt)
        common = type_base(BT_FLOAT);
    // A comparison only reads its left side: a variable goes by pointer,
    // unless the right side calls something that might change it first.
    if (is_comparison(op) && by_pointer(a, common) && !calls_out(b))
        emit(OP_PPUSH, 0, place(a));
    else
        push(a, common);
    Operand right;
    if (!type_equal(tb, common)) {
        push(b, common);
        right = op_stk0();
    } else {
        right = operand(b);
    }
    emit(binary_opcode(op, ta), 0, right);
}

void Gen::push_arg(const Expr* arg, const TypeRef& type, bool value_slot) {
    // A plain variable of the exact type goes by pointer where the callee
    // only reads it; everything else is pushed as a value of its own.
    if (!value_slot && arg->kind == EK::Name && is_place(arg) && type_equal(type_of(arg), type)) {
        emit(OP_PPUSH, 0, place(arg));
        return;
    }
    push(arg, type, true);
}

bool Gen::call(const Expr* e, bool want) {
    const Decl* d = find_func(e->text);
    int n = static_cast<int>(e->args.size());
    bool has_result = d->type->bt != BT_VOID;
    if (want && !has_result) fail(e->pos, "\"" + e->text + "\" returns no value");
    if (e->kind == EK::Remote) {
        push(e->a.get());
        for (int i = 0; i < n; ++i)
            push(e->args[static_cast<std::size_t>(i)].get(),
                 d->params[static_cast<std::size_t>(i)].type, true);
        emit(want ? OP_RFCALL : OP_PRFCALL, n, {AMT_SEGMENT << 4, d->type->bt, links_.at(d)});
        if (want && d->type->bt != BT_GENERIC) emit(OP_CAST, 0, op_seg(template_of(d->type)));
        return want;
    }
    if (d->kind == DK::CFunc) {
        for (int i = 0; i < n; ++i)
            push_arg(e->args[static_cast<std::size_t>(i)].get(),
                     d->params[static_cast<std::size_t>(i)].type, false);
        int mode = d->type->bt;
        if (mode == BT_ARRAY) mode = 0x80 | d->type->elem->bt;
        bool pushes = want && has_result;
        emit(pushes ? OP_CCALL : OP_PCCALL, n, {AMT_SEGMENT << 4, mode, links_.at(d)});
        return pushes;
    }
    for (int i = 0; i < n; ++i) {
        const Param& p = d->params[static_cast<std::size_t>(i)];
        const Expr* a = e->args[static_cast<std::size_t>(i)].get();
        if (p.by_ref)
            emit(OP_APUSH, 0, place(a));
        else
            push(a, p.type, true);
    }
    int opc = want ? OP_FCALL : OP_PFCALL;
    if (d->kind == DK::ExternFunc) {
        emit(opc, n, op_seg(links_.at(d)));
    } else {
        call_fixups_.emplace_back(emit(opc, n, op_rel()), d);
    }
    return want;
}

bool Gen::method(const Expr* e, bool want) {
    TypeRef recv;
    const TINST_METH* m = method_of(e, recv);
    if (m->family == OP_PUSH) {
        // first and last of a declared enum are known here.
        long long last = -1;
        for (const auto& d : mod_.decls)
            if (d->kind == DK::Const && d->type == recv) ++last;
        if (want)
            emit(OP_PUSH, 0, op_imm(BT_ENUM, m->index == 31 ? 0 : static_cast<std::int32_t>(last)));
        return want;
    }
    int n = meth_param_count(*m);
    for (int i = 0; i < n; ++i)
        push_arg(e->args[static_cast<std::size_t>(i)].get(),
                 meth_type(m->params[i].modifier, m->params[i].basetype, recv), false);
    Operand r = is_place(e->a.get()) ? place(e->a.get()) : (push(e->a.get()), op_stk0());
    bool always = m->family == OP_CV || m->family == OP_BSITE || m->family == OP_FLOAT ||
                  m->family == OP_INIT || m->family == OP_2ASC || m->family == OP_GENERIC;
    bool has_result = !(m->result_modifier == MM_BASE && m->result_basetype == BT_VOID);
    int family = (want || always) ? m->family : meth_proc_family(m->family);
    if (want && !has_result) fail(e->pos, "method \"" + e->text + "\" returns no value");
    emit(family, m->index, r);
    bool pushed = has_result && (always || family == m->family);
    if (pushed && !want) {
        emit(OP_POP, 0, op_none());
        return false;
    }
    return pushed;
}

TypeRef Gen::push(const Expr* e, const TypeRef& want, bool slot) {
    TypeRef t = type_of(e);
    switch (e->kind) {
        case EK::Int:
        case EK::Bool:
        case EK::Float:
        case EK::Str:
        case EK::Name:
        case EK::Index:
        case EK::Member:
            emit(OP_PUSH, 0, operand(e));
            break;
        case EK::Call:
        case EK::Remote:
            call(e, true);
            break;
        case EK::Method:
            method(e, true);
            break;
        case EK::Unary: {
            Operand o = operand(e->a.get());
            emit(e->text == "-" ? OP_NEGATE : e->text == "!" ? OP_NOT : OP_CMPL, 0, o);
            break;
        }
        case EK::Binary:
            push_binary(e->text, e->a.get(), e->b.get());
            break;
        case EK::Cast: {
            TypeRef from = push(e->a.get());
            if (!type_equal(from, e->type)) emit(OP_CAST, 0, op_seg(template_of(e->type)));
            break;
        }
        case EK::Composite: {
            emit(OP_SPUSH, 0, {AMT_IMMEDIATE << 4, BT_INTEGER, 2});
            int cells = 1;
            for (const ExprP& a : e->args) {
                TypeRef mt = type_of(a.get());
                if (mt->bt == BT_COMP) {
                    Operand o = is_place(a.get()) ? place(a.get()) : (push(a.get()), op_stk0());
                    emit(OP_CPUSH, 0, o);
                } else {
                    push(a.get());
                }
                cells += type_cells(mt);
            }
            if (cells >= 9999) fail(e->pos, "composite too large");
            emit(OP_MKCOMP, 0, {AMT_IMMEDIATE << 4, BT_INTEGER, cells});
            break;
        }
    }
    coerce(t, want, slot);
    return t;
}

// ---------------------------------------------------------------- statements

void Gen::condition(const Expr* e) {
    if (type_of(e)->bt != BT_BOOLEAN) fail(e->pos, "a condition must be boolean");
    push(e);
}

void Gen::assign(const Stmt* s) {
    const Expr* lhs = s->lhs.get();
    TypeRef lt = type_of(lhs);
    if (!is_lvalue(lhs)) fail(lhs->pos, "cannot assign to this expression");
    if (s->name == "=") {
        require(s->e->pos, lt, type_of(s->e.get()), "assignment type mismatch");
        if (append_in_place(s, lt)) return;
        push(s->e.get(), lt);
    } else {
        std::string op = s->name.substr(0, 1);
        TypeRef rt = binary_type(op, lhs, s->e.get(), s->pos);
        require(s->pos, lt, rt, "assignment type mismatch");
        if (append_in_place(s, lt)) return;
        if (reaches_element(lhs)) {
            compound_through_pointer(op, lhs, s->e.get(), lt);
            return;
        }
        // A variable or a member of one has no side effects to repeat.
        push_binary(op, lhs, s->e.get());
        coerce(rt, lt, false);
    }
    emit(OP_PASSIGN, 0, place(lhs));
}

namespace {

bool mentions(const Expr* e, const std::string& name) {
    if (e == nullptr) return false;
    if (e->kind == EK::Name && e->text == name) return true;
    if (mentions(e->a.get(), name) || mentions(e->b.get(), name)) return true;
    for (const ExprP& a : e->args)
        if (mentions(a.get(), name)) return true;
    return false;
}

}  // namespace

// x += a + b + ... and x = x + a + b + ... on a string local: each piece is
// appended to x where it stands (APPEND), so that building a text copies
// neither what it holds so far nor a constant piece, and a number turns
// into digits without a string of its own. Only where no piece reads x,
// which grows while the pieces are evaluated; a failing piece ends the
// activation, so the partly grown local is never seen.
bool Gen::append_in_place(const Stmt* s, const TypeRef& lt) {
    const Expr* lhs = s->lhs.get();
    if (lt->bt != BT_STRING || lhs->kind != EK::Name) return false;
    const Var* v = find_var(lhs->text);
    if (v == nullptr || v->kind != Var::Local) return false;
    std::vector<const Expr*> pieces;
    const auto collect = [&](const auto& self, const Expr* e) -> void {
        if (e->kind == EK::Binary && e->text == "+" && type_of(e)->bt == BT_STRING) {
            self(self, e->a.get());
            self(self, e->b.get());
        } else {
            pieces.push_back(e);
        }
    };
    collect(collect, s->e.get());
    if (s->name == "=") {
        if (pieces.size() < 2 || pieces[0]->kind != EK::Name || pieces[0]->text != lhs->text)
            return false;
        pieces.erase(pieces.begin());
    } else if (s->name != "+=") {
        return false;
    }
    for (const Expr* p : pieces)
        if (mentions(p, lhs->text)) return false;
    emit(OP_APUSH, 0, op_frm(v->offset));
    for (const Expr* p : pieces) {
        const bool digits = p->kind == EK::Cast && p->type->bt == BT_STRING &&
                            type_of(p->a.get())->bt == BT_INTEGER;
        emit(OP_APPEND, 0, operand(digits ? p->a.get() : p));
    }
    emit(OP_POP, 0, op_none());
    return true;
}

bool Gen::reaches_element(const Expr* e) {
    if (e->kind == EK::Index) return true;
    return e->kind == EK::Member && reaches_element(e->a.get());
}

// x op= e for a target behind an index: the index is evaluated once, by
// taking the element's address, which then serves both the read and the
// write. The right side is evaluated before the element is read.
void Gen::compound_through_pointer(const std::string& op, const Expr* lhs, const Expr* rhs,
                                   const TypeRef& lt) {
    const Operand below_top{AMT_STACK << 4, 0, 1};
    emit(OP_APUSH, 0, place(lhs));  // [ptr]
    push(rhs, lt);                  // [ptr, e]
    int opc = binary_opcode(op, lt);
    emit(opc, 1, below_top);         // count 1: element op e, over e
    emit(OP_PASSIGN, 0, below_top);  // into the element; [ptr]
    emit(OP_POP, 0, op_none());
}

// Locals live in one block made at entry, so a declaration that runs again
// must make its variable afresh. Between statements the stack holds exactly
// that block, and every local at or above the offset is declared later in
// the source, hence out of scope here: popping them all and pushing their
// templates again costs no live value.
void Gen::fresh_locals_from(int offset) {
    for (int left = frame_cells_ - offset; left > 0; left -= 256)
        emit(OP_POP, std::min(256, left) - 1, op_none());
    for (int done = offset; done < frame_cells_; done += 256)
        emit(OP_FPUSH, std::min(256, frame_cells_ - done) - 1, op_seg(local_block_ + done));
}

// A container declared without an initial value is an empty one, which can
// be copied, passed and returned; the template pushed at entry is not yet a
// value.
void Gen::start_empty(const Var& v) {
    if (v.type->bt != BT_ARRAY && v.type->bt != BT_TABLE) return;
    const TINST_METH* clear = meth_lookup(v.type->bt, "clear");
    KIV_ASSERT(clear != nullptr);
    emit(meth_proc_family(clear->family), clear->index, op_frm(v.offset));
}

bool Gen::always_returns(const Stmt* s) {
    if (!s) return false;
    switch (s->kind) {
        case SK::Return:
            return true;
        case SK::Block:
            for (const StmtP& c : s->list)
                if (always_returns(c.get())) return true;
            return false;
        case SK::If:
            return always_returns(s->body.get()) && always_returns(s->other.get());
        default:
            return false;
    }
}

void Gen::stmt(const Stmt* s) {
    mark(s->pos);
    switch (s->kind) {
        case SK::Decl: {
            if (scopes_.back().count(s->name))
                fail(s->pos, "\"" + s->name + "\" declared twice in this block");
            Var v;
            v.kind = Var::Local;
            v.type = s->type;
            v.offset = slots_.at(s);
            if (s->e) {
                // The initialiser does not see the variable it initialises.
                require(s->e->pos, v.type, type_of(s->e.get()), "initialiser type mismatch");
                push(s->e.get(), v.type);
                scopes_.back().emplace(s->name, v);
                emit(OP_PASSIGN, 0, op_frm(v.offset));
            } else {
                scopes_.back().emplace(s->name, v);
                if (!loops_.empty()) fresh_locals_from(v.offset);
                start_empty(v);
            }
            local_dsyms_.push_back(
                img_.add(OSID_DSYM, {FL_VAL | FL_PRIVATE | FL_VAR | FL_LOC, img_.name(s->name),
                                     tspec_of(s->type), local_block_ + v.offset}));
            break;
        }
        case SK::Assign:
            assign(s);
            break;
        case SK::IncDec: {
            TypeRef t = type_of(s->lhs.get());
            if (!is_lvalue(s->lhs.get())) fail(s->pos, "cannot assign to this expression");
            if (!type_is_numeric(t)) fail(s->pos, s->name + " needs a number");
            emit(s->name == "++" ? OP_PINC : OP_PDEC, 1, place(s->lhs.get()));
            break;
        }
        case SK::Expr: {
            const Expr* e = s->e.get();
            if (e->kind == EK::Call || e->kind == EK::Remote) {
                type_of(e);
                call(e, false);
            } else if (e->kind == EK::Method) {
                method(e, false);
            } else {
                fail(s->pos, "an expression statement must be a call");
            }
            break;
        }
        case SK::If: {
            condition(s->e.get());
            int jf = jump(JC_FALSE);
            stmt(s->body.get());
            if (s->other) {
                // A branch that returns needs no jump over the other one;
                // leaving it out also keeps a function's last instruction
                // its final FRET.
                int je = always_returns(s->body.get()) ? -1 : jump(JC_ALWAYS);
                patch_to(jf, here());
                stmt(s->other.get());
                if (je >= 0) patch_to(je, here());
            } else {
                patch_to(jf, here());
            }
            break;
        }
        case SK::While:
        case SK::For: {
            scopes_.emplace_back();
            if (s->init) stmt(s->init.get());
            int top = here();
            int jf = -1;
            if (s->e) {
                condition(s->e.get());
                jf = jump(JC_FALSE);
            }
            loops_.emplace_back();
            stmt(s->body.get());
            int cont = here();
            if (s->step) stmt(s->step.get());
            jump_to(JC_ALWAYS, top);
            int end = here();
            if (jf >= 0) patch_to(jf, end);
            for (int b : loops_.back().breaks) patch_to(b, end);
            for (int c : loops_.back().continues) patch_to(c, cont);
            loops_.pop_back();
            scopes_.pop_back();
            break;
        }
        case SK::DoWhile: {
            int top = here();
            loops_.emplace_back();
            stmt(s->body.get());
            int cont = here();
            condition(s->e.get());
            jump_to(JC_TRUE, top);
            for (int b : loops_.back().breaks) patch_to(b, here());
            for (int c : loops_.back().continues) patch_to(c, cont);
            loops_.pop_back();
            break;
        }
        case SK::Break:
        case SK::Continue: {
            if (loops_.empty())
                fail(s->pos, (s->kind == SK::Break ? "break" : "continue") +
                                 std::string(" outside a loop"));
            (s->kind == SK::Break ? loops_.back().breaks : loops_.back().continues)
                .push_back(jump(JC_ALWAYS));
            break;
        }
        case SK::Return: {
            const TypeRef& rt = fn_->type;
            if (rt->bt == BT_VOID) {
                if (s->e) fail(s->pos, "function \"" + fn_->name + "\" returns no value");
                emit(OP_FRET, 0, op_none());
                break;
            }
            if (!s->e) fail(s->pos, "function \"" + fn_->name + "\" must return a value");
            TypeRef t = type_of(s->e.get());
            require(s->e->pos, rt, t, "return type mismatch");
            const Var* v = s->e->kind == EK::Name ? find_var(s->e->text) : nullptr;
            // A scalar or container local is handed over as it stands; an
            // inline composite is copied, since its body goes with the frame.
            if (v && v->kind == Var::Local && type_equal(t, rt) && t->bt != BT_COMP) {
                emit(OP_FRET, 0, op_frm(v->offset));
            } else {
                push(s->e.get(), rt, true);
                emit(OP_FRET, 0, op_stk0());
            }
            break;
        }
        case SK::Block: {
            scopes_.emplace_back();
            for (const StmtP& c : s->list) stmt(c.get());
            scopes_.pop_back();
            break;
        }
    }
}

// ---------------------------------------------------------------- declarations

ConstVal Gen::fold(const Expr* e) {
    ConstVal c;
    switch (e->kind) {
        case EK::Int:
            c.type = type_base(BT_INTEGER);
            c.ival = e->ival;
            return c;
        case EK::Bool:
            c.type = type_base(BT_BOOLEAN);
            c.ival = e->ival;
            return c;
        case EK::Float:
            c.type = type_base(BT_FLOAT);
            c.fval = e->fval;
            return c;
        case EK::Str:
            c.type = type_base(BT_STRING);
            c.sval = e->text;
            return c;
        case EK::Name: {
            auto it = globals_.find(e->text);
            if (it == globals_.end() || it->second.kind != Var::Const)
                fail(e->pos, "\"" + e->text + "\" is not a constant");
            c = fold(it->second.value);
            c.type = it->second.type;
            return c;
        }
        case EK::Unary:
            if (e->text == "-") {
                c = fold(e->a.get());
                if (c.type->bt == BT_INTEGER) {
                    c.ival = -c.ival;
                    return c;
                }
                if (c.type->bt == BT_FLOAT) {
                    c.fval = -c.fval;
                    return c;
                }
            }
            break;
        default:
            break;
    }
    fail(e->pos, "a constant value is expected");
}

bool Gen::is_constant(const Expr* e) const {
    switch (e->kind) {
        case EK::Int:
        case EK::Float:
        case EK::Str:
        case EK::Bool:
            return true;
        case EK::Name: {
            auto it = globals_.find(e->text);
            return it != globals_.end() && it->second.kind == Var::Const;
        }
        case EK::Unary:
            return e->text == "-" && is_constant(e->a.get());
        default:
            return false;
    }
}

// Module data whose initial value is computed gets it from the module's
// initialisation function, which the virtual machine runs before the first
// call into the module or the first use of its data; containers without an
// initial value are made empty there, so that they can be read as values.
void Gen::init_function() {
    static const Decl init = [] {
        Decl d;
        d.kind = DK::Func;
        d.name = "__INIT__";
        d.type = type_base(BT_VOID);
        return d;
    }();
    if (funcs_.count(init.name))
        fail(funcs_.at(init.name)->pos, "__INIT__ is made by the module's data initialisers");
    fn_ = &init;
    scopes_.assign(1, {});
    last_line_ = -1;
    int entry = here();
    for (const Decl* d : empty_inits_) {
        mark(d->pos);
        const TINST_METH* clear = meth_lookup(d->type->bt, "clear");
        KIV_ASSERT(clear != nullptr);
        emit(meth_proc_family(clear->family), clear->index, op_seg(globals_.at(d->name).cell));
    }
    for (const Decl* d : dynamic_inits_) {
        mark(d->pos);
        require(d->init->pos, d->type, type_of(d->init.get()), "initial value type mismatch");
        push(d->init.get(), d->type);
        emit(OP_PASSIGN, 0, op_seg(globals_.at(d->name).cell));
    }
    emit(OP_FRET, 0, op_none());
    OSEGINX e = img_.list({});
    own_fsyms_.push_back(
        img_.add(OSID_FSYM, {FL_VAL | FL_PUBLIC | FL_CONST | FL_GLOB, img_.name(init.name),
                             tspec_of(init.type), oseg_mkinx(OSID_INST, entry), e, e}));
    fn_ = nullptr;
}

std::vector<Cell> Gen::const_cells(const TypeRef& t, const Expr* init) {
    if (!init) return cells_for(t);
    ConstVal c = fold(init);
    if (t->bt == BT_FLOAT && c.type->bt == BT_INTEGER) {
        c.type = t;
        c.fval = static_cast<double>(c.ival);
    }
    if (t->bt == BT_GENERIC) {
        fail(init->pos, "generic data cannot have an initial value");
    }
    if (!type_equal(t, c.type) && !(is_integral(t->bt) && is_integral(c.type->bt)))
        fail(init->pos, "initial value of type " + type_text(c.type) + " for " + type_text(t));
    if (t->bt == BT_STRING) return {{type_word(BT_STRING, F_INIT | F_SINX), 0, img_.name(c.sval)}};
    if (t->bt == BT_FLOAT)
        return {{type_word(BT_FLOAT, F_INIT), 0,
                 std::bit_cast<std::int32_t>(static_cast<float>(c.fval))}};
    if (!is_scalar(t->bt)) fail(init->pos, type_text(t) + " data cannot have an initial value");
    return {{type_word(t->bt, F_INIT), 0, static_cast<std::int32_t>(c.ival)}};
}

void Gen::declare(const Decl& d) {
    if (globals_.count(d.name) || funcs_.count(d.name))
        fail(d.pos, "\"" + d.name + "\" declared twice");
    int vis = d.is_public ? FL_PUBLIC : FL_PRIVATE;
    switch (d.kind) {
        case DK::Const:
        case DK::Global: {
            Var v;
            v.kind = d.kind == DK::Const ? Var::Const : Var::Global;
            v.type = d.type;
            v.value = d.init.get();
            if (d.kind == DK::Const) {
                ConstVal c = fold(d.init.get());
                bool integral = is_integral(d.type->bt) && c.type->bt == BT_INTEGER;
                if ((!assignable(d.type, c.type) && !integral) || d.type->bt == BT_GENERIC)
                    fail(d.init->pos,
                         "constant of type " + type_text(c.type) + " for " + type_text(d.type));
            }
            if (d.kind == DK::Global && d.init &&
                (!is_constant(d.init.get()) || d.type->bt == BT_GENERIC)) {
                v.cell = append_cells(cells_for(d.type));
                dynamic_inits_.push_back(&d);
            } else {
                v.cell = append_cells(const_cells(d.type, d.init.get()));
                if (d.kind == DK::Global && !d.init &&
                    (d.type->bt == BT_ARRAY || d.type->bt == BT_TABLE))
                    empty_inits_.push_back(&d);
            }
            globals_.emplace(d.name, v);
            own_dsyms_.push_back(img_.add(
                OSID_DSYM, {FL_VAL | vis | (d.kind == DK::Const ? FL_CONST : FL_VAR) | FL_GLOB,
                            img_.name(d.name), tspec_of(d.type), v.cell}));
            break;
        }
        case DK::ExternData: {
            auto colon = d.target.find(':');
            OSEGINX ms = msym_of(d.target.substr(0, colon));
            OSEGINX ds = img_.add(
                OSID_DSYM, {FL_VAL | FL_PUBLIC | FL_VAR | FL_EXT,
                            img_.name(d.target.substr(colon + 1)), tspec_of(d.type), OSEGINX_BAD});
            Var v;
            v.kind = Var::Extern;
            v.type = d.type;
            v.cell = link(LT_DATA, ms, ds);
            globals_.emplace(d.name, v);
            break;
        }
        case DK::Func: {
            funcs_.emplace(d.name, &d);
            OSEGINX e = img_.list({});
            fsym_[&d] = img_.add(OSID_FSYM, {FL_VAL | vis | FL_CONST | FL_GLOB, img_.name(d.name),
                                             tspec_of(d.type), OSEGINX_BAD, e, e});
            own_fsyms_.push_back(fsym_[&d]);
            break;
        }
        case DK::ExternFunc:
        case DK::Remote: {
            funcs_.emplace(d.name, &d);
            auto colon = d.target.find(':');
            OSEGINX ms = msym_of(d.target.substr(0, colon));
            OSEGINX e = img_.list({});
            OSEGINX fs = img_.add(OSID_FSYM, {FL_VAL | FL_PUBLIC | FL_CONST | FL_EXT,
                                              img_.name(d.target.substr(colon + 1)),
                                              tspec_of(d.type), OSEGINX_BAD, e, e});
            links_[&d] = link(d.kind == DK::Remote ? LT_RFUNC : LT_FUNC, ms, fs);
            if (d.params.size() > 255) fail(d.pos, "a function takes at most 255 arguments");
            for (const Param& p : d.params)
                if (d.kind == DK::Remote && p.by_ref)
                    fail(p.pos, "a remote function takes no reference parameters");
            break;
        }
        case DK::CFunc: {
            funcs_.emplace(d.name, &d);
            for (const Param& p : d.params) {
                if (p.by_ref) fail(p.pos, "a C function takes no reference parameters");
                int bt = p.type->bt;
                if (!is_cval_type(p.type) && bt != BT_TABLE && bt != BT_GENERIC && bt != BT_COMP)
                    fail(p.pos, "a C function cannot take " + type_text(p.type));
            }
            if (d.params.size() > 10) fail(d.pos, "a C function takes at most 10 arguments");
            if (d.type->bt != BT_VOID && !is_cval_type(d.type))
                fail(d.pos, "a C function cannot return " + type_text(d.type));
            auto colon = d.target.find(':');
            // The C module is named by a module symbol, the binding by an
            // external function symbol, as for Taqen functions.
            OSEGINX e = img_.list({});
            OSEGINX fs = img_.add(OSID_FSYM, {FL_VAL | FL_PUBLIC | FL_CONST | FL_EXT,
                                              img_.name(d.target.substr(colon + 1)),
                                              tspec_of(d.type), OSEGINX_BAD, e, e});
            links_[&d] = link(LT_CFUNC, msym_of(d.target.substr(0, colon)), fs);
            break;
        }
    }
}

void Gen::collect_locals(const Stmt* s, std::vector<Cell>& block, int& next) {
    if (!s) return;
    if (s->kind == SK::Decl) {
        slots_[s] = next;
        std::vector<Cell> c = cells_for(s->type);
        block.insert(block.end(), c.begin(), c.end());
        next += static_cast<int>(c.size());
    }
    for (const StmtP* p : {&s->init, &s->step, &s->body, &s->other})
        collect_locals(p->get(), block, next);
    for (const StmtP& c : s->list) collect_locals(c.get(), block, next);
}

void Gen::function(const Decl& d) {
    fn_ = &d;
    scopes_.assign(1, {});
    slots_.clear();
    local_dsyms_.clear();
    last_line_ = -1;
    int entry = here();
    entry_[&d] = entry;
    mark(d.pos);

    std::vector<OSEGINX> formals;
    int n = static_cast<int>(d.params.size());
    if (n > 255) fail(d.pos, "a function takes at most 255 arguments");
    for (int i = 0; i < n; ++i) {
        const Param& p = d.params[static_cast<std::size_t>(i)];
        if (scopes_[0].count(p.name)) fail(p.pos, "parameter \"" + p.name + "\" declared twice");
        Var v;
        v.kind = Var::Param;
        v.type = p.type;
        v.by_ref = p.by_ref;
        v.offset = i - n;  // argument i (from 0) lies n - i cells below the frame
        scopes_[0].emplace(p.name, v);
        formals.push_back(
            img_.add(OSID_DSYM, {(p.by_ref ? FL_REF : FL_VAL) | FL_PRIVATE | FL_VAR | FL_FRML,
                                 img_.name(p.name), tspec_of(p.type), OSEGINX_BAD}));
    }

    std::vector<Cell> block;
    int cells = 0;
    collect_locals(d.body.get(), block, cells);
    frame_cells_ = cells;
    local_block_ = OSEGINX_BAD;
    if (!block.empty()) {
        local_block_ = append_cells(block);
        for (int done = 0; done < cells; done += 256) {
            int k = std::min(256, cells - done);
            emit(OP_FPUSH, k - 1, op_seg(local_block_ + done));
        }
    }
    stmt(d.body.get());
    if (d.type->bt == BT_VOID) {
        emit(OP_FRET, 0, op_none());
    } else if (!always_returns(d.body.get())) {
        fail(d.pos, "function \"" + d.name + "\" can end without returning a value");
    }
    OSEGINX fs = fsym_.at(&d);
    img_.set(fs, 3, oseg_mkinx(OSID_INST, entry));
    img_.set(fs, 4, img_.list(formals));
    img_.set(fs, 5, img_.list(local_dsyms_));
    fn_ = nullptr;
}

ObjImage Gen::run() {
    OSEGINX own = img_.add(OSID_MSYM, {img_.name(""), 0, 0, 0, 0});
    for (const auto& d : mod_.decls) declare(*d);
    for (const auto& d : mod_.decls)
        if (d->kind == DK::Func) function(*d);
    if (!dynamic_inits_.empty() || !empty_inits_.empty()) init_function();
    for (auto [at, callee] : call_fixups_) patch_to(at, entry_.at(callee));
    std::vector<OSEGINX> mods;
    for (const auto& [name, i] : msyms_) mods.push_back(i);
    std::vector<OSEGINX> types;
    for (const NamedType& t : mod_.types)
        types.push_back(img_.add(OSID_TSYM, {FL_VAL | FL_PUBLIC | FL_CONST | FL_GLOB,
                                             img_.name(t.name), tspec_of(t.type)}));
    img_.set(own, 1, img_.list(types));
    img_.set(own, 2, img_.list(own_dsyms_));
    img_.set(own, 3, img_.list(own_fsyms_));
    img_.set(own, 4, img_.list(mods));
    return std::move(img_);
}

}  // namespace tqc_gen

ObjImage tqc_generate(const Module& module, const std::string& module_name) {
    // A full segment is reported as the module's error, not as the library's
    // message.
    EmiTag tag;
    try {
        tqc_gen::Gen g(module, module_name);
        ObjImage img = g.run();
        // The module symbol names the module itself.
        img.set(oseg_mkinx(OSID_MSYM, 0), 0, img.name(module_name));
        return img;
    } catch (const ObjImageFull& e) {
        emi_clear(tag);
        throw CompileError(module.pos, e.what());
    }
}
