// Recursive descent over the grammar given in the language reference.
#include "compiler/parser.h"

#include <map>
#include <set>

namespace {

const std::map<std::string, int> kBaseTypes = {
    {"integer", BT_INTEGER}, {"boolean", BT_BOOLEAN}, {"enum", BT_ENUM},     {"bindsite", BT_BSITE},
    {"collector", BT_COLL},  {"connector", BT_CONN},  {"compver", BT_CV},    {"processor", BT_PROC},
    {"product", BT_PROD},    {"time", BT_TIME},       {"float", BT_FLOAT},   {"string", BT_STRING},
    {"generic", BT_GENERIC}, {"void", BT_VOID},       {"binary", BT_BINARY},
};

const std::set<std::string> kKeywords = {
    "module", "include",   "type",   "const", "public", "private", "function",
    "extern", "cfunc",     "remote", "ref",   "array",  "of",      "table",
    "to",     "composite", "if",     "else",  "while",  "do",      "for",
    "break",  "continue",  "return", "true",  "false",  "as",      "enum"};

// Binary operators by precedence level, lowest first.
const std::vector<std::vector<std::string>> kLevels = {
    {"||"},     {"&&"},         {"|"}, {"^"}, {"&"}, {"==", "!=", "=~"}, {"<", ">", "<=", ">="},
    {"+", "-"}, {"*", "/", "%"}};

class Parser {
public:
    Parser(const std::string& path, const std::vector<std::string>& dirs, bool attribute)
        : lex_(path, dirs), attribute_(attribute) {
        advance();
    }

    Module parse_module() {
        Module m;
        m.pos = tok_.pos;
        if (!attribute_) {
            if (!is_word("module")) fail("a module starts with \"module name;\"");
            advance();
            m.name = ident("module name");
            expect(";");
        }
        while (tok_.kind != Tok::End) parse_top(m);
        return m;
    }

private:
    [[noreturn]] void fail(const std::string& msg) { throw CompileError(tok_.pos, msg); }
    void advance() { tok_ = lex_.next(); }
    bool is(const char* p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
    bool is_word(const char* w) const { return tok_.kind == Tok::Ident && tok_.text == w; }
    bool accept(const char* p) {
        if (!is(p)) return false;
        advance();
        return true;
    }
    bool accept_word(const char* w) {
        if (!is_word(w)) return false;
        advance();
        return true;
    }
    void expect(const char* p) {
        if (!accept(p)) fail(std::string("expected \"") + p + "\" before " + describe());
    }
    void expect_word(const char* w) {
        if (!accept_word(w)) fail(std::string("expected \"") + w + "\" before " + describe());
    }
    std::string describe() const {
        switch (tok_.kind) {
            case Tok::End:
                return "end of file";
            case Tok::String:
                return "string constant";
            case Tok::Int:
            case Tok::Float:
                return "number";
            default:
                return "\"" + tok_.text + "\"";
        }
    }
    std::string ident(const char* what) {
        if (tok_.kind != Tok::Ident || kKeywords.count(tok_.text) || kBaseTypes.count(tok_.text))
            fail(std::string("expected ") + what + " before " + describe());
        std::string s = tok_.text;
        advance();
        return s;
    }
    std::string string_lit(const char* what) {
        if (tok_.kind != Tok::String) fail(std::string("expected ") + what);
        std::string s = tok_.text;
        advance();
        return s;
    }

    bool at_type() const {
        if (tok_.kind != Tok::Ident) return false;
        return kBaseTypes.count(tok_.text) || tok_.text == "array" || tok_.text == "table" ||
               tok_.text == "composite" || named_.count(tok_.text);
    }

    TypeRef parse_type() {
        Nest nest(*this);
        if (tok_.kind != Tok::Ident) fail("expected a type before " + describe());
        std::string w = tok_.text;
        if (auto it = kBaseTypes.find(w); it != kBaseTypes.end()) {
            advance();
            return type_base(it->second);
        }
        if (auto it = named_.find(w); it != named_.end()) {
            advance();
            return it->second;
        }
        if (accept_word("array")) {
            expect_word("of");
            TypeRef elem = parse_type();
            if (elem->bt == BT_VOID) fail("an array cannot hold void");
            return type_array(elem);
        }
        if (accept_word("table")) {
            expect_word("of");
            TypeRef key = parse_type();
            expect_word("to");
            TypeRef value = parse_type();
            if (key->bt == BT_VOID || value->bt == BT_VOID) fail("a table cannot hold void");
            return type_table(key, value);
        }
        if (accept_word("composite")) {
            expect("{");
            std::vector<TqMember> members;
            while (!accept("}")) {
                TypeRef t = parse_type();
                std::string n = ident("member name");
                for (const TqMember& m : members)
                    if (m.name == n) fail("member \"" + n + "\" declared twice");
                members.push_back({n, t});
                expect(";");
            }
            if (members.empty()) fail("a composite needs at least one member");
            return type_composite(std::move(members));
        }
        fail("unknown type \"" + w + "\"");
    }

    std::vector<Param> parse_params() {
        std::vector<Param> ps;
        expect("(");
        if (!accept(")")) {
            do {
                Param p;
                p.pos = tok_.pos;
                p.by_ref = accept_word("ref");
                p.type = parse_type();
                if (p.type->bt == BT_VOID) fail("a parameter cannot be void");
                p.name = ident("parameter name");
                ps.push_back(std::move(p));
            } while (accept(","));
            expect(")");
        }
        return ps;
    }

    void parse_top(Module& m) {
        auto d = std::make_unique<Decl>();
        d->pos = tok_.pos;
        if (accept_word("include")) {
            SrcPos where = tok_.pos;
            std::string file = string_lit("a file name after include");
            if (!is(";")) fail("expected \";\" before " + describe());
            lex_.include(file, where);
            advance();
            return;
        }
        if (accept_word("type")) {
            std::string n = ident("type name");
            expect("=");
            auto t = std::make_shared<TqType>(*parse_type());
            t->name = n;
            define_type(n, t, d->pos);
            m.types.push_back({n, t});
            expect(";");
            return;
        }
        if (accept_word("enum")) {
            std::string n = ident("enum name");
            auto t = std::make_shared<TqType>(*type_base(BT_ENUM));
            t->name = n;
            define_type(n, t, d->pos);
            m.types.push_back({n, t});
            expect("{");
            long long v = 0;
            do {
                auto c = std::make_unique<Decl>();
                c->kind = DK::Const;
                c->pos = tok_.pos;
                c->name = ident("enum constant");
                c->type = t;
                c->init = std::make_unique<Expr>();
                c->init->kind = EK::Int;
                c->init->pos = c->pos;
                c->init->ival = v++;
                m.decls.push_back(std::move(c));
            } while (accept(","));
            expect("}");
            expect(";");
            return;
        }
        if (accept_word("const")) {
            d->kind = DK::Const;
            d->type = parse_type();
            d->name = ident("constant name");
            expect("=");
            d->init = parse_expr();
            expect(";");
            m.decls.push_back(std::move(d));
            return;
        }
        if (accept_word("extern")) {
            if (accept_word("function")) {
                d->kind = DK::ExternFunc;
                d->type = parse_type();
                d->name = ident("function name");
                d->params = parse_params();
            } else {
                d->kind = DK::ExternData;
                d->type = parse_type();
                d->name = ident("data name");
            }
            parse_target(*d);
            m.decls.push_back(std::move(d));
            return;
        }
        if (is_word("cfunc") || is_word("remote")) {
            bool remote = tok_.text == "remote";
            advance();
            if (remote) expect_word("function");
            d->kind = remote ? DK::Remote : DK::CFunc;
            d->type = parse_type();
            d->name = ident("function name");
            d->params = parse_params();
            parse_target(*d);
            m.decls.push_back(std::move(d));
            return;
        }
        bool vis = false;
        if (accept_word("public"))
            d->is_public = vis = true;
        else if (accept_word("private"))
            vis = true;
        if (attribute_) d->is_public = true;
        if (accept_word("function")) {
            d->kind = DK::Func;
            d->type = parse_type();
            d->name = ident("function name");
            d->params = parse_params();
            d->body = parse_block();
            m.decls.push_back(std::move(d));
            return;
        }
        if (!at_type()) fail(vis ? "expected \"function\" or a type" : "expected a declaration");
        d->kind = DK::Global;
        d->type = parse_type();
        if (d->type->bt == BT_VOID) fail("data cannot be void");
        d->name = ident("data name");
        if (accept("=")) d->init = parse_expr();
        expect(";");
        m.decls.push_back(std::move(d));
    }

    void parse_target(Decl& d) {
        expect("=");
        SrcPos where = tok_.pos;
        d.target = string_lit("a \"module:name\" key");
        auto colon = d.target.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == d.target.size())
            throw CompileError(where, "a key is written \"module:name\"");
        expect(";");
    }

    void define_type(const std::string& n, TypeRef t, const SrcPos& pos) {
        if (!named_.emplace(n, std::move(t)).second)
            throw CompileError(pos, "type \"" + n + "\" defined twice");
    }

    // ---- statements ----
    StmtP make(SK k) {
        auto s = std::make_unique<Stmt>();
        s->kind = k;
        s->pos = tok_.pos;
        return s;
    }

    StmtP parse_block() {
        StmtP s = make(SK::Block);
        expect("{");
        while (!accept("}")) {
            if (tok_.kind == Tok::End) fail("expected \"}\" before end of file");
            s->list.push_back(parse_stmt());
        }
        return s;
    }

    StmtP parse_stmt() {
        Nest nest(*this);
        if (is("{")) return parse_block();
        if (at_type()) {
            StmtP s = make(SK::Decl);
            s->type = parse_type();
            if (s->type->bt == BT_VOID) fail("a variable cannot be void");
            s->name = ident("variable name");
            if (accept("=")) s->e = parse_expr();
            expect(";");
            return s;
        }
        if (is_word("if")) {
            StmtP s = make(SK::If);
            advance();
            expect("(");
            s->e = parse_expr();
            expect(")");
            s->body = parse_stmt();
            if (accept_word("else")) s->other = parse_stmt();
            return s;
        }
        if (is_word("while")) {
            StmtP s = make(SK::While);
            advance();
            expect("(");
            s->e = parse_expr();
            expect(")");
            s->body = parse_stmt();
            return s;
        }
        if (is_word("do")) {
            StmtP s = make(SK::DoWhile);
            advance();
            s->body = parse_stmt();
            expect_word("while");
            expect("(");
            s->e = parse_expr();
            expect(")");
            expect(";");
            return s;
        }
        if (is_word("for")) {
            StmtP s = make(SK::For);
            advance();
            expect("(");
            if (at_type()) {
                StmtP d = make(SK::Decl);
                d->type = parse_type();
                d->name = ident("variable name");
                if (accept("=")) d->e = parse_expr();
                s->init = std::move(d);
            } else if (!is(";")) {
                s->init = parse_simple();
            }
            expect(";");
            if (!is(";")) s->e = parse_expr();
            expect(";");
            if (!is(")")) s->step = parse_simple();
            expect(")");
            s->body = parse_stmt();
            return s;
        }
        if (is_word("break") || is_word("continue")) {
            StmtP s = make(tok_.text == "break" ? SK::Break : SK::Continue);
            advance();
            expect(";");
            return s;
        }
        if (is_word("return")) {
            StmtP s = make(SK::Return);
            advance();
            if (!is(";")) s->e = parse_expr();
            expect(";");
            return s;
        }
        StmtP s = parse_simple();
        expect(";");
        return s;
    }

    StmtP parse_simple() {
        SrcPos pos = tok_.pos;
        ExprP e = parse_expr();
        for (const char* op : {"=", "+=", "-=", "*=", "/="}) {
            if (is(op)) {
                StmtP s = make(SK::Assign);
                s->pos = pos;
                s->name = op;
                advance();
                s->lhs = std::move(e);
                s->e = parse_expr();
                return s;
            }
        }
        if (is("++") || is("--")) {
            StmtP s = make(SK::IncDec);
            s->pos = pos;
            s->name = tok_.text;
            advance();
            s->lhs = std::move(e);
            return s;
        }
        StmtP s = make(SK::Expr);
        s->pos = pos;
        s->e = std::move(e);
        return s;
    }

    // ---- expressions ----
    ExprP node(EK k, const SrcPos& pos) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->pos = pos;
        return e;
    }

    ExprP parse_expr(std::size_t level = 0) {
        if (level == kLevels.size()) return parse_unary();
        ExprP left = parse_expr(level + 1);
        for (;;) {
            bool found = false;
            for (const std::string& op : kLevels[level]) {
                if (is(op.c_str())) {
                    ExprP e = node(EK::Binary, tok_.pos);
                    e->text = op;
                    advance();
                    e->a = std::move(left);
                    e->b = parse_expr(level + 1);
                    left = std::move(e);
                    found = true;
                    break;
                }
            }
            if (!found) return left;
        }
    }

    // Bounds the recursion of nested expressions and statements, so that a
    // pathological source gets a message instead of exhausting the stack.
    struct Nest {
        Parser& p;
        explicit Nest(Parser& parser) : p(parser) {
            if (++p.depth_ > kMaxNesting) p.fail("nested too deeply");
        }
        ~Nest() { --p.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };
    static constexpr int kMaxNesting = 500;

    ExprP parse_unary() {
        Nest nest(*this);
        if (is("-") || is("!") || is("~")) {
            ExprP e = node(EK::Unary, tok_.pos);
            e->text = tok_.text;
            advance();
            e->a = parse_unary();
            return e;
        }
        return parse_postfix(parse_primary());
    }

    std::vector<ExprP> parse_args() {
        std::vector<ExprP> args;
        expect("(");
        if (!accept(")")) {
            do args.push_back(parse_expr());
            while (accept(","));
            expect(")");
        }
        return args;
    }

    ExprP parse_postfix(ExprP e) {
        for (;;) {
            if (is("[")) {
                ExprP x = node(EK::Index, tok_.pos);
                advance();
                x->a = std::move(e);
                x->b = parse_expr();
                expect("]");
                e = std::move(x);
            } else if (is(".")) {
                SrcPos pos = tok_.pos;
                advance();
                if (tok_.kind != Tok::Ident) fail("expected a member or method name");
                std::string n = tok_.text;
                advance();
                ExprP x = node(is("(") ? EK::Method : EK::Member, pos);
                x->text = n;
                x->a = std::move(e);
                if (x->kind == EK::Method) x->args = parse_args();
                e = std::move(x);
            } else if (is_word("as")) {
                ExprP x = node(EK::Cast, tok_.pos);
                advance();
                x->type = parse_type();
                x->a = std::move(e);
                e = std::move(x);
            } else {
                return e;
            }
        }
    }

    ExprP parse_primary() {
        SrcPos pos = tok_.pos;
        switch (tok_.kind) {
            case Tok::Int: {
                ExprP e = node(EK::Int, pos);
                e->ival = tok_.ival;
                advance();
                return e;
            }
            case Tok::Float: {
                ExprP e = node(EK::Float, pos);
                e->fval = tok_.fval;
                advance();
                return e;
            }
            case Tok::String: {
                ExprP e = node(EK::Str, pos);
                e->text = tok_.text;
                advance();
                // Adjacent string constants are one constant.
                while (tok_.kind == Tok::String) {
                    e->text += tok_.text;
                    advance();
                }
                return e;
            }
            default:
                break;
        }
        if (accept("(")) {
            ExprP e = parse_expr();
            expect(")");
            return e;
        }
        if (accept("{")) {
            ExprP e = node(EK::Composite, pos);
            do e->args.push_back(parse_expr());
            while (accept(","));
            expect("}");
            return e;
        }
        if (is_word("true") || is_word("false")) {
            ExprP e = node(EK::Bool, pos);
            e->ival = tok_.text == "true";
            advance();
            return e;
        }
        std::string n = ident("an expression");
        if (is("(")) {
            ExprP e = node(EK::Call, pos);
            e->text = n;
            e->args = parse_args();
            return e;
        }
        if (accept("@")) {
            ExprP e = node(EK::Remote, pos);
            e->text = n;
            // The target is a name, a constant, a composite or a parenthesised
            // expression; a name here never starts a call.
            if (tok_.kind == Tok::Ident && !is_word("true") && !is_word("false")) {
                e->a = node(EK::Name, tok_.pos);
                e->a->text = ident("a remote target");
            } else {
                e->a = parse_primary();
            }
            e->args = parse_args();
            return e;
        }
        ExprP e = node(EK::Name, pos);
        e->text = n;
        return e;
    }

    Lexer lex_;
    Token tok_;
    bool attribute_;
    std::map<std::string, TypeRef> named_;
    int depth_ = 0;
};

}  // namespace

Module tqc_parse(const std::string& path, const std::vector<std::string>& include_dirs,
                 bool attribute) {
    Parser p(path, include_dirs, attribute);
    return p.parse_module();
}
