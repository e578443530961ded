#include "compiler/lexer.h"

#include <sys/stat.h>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "emi/emi.h"

namespace {

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file's identity (device and inode); none when it cannot be examined.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Two-character operators; everything else is one character.
constexpr const char* kPairs[] = {
    "==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "++", "--", "=~", "::"};

}  // namespace

Lexer::Lexer(const std::string& path, std::vector<std::string> include_dirs)
    : dirs_(std::move(include_dirs)) {
    src_ = srcinp_open(SRC_FILE, path.c_str(), path, 1, 0, MTXID_BAD);
    if (src_ == SRCID_BAD) {
        emi_pop(0);  // the reason is reported here instead
        throw CompileError({path, 0, 0}, "cannot open source file");
    }
    stack_.push_back(path);
    if (auto id = identity(path)) read_.insert(*id);
    depth_ = 1;
}

Lexer::~Lexer() {
    if (src_ != SRCID_BAD) srcinp_close(src_);
}

int Lexer::get() {
    int c = srcinp_getc(src_);
    // An exhausted include has been popped: forget its path.
    while (srcinp_depth(src_) < depth_) {
        --depth_;
        if (stack_.size() > 1) stack_.pop_back();  // the outermost file stays the base
    }
    return c;
}

void Lexer::unget(int c) {
    if (c != 0) srcinp_ungetc(src_, c);
}

SrcPos Lexer::here() const {
    auto name = srcinp_get_name(src_);
    return {name.value_or(""), srcinp_get_line(src_), srcinp_get_column(src_) + 1};
}

void Lexer::include(const std::string& name, const SrcPos& where) {
    std::string found;
    if (!name.empty() && name[0] == '/') {
        if (is_file(name)) found = name;
    } else {
        std::vector<std::string> dirs{dir_of(stack_.back())};
        dirs.insert(dirs.end(), dirs_.begin(), dirs_.end());
        for (const std::string& d : dirs)
            if (is_file(d + "/" + name)) {
                found = d + "/" + name;
                break;
            }
    }
    if (found.empty()) throw CompileError(where, "cannot find include file \"" + name + "\"");
    auto id = identity(found);
    for (const std::string& open : stack_)
        if (open == found || (id && identity(open) == id))
            throw CompileError(where, "file \"" + name + "\" includes itself");
    if (id && read_.count(*id) != 0) return;  // read into this module already
    if (!srcinp_push(src_, SRC_FILE, found.c_str(), found, 1, 0)) {
        bool closed = emi_top(0) == MSG_SRCIN_TOO_DEEP;
        emi_pop(0);  // the reason is reported here instead
        if (closed) src_ = SRCID_BAD;
        throw CompileError(where, closed ? "includes nested too deeply"
                                         : "cannot open include file \"" + name + "\"");
    }
    stack_.push_back(found);
    if (id) read_.insert(*id);
    ++depth_;
}

void Lexer::skip_space() {
    for (;;) {
        int c = get();
        if (c == 0) return;
        if (std::isspace(c)) continue;
        if (c == '/') {
            int d = get();
            if (d == '/') {
                while ((c = get()) != 0 && c != '\n') {
                }
                continue;
            }
            if (d == '*') {
                SrcPos start = here();
                int prev = 0;
                while ((c = get()) != 0 && !(prev == '*' && c == '/')) prev = c;
                if (c == 0) throw CompileError(start, "comment not closed");
                continue;
            }
            unget(d);
        }
        unget(c);
        return;
    }
}

Token Lexer::next() {
    skip_space();
    Token t;
    t.pos = here();
    int c = get();
    if (c == 0) return t;
    if (std::isalpha(c) || c == '_') {
        t.kind = Tok::Ident;
        do t.text.push_back(static_cast<char>(c));
        while ((c = get()) != 0 && (std::isalnum(c) || c == '_'));
        unget(c);
        return t;
    }
    if (std::isdigit(c)) {
        std::string num(1, static_cast<char>(c));
        bool is_float = false;
        int n = get();
        if (c == '0' && (n == 'x' || n == 'X')) {
            num.push_back('x');
            while ((c = get()) != 0 && std::isxdigit(c)) num.push_back(static_cast<char>(c));
        } else {
            c = n;
            for (; c != 0 && (std::isdigit(c) || c == '.' || c == 'e' || c == 'E'); c = get()) {
                if (c == '.' || c == 'e' || c == 'E') is_float = true;
                num.push_back(static_cast<char>(c));
                if (c == 'e' || c == 'E') {
                    int sign = get();
                    if (sign == '-' || sign == '+')
                        num.push_back(static_cast<char>(sign));
                    else
                        unget(sign);
                }
            }
        }
        unget(c);
        char* end = nullptr;
        if (is_float) {
            t.kind = Tok::Float;
            t.fval = std::strtod(num.c_str(), &end);
        } else {
            t.kind = Tok::Int;
            bool hex = num.size() > 1 && num[1] == 'x';
            t.ival = std::strtoll(num.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
            if (t.ival > 0xFFFFFFFFLL) throw CompileError(t.pos, "integer constant too large");
        }
        if (end == nullptr || *end != '\0' || num == "0x")
            throw CompileError(t.pos, "malformed number \"" + num + "\"");
        return t;
    }
    if (c == '"') {
        t.kind = Tok::String;
        for (;;) {
            c = get();
            if (c == 0 || c == '\n') throw CompileError(t.pos, "string not closed");
            if (c == '"') break;
            if (c == '\\') {
                int e = get();
                switch (e) {
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case '\\':
                        c = '\\';
                        break;
                    case '"':
                        c = '"';
                        break;
                    case 'x': {
                        std::string hex;
                        for (int i = 0; i < 2; ++i) {
                            int h = get();
                            if (!std::isxdigit(h)) throw CompileError(here(), "bad \\x escape");
                            hex.push_back(static_cast<char>(h));
                        }
                        c = static_cast<int>(std::strtol(hex.c_str(), nullptr, 16));
                        if (c == 0) throw CompileError(here(), "a string cannot hold a zero byte");
                        break;
                    }
                    default:
                        throw CompileError(here(), "unknown escape in string");
                }
            }
            t.text.push_back(static_cast<char>(c));
        }
        return t;
    }
    t.kind = Tok::Punct;
    t.text.push_back(static_cast<char>(c));
    // Only the first characters of two-character operators look ahead, so
    // that the ";" of an include is read without touching what follows.
    if (std::string("=!<>&|+-*/:").find(static_cast<char>(c)) == std::string::npos) {
        if (std::string("%^~()[]{};,.@?").find(static_cast<char>(c)) == std::string::npos)
            throw CompileError(t.pos,
                               std::string("unexpected character '") + static_cast<char>(c) + "'");
        return t;
    }
    int d = get();
    std::string two = t.text + static_cast<char>(d);
    for (const char* p : kPairs)
        if (two == p) {
            t.text = two;
            return t;
        }
    unget(d);
    return t;
}
