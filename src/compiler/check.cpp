// Type checking: the type of every expression, the rules of assignment,
// calls and methods, and which expressions denote variables.
#include "compiler/gen.h"

namespace tqc_gen {

namespace {

// The conversions the virtual machine performs for a cast; it treats any
// other pair as broken code, so the compiler refuses them here.
bool cast_allowed(const TypeRef& from, const TypeRef& to) {
    int f = from->bt, t = to->bt;
    auto integral = [](int bt) { return bt >= BT_BOOLEAN && bt <= BT_TIME; };  // not integer
    if (f == BT_VOID || t == BT_VOID) return false;
    if (type_equal(from, to)) return true;  // nothing to convert
    if (t == BT_GENERIC || f == BT_GENERIC) return true;
    switch (f) {
        case BT_COMP:
            return t == BT_ARRAY || t == BT_TABLE || t == BT_COMP;
        case BT_INTEGER:
            return integral(t) || t == BT_FLOAT || t == BT_STRING || t == BT_BINARY;
        case BT_FLOAT:
            return t == BT_INTEGER || t == BT_STRING || t == BT_BINARY;
        case BT_STRING:
            return t == BT_INTEGER || t == BT_BOOLEAN || t == BT_TIME || t == BT_FLOAT ||
                   t == BT_BINARY;
        case BT_BINARY:
            return t == BT_INTEGER || t == BT_FLOAT || t == BT_STRING;
        case BT_BOOLEAN:
        case BT_TIME:
            return t == BT_INTEGER || t == BT_STRING;
        default:
            return integral(f) && t == BT_INTEGER;
    }
}

}  // namespace

// ---------------------------------------------------------------- names

bool Gen::is_place(const Expr* e) const {
    switch (e->kind) {
        case EK::Name: {
            const Var* v = find_var(e->text);
            return v && v->kind != Var::Const;
        }
        case EK::Index:
        case EK::Member:
            return true;
        default:
            return false;
    }
}

bool Gen::is_lvalue(const Expr* e) const {
    switch (e->kind) {
        case EK::Name:
            return is_place(e);
        case EK::Index:
        case EK::Member:
            return is_lvalue(e->a.get());
        default:
            return false;
    }
}

// ---------------------------------------------------------------- types

TypeRef Gen::meth_type(int modifier, int bt, const TypeRef& recv) {
    switch (modifier) {
        case MM_BASE:
            return type_base(bt);
        case MM_SELF:
            return recv;
        case MM_ARRAY:
            return type_array(type_base(bt));
        case MM_ELEM:
            return recv->elem;
        case MM_KEY:
            return recv->key;
        case MM_VALUE:
            return recv->elem;
        case MM_KEY_ARRAY:
            return type_array(recv->key);
        case MM_VALUE_ARRAY:
            return type_array(recv->elem);
        default:
            return type_base(BT_VOID);
    }
}

const TINST_METH* Gen::method_of(const Expr* e, TypeRef& recv) {
    recv = type_of(e->a.get());
    const TINST_METH* m = meth_lookup(recv->bt, e->text);
    if (!m) fail(e->pos, "type " + type_text(recv) + " has no method \"" + e->text + "\"");
    int n = meth_param_count(*m);
    if (static_cast<int>(e->args.size()) != n)
        fail(e->pos, "method \"" + e->text + "\" takes " + std::to_string(n) + " argument" +
                         (n == 1 ? "" : "s"));
    for (int i = 0; i < n; ++i) {
        TypeRef want = meth_type(m->params[i].modifier, m->params[i].basetype, recv);
        require(e->args[static_cast<std::size_t>(i)]->pos, want,
                type_of(e->args[static_cast<std::size_t>(i)].get()), "argument type mismatch");
    }
    if (m->lvalue && !is_lvalue(e->a.get()))
        fail(e->pos, "method \"" + e->text + "\" changes its receiver, which must be a variable");
    return m;
}

void Gen::check_args(const Expr* call, const std::vector<Param>& ps,
                     const std::vector<ExprP>& args) {
    if (ps.size() != args.size())
        fail(call->pos, "\"" + call->text + "\" takes " + std::to_string(ps.size()) + " argument" +
                            (ps.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < ps.size(); ++i) {
        TypeRef t = type_of(args[i].get());
        if (ps[i].by_ref) {
            if (!is_lvalue(args[i].get()))
                fail(args[i]->pos, "a reference argument must be a variable");
            if (!type_equal(ps[i].type, t))
                fail(args[i]->pos, "reference argument of type " + type_text(t) + " where " +
                                       type_text(ps[i].type) + " is expected");
        } else {
            require(args[i]->pos, ps[i].type, t, "argument type mismatch");
        }
    }
}

TypeRef Gen::binary_type(const std::string& op, const Expr* left, const Expr* right,
                         const SrcPos& pos) {
    TypeRef a = type_of(left), b = type_of(right);
    auto bad = [&] {
        fail(pos, "operator " + op + " cannot take " + type_text(a) + " and " + type_text(b));
    };
    if (op == "&&" || op == "||") {
        if (a->bt != BT_BOOLEAN || b->bt != BT_BOOLEAN) bad();
        return a;
    }
    if (op == "=~") {
        if (a->bt != BT_STRING || b->bt != BT_STRING) bad();
        return type_base(BT_BOOLEAN);
    }
    bool numeric = type_is_numeric(a) && type_is_numeric(b);
    TypeRef num = (a->bt == BT_FLOAT || b->bt == BT_FLOAT) ? type_base(BT_FLOAT) : a;
    if (op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=") {
        if (!numeric && !type_equal(a, b)) bad();
        return type_base(BT_BOOLEAN);
    }
    if (op == "+" && a->bt == BT_STRING && b->bt == BT_STRING) return a;
    if (op == "&" || op == "|" || op == "^") {
        if (!((a->bt == BT_INTEGER && b->bt == BT_INTEGER) ||
              (a->bt == BT_BOOLEAN && b->bt == BT_BOOLEAN)))
            bad();
        return a;
    }
    if (!numeric) bad();
    if (op == "%" && num->bt == BT_FLOAT) bad();
    return num;
}

TypeRef Gen::type_of(const Expr* e) {
    switch (e->kind) {
        case EK::Int:
            return type_base(BT_INTEGER);
        case EK::Float:
            return type_base(BT_FLOAT);
        case EK::Str:
            return type_base(BT_STRING);
        case EK::Bool:
            return type_base(BT_BOOLEAN);
        case EK::Name: {
            const Var* v = find_var(e->text);
            if (!v) {
                if (find_func(e->text))
                    fail(e->pos, "function \"" + e->text + "\" used as a value");
                fail(e->pos, "unknown name \"" + e->text + "\"");
            }
            return v->type;
        }
        case EK::Call: {
            const Decl* d = find_func(e->text);
            if (!d) fail(e->pos, "unknown function \"" + e->text + "\"");
            if (d->kind == DK::Remote)
                fail(e->pos, "remote function \"" + e->text + "\" is called as name@target(...)");
            check_args(e, d->params, e->args);
            return d->type;
        }
        case EK::Remote: {
            const Decl* d = find_func(e->text);
            if (!d || d->kind != DK::Remote)
                fail(e->pos, "\"" + e->text + "\" is not a remote function");
            TypeRef t = type_of(e->a.get());
            bool ok = t->bt == BT_STRING ||
                      (t->bt == BT_COMP && t->members.size() == 2 &&
                       t->members[0].type->bt == BT_STRING && t->members[1].type->bt == BT_INTEGER);
            if (!ok) fail(e->a->pos, "a remote target is a string or {string, integer}");
            check_args(e, d->params, e->args);
            return d->type;
        }
        case EK::Method: {
            TypeRef recv;
            const TINST_METH* m = method_of(e, recv);
            if (m->family == OP_PUSH) {
                if (recv->name.empty())
                    fail(e->pos, "method \"" + e->text + "\" needs a declared enum type");
                return recv;
            }
            return meth_type(m->result_modifier, m->result_basetype, recv);
        }
        case EK::Index: {
            TypeRef base = type_of(e->a.get());
            TypeRef inx = type_of(e->b.get());
            if (base->bt == BT_ARRAY) {
                if (inx->bt != BT_INTEGER) fail(e->b->pos, "an array index is an integer");
                return base->elem;
            }
            if (base->bt == BT_TABLE) {
                require(e->b->pos, base->key, inx, "table key type mismatch");
                return base->elem;
            }
            fail(e->pos, "only arrays and tables can be indexed, not " + type_text(base));
        }
        case EK::Member: {
            TypeRef base = type_of(e->a.get());
            if (base->bt != BT_COMP) fail(e->pos, type_text(base) + " has no members");
            for (const TqMember& m : base->members)
                if (m.name == e->text) return m.type;
            fail(e->pos, "no member \"" + e->text + "\" in " + type_text(base));
        }
        case EK::Unary: {
            TypeRef a = type_of(e->a.get());
            if (e->text == "-" && !type_is_numeric(a)) fail(e->pos, "unary - needs a number");
            if (e->text == "!" && a->bt != BT_BOOLEAN) fail(e->pos, "! needs a boolean");
            if (e->text == "~" && a->bt != BT_INTEGER) fail(e->pos, "~ needs an integer");
            return a;
        }
        case EK::Binary:
            return binary_type(e->text, e->a.get(), e->b.get(), e->pos);
        case EK::Cast: {
            TypeRef from = type_of(e->a.get());
            const TypeRef& to = e->type;
            if (!cast_allowed(from, to))
                fail(e->pos, "cannot cast " + type_text(from) + " to " + type_text(to));
            return to;
        }
        case EK::Composite: {
            std::vector<TqMember> ms;
            for (const ExprP& a : e->args) {
                TypeRef t = type_of(a.get());
                if (t->bt == BT_VOID) fail(a->pos, "a composite member cannot be void");
                ms.push_back({"", t});
            }
            return type_composite(std::move(ms));
        }
    }
    fail(e->pos, "unsupported expression");
}

}  // namespace tqc_gen
