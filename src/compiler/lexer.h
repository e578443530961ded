// The Taqen tokenizer. It reads characters from a source input stack, so an
// included file is read by pushing it and the text below resumes when it
// ends.
#pragma once

#include <sys/types.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/srcin.h"

enum class Tok {
    End,
    Ident,
    Int,
    Float,
    String,
    Punct,  // operators and separators; the text says which
};

struct SrcPos {
    std::string file;
    int line = 0;
    int column = 0;  // from 1
};

struct Token {
    Tok kind = Tok::End;
    std::string text;  // identifier, punctuation, or the decoded string literal
    long long ival = 0;
    double fval = 0;
    SrcPos pos;
};

// A compile error at a source position; what() is the message alone.
struct CompileError : std::runtime_error {
    SrcPos pos;
    CompileError(SrcPos p, const std::string& msg) : std::runtime_error(msg), pos(std::move(p)) {}
};

class Lexer {
public:
    // Reads the file; the name is what messages call it.
    Lexer(const std::string& path, std::vector<std::string> include_dirs);
    ~Lexer();
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    Token next();
    // Continues with the named file (searched beside the including file,
    // then in the include directories) until its end. A file is read into a
    // module once: including it again (by any path that leads to the same
    // file) reads nothing, so two headers may share a third.
    void include(const std::string& name, const SrcPos& where);

private:
    int get();
    void unget(int c);
    SrcPos here() const;
    void skip_space();

    SRCID src_ = SRCID_BAD;
    std::vector<std::string> dirs_;
    std::vector<std::string> stack_;          // paths of the open files, outermost first
    std::set<std::pair<dev_t, ino_t>> read_;  // every file read so far, by identity
    int depth_ = 0;
};
