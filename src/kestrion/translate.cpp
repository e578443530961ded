// The dialect translator: a tokeniser, a table of statement forms and the
// token rewrites of the statements that stay SQL.
#include "kestrion/translate.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

namespace kst {
namespace {

// Keywords have no kind of their own: they are Words like table names, and each statement form
// decides by position which one it expects.
enum class Tok { Word, Number, String, Param, Op, Semi };

struct Token {
    Tok kind;
    std::string text;  // a string's content, unquoted
    // Byte offset of the token's first character in the whole text given to tokenise, not in its
    // own statement. Errors and the origins of a plan are both measured this way.
    int pos;
};

// The prefix of every name that the runtime adds to a database.
constexpr std::string_view kReservedPrefix = "kst_";

bool word_char(char c) {
    // Digits and "$" may continue a word but not begin one; tokenise checks the first character
    // itself. The cast matters because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Cuts the text into tokens; false with err set on an unterminated string
// or comment, or a character the dialect does not know.
bool tokenise(std::string_view s, std::vector<Token>& out, TranslateError* err) {
    auto fail = [&](int pos, const char* why) {
        if (err) *err = {pos, why};
        return false;
    };
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        // Taken before the token is consumed, so an unterminated string or comment is reported
        // where it opens, not at the end of the text.
        int pos = static_cast<int>(i);
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '{') {
            // Brace comments do not nest: the first closing brace ends them.
            size_t end = s.find('}', i);
            if (end == std::string_view::npos) return fail(pos, "unterminated comment");
            i = end + 1;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return fail(pos, "unterminated comment");
            i = end + 2;
        } else if (c == '\'' || c == '"') {
            // Both quotes delimit strings in this dialect; a doubled quote
            // stands for itself.
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size()) return fail(pos, "unterminated string");
                // Only the quote that opened the string can end it. 'it''s' and "it's" therefore
                // both yield the content it's.
                if (s[i] == c) {
                    if (i + 1 < s.size() && s[i + 1] == c) {
                        text += c;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s[i++];
            }
            out.push_back({Tok::String, std::move(text), pos});
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() &&
                    std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            size_t j = i;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.'))
                ++j;
            // The exponent joins the number only when a digit follows, with or without a sign.
            // "2e-3" is one token, while "2e" gives the number 2 and the word e.
            if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
                size_t k = j + 1;
                if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
                if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
                    j = k;
                    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
                }
            }
            // The digits are kept as written, so a decimal reaches the engine without passing
            // through a binary type.
            out.push_back({Tok::Number, std::string(s.substr(i, j - i)), pos});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && word_char(s[j])) ++j;
            out.push_back({Tok::Word, std::string(s.substr(i, j - i)), pos});
            i = j;
        } else if (c == '?') {
            out.push_back({Tok::Param, "?", pos});
            ++i;
        } else if (c == ';') {
            out.push_back({Tok::Semi, ";", pos});
            ++i;
        } else {
            // Pairs are tried before single characters. Otherwise "<=" would become two tokens,
            // and Emitter would write them with a blank between.
            static constexpr std::string_view two[] = {"!=", "<>", "<=", ">=", "||", "=="};
            std::string_view rest = s.substr(i);
            auto op = std::find_if(std::begin(two), std::end(two),
                                   [&](std::string_view t) { return rest.starts_with(t); });
            if (op != std::end(two)) {
                out.push_back({Tok::Op, std::string(*op), pos});
                i += op->size();
            } else if (std::string_view("(),.*=<>+-/%@:").find(c) != std::string_view::npos) {
                out.push_back({Tok::Op, std::string(1, c), pos});
                ++i;
            } else {
                // This also catches a "!" or "|" standing alone, since they occur only inside the
                // pairs above.
                return fail(pos, "unexpected character");
            }
        }
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A cursor over the tokens of one statement.
class Reader {
public:
    explicit Reader(const std::vector<Token>& t) : t_(t) {}
    bool done() const { return i_ >= t_.size(); }
    size_t index() const { return i_; }
    // Null past the end, so every caller tests the pointer before looking at the token.
    const Token* peek(size_t ahead = 0) const {
        return i_ + ahead < t_.size() ? &t_[i_ + ahead] : nullptr;
    }
    // True when the next token is the word (any case); consumes it.
    bool take(std::string_view word) {
        // Only the token is lowered, so the word passed in must already be in lower case. A failed
        // take consumes nothing, which lets callers try alternatives one after the other.
        const Token* t = peek();
        if (!t || t->kind != Tok::Word || lower(t->text) != word) return false;
        ++i_;
        return true;
    }
    bool take_op(std::string_view op) {
        const Token* t = peek();
        if (!t || t->kind != Tok::Op || t->text != op) return false;
        ++i_;
        return true;
    }
    // A database name: a word or a string, with "@" and the server after it.
    std::optional<std::string> db_name() {
        // The parts are joined without blanks: "stores @ srv" gives "stores@srv". The database may
        // be quoted but the server after the sign must be a plain word; if it is missing the whole
        // name fails.
        auto n = name(true);
        if (n && take_op("@")) {
            auto server = name();
            if (!server) return std::nullopt;
            *n += "@" + *server;
        }
        return n;
    }
    // A name: a word or, for database names, a string.
    std::optional<std::string> name(bool strings = false) {
        const Token* t = peek();
        if (!t || !(t->kind == Tok::Word || (strings && t->kind == Tok::String)))
            return std::nullopt;
        ++i_;
        // The spelling is returned as written; only keyword tests ignore case.
        return t->text;
    }
    std::optional<std::int64_t> number() {
        const Token* t = peek();
        // A minus sign is an operator token of its own, so "-5" is not a number here and the
        // result is never negative.
        if (!t || t->kind != Tok::Number) return std::nullopt;
        ++i_;
        return std::strtoll(t->text.c_str(), nullptr, 10);
    }
    void skip() { ++i_; }
    // At the end of the statement this is the start of the last token, so an error about something
    // missing still points into the text.
    int pos() const { return done() ? (t_.empty() ? 0 : t_.back().pos) : t_[i_].pos; }

private:
    const std::vector<Token>& t_;
    size_t i_ = 0;
};

bool is_word(const Token& t, std::string_view w) {
    // The kind is tested as well, so a quoted 'for' or 'into' is never mistaken for a keyword.
    return t.kind == Tok::Word && lower(t.text) == w;
}

// Writes tokens back as text, one blank between them where SQL needs one.
class Emitter {
public:
    void token(const Token& t) { text(render(t), t.pos); }
    void text(const std::string& s, int origin) {
        // "t . a , b" comes out as "t.a, b", while an opening parenthesis keeps its blank:
        // "count(*)" becomes "count (*)". A string is rendered with its quotes before it gets
        // here, so one holding a single dot is not taken for punctuation.
        bool tight =
            out_.empty() || last_ == "." || last_ == "(" || s == "." || s == "," || s == ")";
        if (!tight) out_ += ' ';
        // Recorded after the blank, so the pair names the exact output offset where the token
        // begins. Output offsets only grow, and kst_source_offset relies on that order.
        origins_.emplace_back(static_cast<int>(out_.size()), origin);
        out_ += s;
        last_ = s;
    }
    static std::string render(const Token& t) {
        if (t.kind != Tok::String) return t.text;
        // Strings leave in single quotes whichever quote they came with, and inner single quotes
        // are doubled: "it's" is written as 'it''s'.
        std::string q = "'";
        for (char c : t.text) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    }
    void finish(Plan& p) {
        // The buffers are moved out, so finish is the last call on an emitter.
        p.sql = std::move(out_);
        p.origins = std::move(origins_);
    }

private:
    std::string out_;
    std::string last_;
    std::vector<std::pair<int, int>> origins_;
};

// Column types of the dialect: the engine's type and how the first number
// in parentheses is read.
struct TypeRule {
    std::string_view name;
    std::string_view engine;
    // None reads a number in parentheses and ignores it, Width stores it as the column's width,
    // and Serial takes it as the first value of the counter.
    enum Arg { None, Width, Serial } arg;
    // The value used when no parentheses follow the type; for the serial types it is the starting
    // value, not a width.
    int default_width;
};

// Names must be in lower case, since create_table looks up the lowered word. A type that is not
// listed is refused, so supporting a new one starts with a row here.
constexpr TypeRule kTypes[] = {
    {"serial", "INTEGER", TypeRule::Serial, 1},    {"serial8", "INTEGER", TypeRule::Serial, 1},
    {"bigserial", "INTEGER", TypeRule::Serial, 1}, {"integer", "INTEGER", TypeRule::None, 0},
    {"int", "INTEGER", TypeRule::None, 0},         {"smallint", "INTEGER", TypeRule::None, 0},
    {"int8", "INTEGER", TypeRule::None, 0},        {"bigint", "INTEGER", TypeRule::None, 0},
    {"boolean", "INTEGER", TypeRule::None, 0},     {"date", "INTEGER", TypeRule::None, 0},
    {"float", "REAL", TypeRule::None, 0},          {"smallfloat", "REAL", TypeRule::None, 0},
    {"real", "REAL", TypeRule::None, 0},           {"double", "REAL", TypeRule::None, 0},
    {"decimal", "NUMERIC", TypeRule::None, 0},     {"numeric", "NUMERIC", TypeRule::None, 0},
    {"money", "NUMERIC", TypeRule::None, 0},       {"char", "TEXT", TypeRule::Width, 1},
    {"character", "TEXT", TypeRule::Width, 1},     {"nchar", "TEXT", TypeRule::Width, 1},
    {"varchar", "TEXT", TypeRule::Width, 1},       {"nvarchar", "TEXT", TypeRule::Width, 1},
    {"lvarchar", "TEXT", TypeRule::Width, 2048},   {"text", "TEXT", TypeRule::None, 0},
    {"byte", "BLOB", TypeRule::None, 0},
};

using Fail = std::function<std::nullopt_t(int, const char*)>;

// "create [temp] table name ( column type [(n[,m])] [constraint...], ... ) storage"
std::optional<Plan> create_table(Reader& r, const Fail& fail) {
    // The reader stands just behind CREATE. The SQL is put together as a plain string and not by
    // an Emitter, so the plan carries no origins and kst_source_offset answers 0 for it.
    Plan p;
    p.kind = PlanKind::CreateTable;
    r.take("temp");
    if (!r.take("table")) return fail(r.pos(), "expected TABLE");
    auto table = r.name();
    if (!table) return fail(r.pos(), "expected a table name");
    p.table = *table;
    if (!r.take_op("(")) return fail(r.pos(), "expected (");
    std::string sql = "CREATE TABLE " + p.table + " (";
    for (bool first = true;; first = false) {
        // Each entry must be a name followed by a type word. A table-level "primary key (a)" is
        // thus read as a column called primary and refused for its unknown type key.
        auto col = r.name();
        const Token* t = r.peek();
        if (!col || !t || t->kind != Tok::Word) return fail(r.pos(), "expected a column");
        std::string type = lower(t->text);
        const TypeRule* rule = nullptr;
        for (const auto& k : kTypes)
            if (k.name == type) rule = &k;
        if (!rule) return fail(t->pos, "unknown column type");
        r.take(type);
        if (type == "double") r.take("precision");
        ColumnDef c{*col, std::string(rule->engine), 0, 0};
        std::int64_t n = rule->default_width;
        if (r.take_op("(")) {
            auto num = r.number();
            if (!num) return fail(r.pos(), "expected a number");
            n = *num;
            // The second number of a varchar is the server's reserve: read past it.
            while (!r.take_op(")")) {
                if (!r.take_op(",") || !r.number()) return fail(r.pos(), "expected )");
            }
        }
        if (rule->arg == TypeRule::Width) c.width = static_cast<int>(n);
        // serial starts at 1, serial(100) at 100, and serial(0) at 1 again. Other types keep 0, so
        // a non-zero value marks a serial column.
        if (rule->arg == TypeRule::Serial) c.serial = n > 0 ? n : 1;
        // The width is left out of the SQL: "name char(20) not null" becomes "name TEXT not null",
        // and the 20 travels only in the plan's columns.
        sql += (first ? "" : ", ") + c.name + " " + c.engine_type;
        // Column constraints pass through ("not null", "default 0").
        int depth = 0;
        for (;;) {
            const Token* k = r.peek();
            if (!k) return fail(r.pos(), "expected )");
            // The end of the column is left unread for the code after the loop. Only depth zero
            // counts, so the commas in "check (a in (1,2))" do not end it.
            if (depth == 0 && k->kind == Tok::Op && (k->text == "," || k->text == ")")) break;
            if (k->kind == Tok::Op && k->text == "(") ++depth;
            if (k->kind == Tok::Op && k->text == ")") --depth;
            sql += " " + Emitter::render(*k);
            r.skip();
        }
        p.columns.push_back(std::move(c));
        if (r.take_op(")")) break;
        // The constraint loop stops at a comma or a closing parenthesis, so once the latter is
        // ruled out this take succeeds.
        r.take_op(",");
    }
    // What follows is the storage clause (extent sizes, lock mode, dbspace),
    // which the engine decides for itself.
    p.sql = sql + ")";
    return p;
}

// "create [unique|distinct] [cluster] index name on table ( columns ) storage"
std::optional<Plan> create_index(const std::vector<Token>& toks, const Fail& fail) {
    // Works on the full token list, CREATE included, and copies up to the end of the column list.
    // "create distinct cluster index i on t (a) in dbs1" becomes "create unique index i on t (a)".
    Plan p;
    p.kind = PlanKind::Ddl;
    Emitter e;
    size_t i = 0;
    int depth = 0;
    bool seen_columns = false;
    for (; i < toks.size() && !seen_columns; ++i) {
        const Token& t = toks[i];
        if (is_word(t, "cluster")) continue;
        if (is_word(t, "distinct")) {
            e.text("unique", t.pos);
            continue;
        }
        if (t.kind == Tok::Op && t.text == "(") ++depth;
        // Counting the depth lets a nested pair inside the column list pass; only the parenthesis
        // matching the first one ends the copy.
        if (t.kind == Tok::Op && t.text == ")" && --depth == 0) seen_columns = true;
        e.token(t);
    }
    if (!seen_columns) return fail(toks.empty() ? 0 : toks.back().pos, "expected a column list");
    e.finish(p);
    return p;
}

// "update statistics [low|medium|high] [for table [name [( columns )]]] ..."
Plan statistics(const std::vector<Token>& toks) {
    Plan p;
    p.kind = PlanKind::Analyze;
    // The words between STATISTICS and FOR TABLE are passed over, so low, medium and high give the
    // same plan. Without FOR TABLE the loop runs out and the whole database is analysed.
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
        if (is_word(toks[i], "for") && is_word(toks[i + 1], "table")) {
            if (i + 2 >= toks.size() || toks[i + 2].kind != Tok::Word) {
                p.sql = "ANALYZE";
            } else {
                bool columns =
                    i + 3 < toks.size() && toks[i + 3].kind == Tok::Op && toks[i + 3].text == "(";
                // Column distributions are the engine's business once the
                // table has its statistics.
                p.table = toks[i + 2].text;
                // "for table orders" gives "ANALYZE orders". "for table orders (id)" gives empty
                // SQL with the table still named, so whoever runs the plan must expect an Analyze
                // without a statement.
                p.sql = columns ? "" : "ANALYZE " + p.table;
            }
            return p;
        }
    }
    p.sql = "ANALYZE";
    return p;
}

// select, insert, update, delete: the statements that stay SQL.
Plan dml(PlanKind kind, const std::vector<Token>& toks) {
    Plan p;
    p.kind = kind;
    // Number of tokens to write out; a trailing FOR clause lowers it, and everything from there on
    // is dropped.
    size_t end = toks.size();
    // A trailing "for read only" or "for update [of columns]" at the top level.
    int depth = 0;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind == Tok::Op && t.text == "(") ++depth;
        if (t.kind == Tok::Op && t.text == ")") --depth;
        if (depth == 0 && kind == PlanKind::Select && is_word(t, "for") && i + 1 < toks.size() &&
            (is_word(toks[i + 1], "read") || is_word(toks[i + 1], "update"))) {
            // "select a from t for update of a" is sent as "select a from t" with this flag set;
            // "for read only" is cut the same way and leaves it false.
            p.for_update = is_word(toks[i + 1], "update");
            end = i;
            break;
        }
    }
    Emitter e;
    for (size_t i = 0; i < end; ++i) {
        const Token& t = toks[i];
        // Only directly after SELECT does unique mean distinct; elsewhere the word is copied as it
        // stands.
        if (is_word(t, "unique") && i > 0 && is_word(toks[i - 1], "select")) {
            e.text("distinct", t.pos);
        } else if (is_word(t, "matches")) {
            // The engine's MATCH operator calls match(pattern, text), which
            // the runtime implements with the dialect's wildcards.
            e.text("match", t.pos);
        } else {
            if (is_word(t, "sysextents")) p.uses_sysextents = true;
            // Takes the first word after INTO and keeps it, so a later INTO in the same statement
            // cannot replace the target table.
            if (kind == PlanKind::Insert && p.table.empty() && i > 0 &&
                is_word(toks[i - 1], "into") && t.kind == Tok::Word)
                p.table = t.text;
            e.token(t);
        }
    }
    e.finish(p);
    return p;
}

std::optional<Plan> translate_tokens(const std::vector<Token>& toks, TranslateError* err) {
    // Returning nullopt_t lets every parser write "return fail(...)" whatever optional it returns.
    // A null err is allowed and drops the message.
    Fail fail = [err](int pos, const char* why) -> std::nullopt_t {
        if (err) *err = {pos, why};
        return std::nullopt;
    };
    if (toks.empty()) return fail(0, "empty statement");
    // The runtime's own functions and tables (the serial counters, the
    // width rules, the catalogue) are written into statements by this
    // translator alone: a caller's text that names one is refused, so that
    // no query, however read-only it looks, moves a counter.
    for (const auto& t : toks)
        if (t.kind == Tok::Word && lower(t.text).starts_with(kReservedPrefix))
            return fail(t.pos, "names beginning with kst_ are reserved to the runtime");
    Reader r(toks);
    // For forms that must be read to their last word. CREATE TABLE, CREATE INDEX and the NoOp
    // statements return without it, because they ignore what follows.
    auto finished = [&](Plan p) -> std::optional<Plan> {
        if (!r.done()) return fail(r.pos(), "unexpected text after the statement");
        return p;
    };
    auto simple = [&](PlanKind k) {
        Plan p;
        p.kind = k;
        return p;
    };
    if (toks[0].kind != Tok::Word) return fail(toks[0].pos, "expected a statement");
    std::string first = lower(toks[0].text);
    // Moves the reader past the first word, which always matches itself. The parsers that are
    // given toks instead of the reader start again from the first token.
    r.take(first);

    if (first == "select" || first == "with") return dml(PlanKind::Select, toks);
    if (first == "insert") return dml(PlanKind::Insert, toks);
    if (first == "delete") return dml(PlanKind::Delete, toks);
    if (first == "update") {
        // Must be asked before the ordinary UPDATE, since both forms begin with the same word.
        if (r.take("statistics")) return statistics(toks);
        return dml(PlanKind::Update, toks);
    }
    if (first == "begin" || first == "commit" || first == "rollback") {
        r.take("work");
        return finished(simple(first == "begin"    ? PlanKind::Begin
                               : first == "commit" ? PlanKind::Commit
                                                   : PlanKind::Rollback));
    }
    if (first == "database") {
        Plan p = simple(PlanKind::OpenDatabase);
        auto name = r.db_name();
        if (!name) return fail(r.pos(), "expected a database name");
        p.name = *name;
        // The meaning of flag depends on the kind of plan: exclusive use here, a logged database
        // for CreateDatabase below.
        p.flag = r.take("exclusive");
        return finished(p);
    }
    if (first == "close") {
        if (!r.take("database")) return fail(r.pos(), "expected DATABASE");
        return finished(simple(PlanKind::CloseDatabase));
    }
    if (first == "create") {
        if (r.take("database")) {
            Plan p = simple(PlanKind::CreateDatabase);
            auto name = r.db_name();
            if (!name) return fail(r.pos(), "expected a database name");
            p.name = *name;
            if (r.take("in")) {
                auto space = r.name();
                if (!space) return fail(r.pos(), "expected a dbspace");
                p.dbspace = *space;
            }
            if (r.take("with")) {
                // BUFFERED and MODE ANSI are accepted but leave no trace in the plan; all forms of
                // WITH LOG just set the flag.
                r.take("buffered");
                if (!r.take("log")) return fail(r.pos(), "expected LOG");
                p.flag = true;
                if (r.take("mode") && !r.take("ansi")) return fail(r.pos(), "expected ANSI");
            }
            return finished(p);
        }
        // Only looked at, not taken, because create_table reads TEMP and TABLE itself.
        const Token* t = r.peek();
        if (t && (is_word(*t, "table") || is_word(*t, "temp"))) return create_table(r, fail);
        Plan p;
        if (t && (is_word(*t, "unique") || is_word(*t, "distinct") || is_word(*t, "cluster") ||
                  is_word(*t, "index")))
            return create_index(toks, fail);
        return fail(t ? t->pos : 0, "unsupported CREATE statement");
    }
    if (first == "drop") {
        if (r.take("database")) {
            Plan p = simple(PlanKind::DropDatabase);
            auto name = r.db_name();
            if (!name) return fail(r.pos(), "expected a database name");
            p.name = *name;
            return finished(p);
        }
        if (r.take("table")) {
            Plan p = simple(PlanKind::DropTable);
            auto name = r.name();
            if (!name) return fail(r.pos(), "expected a table name");
            p.table = *name;
            p.sql = "DROP TABLE " + p.table;
            return finished(p);
        }
        if (r.take("index")) {
            Plan p = simple(PlanKind::Ddl);
            auto name = r.name();
            if (!name) return fail(r.pos(), "expected an index name");
            p.sql = "DROP INDEX " + *name;
            return finished(p);
        }
        return fail(r.pos(), "unsupported DROP statement");
    }
    if (first == "rename") {
        Plan p = simple(PlanKind::RenameTable);
        // Each step runs only if the one before gave a value, so the single test of the new name
        // covers every way to fail, and the old name is present once it passes.
        auto from = r.take("table") ? r.name() : std::nullopt;
        auto to = from && r.take("to") ? r.name() : std::nullopt;
        if (!to) return fail(r.pos(), "expected RENAME TABLE old TO new");
        p.table = *from;
        p.to = *to;
        return finished(p);
    }
    if (first == "alter") {
        // Only "alter table t modify ( column serial ( n ) )" is used: it
        // sets the next value of a serial column.
        Plan p = simple(PlanKind::SetSerial);
        auto table = r.take("table") ? r.name() : std::nullopt;
        if (!table || !r.take("modify") || !r.take_op("("))
            return fail(r.pos(), "unsupported ALTER statement");
        auto col = r.name();
        if (!col || !r.take("serial")) return fail(r.pos(), "expected column SERIAL");
        // "modify (id serial(500))" sets 500; a bare "serial" sets 1.
        p.number = 1;
        if (r.take_op("(")) {
            auto n = r.number();
            if (!n || !r.take_op(")")) return fail(r.pos(), "expected (number)");
            p.number = *n;
        }
        if (!r.take_op(")")) return fail(r.pos(), "expected )");
        p.table = *table;
        p.column = *col;
        return finished(p);
    }
    if (first == "lock") {
        Plan p = simple(PlanKind::LockTable);
        auto table = r.take("table") ? r.name() : std::nullopt;
        // Either lock word is accepted, but the plan records only the table, not which of the two
        // was asked for.
        if (!table || !r.take("in") || !(r.take("share") || r.take("exclusive")) || !r.take("mode"))
            return fail(r.pos(), "expected LOCK TABLE name IN SHARE|EXCLUSIVE MODE");
        p.table = *table;
        return finished(p);
    }
    if (first == "set") {
        if (r.take("lock")) {
            Plan p = simple(PlanKind::SetLockMode);
            if (!r.take("mode") || !r.take("to")) return fail(r.pos(), "expected MODE TO");
            if (r.take("not")) {
                if (!r.take("wait")) return fail(r.pos(), "expected WAIT");
                p.number = 0;
            } else {
                if (!r.take("wait")) return fail(r.pos(), "expected WAIT");
                auto n = r.number();
                // Three cases share this field: 0 for NOT WAIT, the given number for "wait 5", and
                // -1 for WAIT without a number.
                p.number = n ? std::max<std::int64_t>(*n, 0) : -1;
            }
            return finished(p);
        }
        // Isolation levels and explain: the engine's snapshot reads give
        // committed read or better whatever is asked.
        return simple(PlanKind::NoOp);
    }
    // Accepted on the first word alone; the rest of the statement is not examined.
    if (first == "unlock" || first == "grant" || first == "revoke") return simple(PlanKind::NoOp);
    return fail(toks[0].pos, "unsupported statement");
}

// The tokens of each statement of a text.
bool statements(std::string_view text, std::vector<std::vector<Token>>& out,
                std::vector<std::pair<int, int>>* spans, TranslateError* err) {
    std::vector<Token> toks;
    // The whole text is cut before anything is split, so one bad token fails all statements. In
    // return, a semicolon inside a string or comment never separates two.
    if (!tokenise(text, toks, err)) return false;
    std::vector<Token> cur;
    int start = 0;
    for (auto& t : toks) {
        if (t.kind == Tok::Semi) {
            // Empty statements, as in ";;" or a comment between semicolons, yield neither tokens
            // nor a span, so both lists keep the same length.
            if (!cur.empty()) {
                out.push_back(std::move(cur));
                // The span runs from behind the previous semicolon up to this one: "a; b;" gives 0
                // to 1 and 2 to 4, the second with its leading blank.
                if (spans) spans->emplace_back(start, t.pos);
            }
            cur.clear();
            start = t.pos + 1;
            continue;
        }
        cur.push_back(std::move(t));
    }
    // The last statement needs no semicolon; its span then reaches to the end of the text,
    // trailing comments included.
    if (!cur.empty()) {
        out.push_back(std::move(cur));
        if (spans) spans->emplace_back(start, static_cast<int>(text.size()));
    }
    return true;
}

}  // namespace

std::optional<Plan> kst_translate(std::string_view text, TranslateError* err) {
    std::vector<std::vector<Token>> stmts;
    if (!statements(text, stmts, nullptr, err)) return std::nullopt;
    // Semicolons without a statement do not count, so "select 1;" passes as a single one.
    if (stmts.size() != 1) {
        if (err) *err = {0, stmts.empty() ? "empty statement" : "more than one statement"};
        return std::nullopt;
    }
    return translate_tokens(stmts[0], err);
}

std::vector<std::string> kst_split_statements(std::string_view text) {
    std::vector<std::vector<Token>> stmts;
    std::vector<std::pair<int, int>> spans;
    std::vector<std::string> out;
    // Text that cannot be cut comes back whole as one statement, so translating it later reports
    // the error that is dropped here.
    if (!statements(text, stmts, &spans, nullptr)) return {std::string(text)};
    for (auto [a, b] : spans) out.emplace_back(text.substr(a, b - a));
    return out;
}

int kst_source_offset(const Plan& plan, int engine_offset) {
    // The pairs are in ascending output order, so the last one at or before the offset wins.
    // "select unique a" is sent as "select distinct a": engine offset 16 maps back to 14, and
    // offset 9, inside distinct, to 7. Without pairs the answer is 0.
    int best = 0;
    for (auto [at, origin] : plan.origins)
        if (at <= engine_offset) best = origin;
    return best;
}

bool kst_is_single_select(std::string_view text) {
    std::vector<std::vector<Token>> stmts;
    if (!statements(text, stmts, nullptr, nullptr) || stmts.size() != 1) return false;
    const auto& toks = stmts[0];
    // The first word must be select itself; a query opening with WITH gets a Select plan from the
    // translator but is refused here.
    if (toks.empty() || !is_word(toks[0], "select")) return false;
    // "select ... into temp" would create a table.
    for (const auto& t : toks)
        if (is_word(t, "into")) return false;
    // The translation also refuses reserved names, so a select that calls one of the runtime's own
    // functions does not pass.
    auto plan = translate_tokens(toks, nullptr);
    return plan && plan->kind == PlanKind::Select && !plan->for_update;
}

bool kst_matches(std::string_view p, std::string_view s) {
    size_t pi = 0, si = 0;
    // star is the pattern position behind the last "*" seen and mark the text position where that
    // star's share ends. Only the last star is retried, since lengthening an earlier one cannot
    // gain a match.
    size_t star = std::string_view::npos, mark = 0;
    // One character of the pattern against s[si]; advances pi past it.
    auto one = [&](size_t& at, char c) -> bool {
        char pc = p[at];
        if (pc == '?') {
            ++at;
            return true;
        }
        // An escaped character stands for itself, so a backslash before "*" matches a real star. A
        // backslash that ends the pattern is an ordinary character.
        if (pc == '\\' && at + 1 < p.size()) {
            at += 2;
            return p[at - 1] == c;
        }
        if (pc == '[') {
            size_t j = at + 1;
            bool negate = j < p.size() && p[j] == '^';
            if (negate) ++j;
            bool hit = false;
            bool first = true;
            // A bracket directly after the opening, or after "^", is a member of the set and does
            // not close it: "[]a]" matches "]" or "a".
            while (j < p.size() && (p[j] != ']' || first)) {
                first = false;
                // A dash makes a range only with a character other than "]" behind it, so "[a-]"
                // matches "a" or "-".
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    if (p[j] <= c && c <= p[j + 2]) hit = true;
                    j += 3;
                } else {
                    if (p[j] == c) hit = true;
                    ++j;
                }
            }
            if (j >= p.size()) {  // no closing bracket: a plain character
                ++at;
                return c == '[';
            }
            at = j + 1;
            return hit != negate;
        }
        ++at;
        return pc == c;
    };
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = ++pi;
            // The star takes nothing at first and grows only when the rest of the pattern fails.
            mark = si;
            continue;
        }
        // The attempt works on a copy because one may advance the position even when it does not
        // match.
        size_t next = pi;
        if (pi < p.size() && one(next, s[si])) {
            pi = next;
            ++si;
            continue;
        }
        // Reached on a mismatch or when the pattern is used up before the text; with no star to
        // lengthen, the answer is final.
        if (star == std::string_view::npos) return false;
        pi = star;
        // The star takes one more character and the pattern behind it starts afresh. With "*ab" on
        // "aab" the first try fails at the second a, mark becomes 1, and "ab" then matches.
        si = ++mark;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, and stars left over match nothing, so only other leftovers fail. An
    // empty pattern matches just the empty text.
    return pi == p.size();
}

}  // namespace kst
