// A program is a byte string of nodes after one magic byte. Each node is an
// opcode byte, a 16-bit offset to the next node (high byte first; 0 for none,
// counted backwards for BACK), then its operand. A branch's pieces hang off
// its operand; the "next" links chain the alternatives and the pieces of a
// sequence. The matcher walks the nodes with an explicit stack of choice
// points on the heap, so a loop over a long text never deepens the C stack.
#include "util/regex.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"

namespace {

constexpr std::uint8_t kMagic = 0234;
constexpr int kMaxProgram = 32767;  // offsets must fit 16 bits

enum Op : std::uint8_t {
    END = 0,      // success
    BOL = 1,      // start of the text
    EOL = 2,      // end of the text
    ANY = 3,      // any one character
    ANYOF = 4,    // one character of the NUL-terminated set that follows
    ANYBUT = 5,   // one character not in the set
    BRANCH = 6,   // try the operand; on failure the next BRANCH of the chain
    BACK = 7,     // continue at a node behind this one
    EXACTLY = 8,  // the NUL-terminated literal that follows
    NOTHING = 9,  // the empty string
    STAR = 10,    // the following simple node, 0 or more times, greedily
    PLUS = 11,    // the following simple node, 1 or more times, greedily
    OPEN = 20,    // OPEN + n (1..9): start of group n
    CLOSE = 30,   // CLOSE + n: end of group n
};

// Flags of a compiled piece.
enum : int {
    WORST = 0,
    HASWIDTH = 1,  // never matches the empty string
    SIMPLE = 2,    // exactly one character wide: usable under STAR and PLUS
    SPSTART = 4,   // starts with a repetition
};

constexpr const char* kMeta = "^$.[()|?*+\\";
bool is_mult(char c) {
    return c == '*' || c == '+' || c == '?';
}

}  // namespace

// The header of a compiled expression; the node bytes follow it, then a copy
// of the pattern for error reports.
struct regexp_program {
    const char* startp[NSUBEXP];
    const char* endp[NSUBEXP];
    char regstart;        // every match starts with this character; 0 unknown
    bool reganch;         // the expression starts with "^"
    const char* regmust;  // a literal every match contains, or nullptr
    int regmlen;
    std::bitset<256> startset;  // the characters (0 for the end) a match may start at
    int code_size;

    std::uint8_t* code() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* code() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    const char* pattern() const { return reinterpret_cast<const char*>(code() + code_size); }
};

namespace {

// Node accessors over a code array; a node is named by its index.
int node_next(const std::uint8_t* code, int at) {
    int off = (code[at + 1] << 8) | code[at + 2];
    if (off == 0) return 0;
    return code[at] == BACK ? at - off : at + off;
}
constexpr int operand(int at) {
    return at + 3;
}

// ---------------------------------------------------------------- compiler

class Compiler {
public:
    explicit Compiler(const char* pattern) : p_(pattern) { code_.push_back(kMagic); }

    // Compiles the whole pattern; false with reason() set on error.
    bool run(int& flags) { return reg(false, flags) >= 0 && !failed(); }
    const char* reason() const { return error_; }
    const std::vector<std::uint8_t>& code() const { return code_; }

private:
    const char* p_;
    std::vector<std::uint8_t> code_;
    int npar_ = 1;
    const char* error_ = nullptr;

    bool failed() const { return error_ != nullptr; }
    int fail(const char* reason) {
        if (!error_) error_ = reason;
        return -1;
    }
    std::uint8_t op(int at) const { return code_[at]; }

    // Growth stops at the size limit, so that every offset still fits 16 bits.
    bool room(std::size_t n) {
        if (code_.size() + n < kMaxProgram) return true;
        fail("regexp too big");
        return false;
    }
    int node(std::uint8_t opcode) {
        if (!room(3)) return -1;
        int at = static_cast<int>(code_.size());
        code_.insert(code_.end(), {opcode, 0, 0});
        return at;
    }
    void byte(std::uint8_t b) {
        if (room(1)) code_.push_back(b);
    }
    // Inserts a node before the operand at `at` (the last thing emitted, whose
    // offsets are all relative to itself).
    void insert(std::uint8_t opcode, int at) {
        if (room(3)) code_.insert(code_.begin() + at, {opcode, 0, 0});
    }
    // Points the last node of the chain starting at `at` to `to`.
    void tail(int at, int to) {
        if (failed()) return;
        int scan = at;
        for (int next; (next = node_next(code_.data(), scan)) != 0;) scan = next;
        int off = op(scan) == BACK ? scan - to : to - scan;
        code_[scan + 1] = static_cast<std::uint8_t>(off >> 8);
        code_[scan + 2] = static_cast<std::uint8_t>(off & 0xFF);
    }
    // tail() on the operand chain of a BRANCH; nothing for other nodes.
    void optail(int at, int to) {
        if (!failed() && op(at) == BRANCH) tail(operand(at), to);
    }

    int reg(bool paren, int& flags);
    int branch(int& flags);
    int piece(int& flags);
    int atom(int& flags);
    int bracket(int& flags);
    int literal(int& flags);
};

// An expression, or a parenthesised one: the branches, then the ender that
// every branch leads to.
int Compiler::reg(bool paren, int& flags) {
    flags = HASWIDTH;
    int ret = 0;
    int parno = 0;
    if (paren) {
        if (npar_ >= NSUBEXP) return fail("too many ()");
        parno = npar_++;
        if ((ret = node(static_cast<std::uint8_t>(OPEN + parno))) < 0) return -1;
    }
    for (bool first = true;; first = false) {
        if (!first) ++p_;  // the "|"
        int bflags;
        int br = branch(bflags);
        if (br < 0) return -1;
        if (ret != 0)
            tail(ret, br);
        else
            ret = br;
        if (!(bflags & HASWIDTH)) flags &= ~HASWIDTH;
        flags |= bflags & SPSTART;
        if (*p_ != '|') break;
    }
    int ender = node(static_cast<std::uint8_t>(paren ? CLOSE + parno : END));
    if (ender < 0) return -1;
    tail(ret, ender);
    for (int br = ret; br != 0 && !failed(); br = node_next(code_.data(), br)) optail(br, ender);

    if (paren) {
        if (*p_ != ')') return fail("unmatched ()");
        ++p_;
    } else if (*p_ != '\0') {
        return fail(*p_ == ')' ? "unmatched ()" : "junk on end");
    }
    return failed() ? -1 : ret;
}

// One alternative: a BRANCH node whose operand is the chain of its pieces.
int Compiler::branch(int& flags) {
    flags = WORST;
    int ret = node(BRANCH);
    if (ret < 0) return -1;
    int chain = 0;
    while (*p_ != '\0' && *p_ != '|' && *p_ != ')') {
        int pflags;
        int latest = piece(pflags);
        if (latest < 0) return -1;
        flags |= pflags & HASWIDTH;
        if (chain == 0)
            flags |= pflags & SPSTART;
        else
            tail(chain, latest);
        chain = latest;
    }
    if (chain == 0 && node(NOTHING) < 0) return -1;
    return ret;
}

// An atom and its repetition. Simple atoms repeat with STAR and PLUS; others
// become loops: x* is (x BACK | NOTHING), x+ is x (BACK | NOTHING) and x? is
// (x | NOTHING), all as BRANCH chains.
int Compiler::piece(int& flags) {
    int aflags;
    int ret = atom(aflags);
    if (ret < 0) return -1;
    char opc = *p_;
    if (!is_mult(opc)) {
        flags = aflags;
        return ret;
    }
    if (!(aflags & HASWIDTH) && opc != '?') return fail("*+ operand could be empty");
    flags = opc != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);

    if (opc == '*' && (aflags & SIMPLE)) {
        insert(STAR, ret);
    } else if (opc == '*') {
        insert(BRANCH, ret);
        optail(ret, node(BACK));
        optail(ret, ret);
        tail(ret, node(BRANCH));
        tail(ret, node(NOTHING));
    } else if (opc == '+' && (aflags & SIMPLE)) {
        insert(PLUS, ret);
    } else if (opc == '+') {
        int next = node(BRANCH);
        tail(ret, next);
        tail(node(BACK), ret);
        tail(next, node(BRANCH));
        tail(ret, node(NOTHING));
    } else {
        insert(BRANCH, ret);
        tail(ret, node(BRANCH));
        int next = node(NOTHING);
        tail(ret, next);
        optail(ret, next);
    }
    if (failed()) return -1;
    ++p_;
    if (is_mult(*p_)) return fail("nested *?+");
    return ret;
}

int Compiler::atom(int& flags) {
    flags = WORST;
    char c = *p_++;
    switch (c) {
        case '^':
            return node(BOL);
        case '$':
            return node(EOL);
        case '.':
            flags |= HASWIDTH | SIMPLE;
            return node(ANY);
        case '[':
            return bracket(flags);
        case '(': {
            int gflags;
            int ret = reg(true, gflags);
            flags |= gflags & (HASWIDTH | SPSTART);
            return ret;
        }
        case '\0':
        case '|':
        case ')':
            return fail("internal urp");  // the callers stop before these
        case '?':
        case '+':
        case '*':
            return fail("?+* follows nothing");
        case '\\': {
            if (*p_ == '\0') return fail("trailing \\");
            int ret = node(EXACTLY);
            byte(static_cast<std::uint8_t>(*p_++));
            byte(0);
            flags |= HASWIDTH | SIMPLE;
            return ret;
        }
        default:
            --p_;
            return literal(flags);
    }
}

// "[" was read: the set, expanded, as a NUL-terminated operand.
int Compiler::bracket(int& flags) {
    int ret;
    if (*p_ == '^') {
        ret = node(ANYBUT);
        ++p_;
    } else {
        ret = node(ANYOF);
    }
    if (*p_ == ']' || *p_ == '-') byte(static_cast<std::uint8_t>(*p_++));
    while (*p_ != '\0' && *p_ != ']') {
        if (*p_ != '-') {
            byte(static_cast<std::uint8_t>(*p_++));
            continue;
        }
        ++p_;
        if (*p_ == ']' || *p_ == '\0') {
            byte('-');
            continue;
        }
        // The range's start was emitted already, as the character before "-".
        int lo = static_cast<unsigned char>(p_[-2]) + 1;
        int hi = static_cast<unsigned char>(*p_);
        if (lo > hi + 1) return fail("invalid [] range");
        for (; lo <= hi; ++lo) byte(static_cast<std::uint8_t>(lo));
        ++p_;
    }
    byte(0);
    if (*p_ != ']') return fail("unmatched []");
    ++p_;
    flags |= HASWIDTH | SIMPLE;
    return failed() ? -1 : ret;
}

// A run of ordinary characters as one EXACTLY node. Before a repetition the
// last character is left for a piece of its own, so that "ab*" repeats b.
int Compiler::literal(int& flags) {
    std::size_t len = std::strcspn(p_, kMeta);
    if (len == 0) return fail("internal disaster");
    if (len > 1 && is_mult(p_[len])) --len;
    flags |= HASWIDTH;
    if (len == 1) flags |= SIMPLE;
    int ret = node(EXACTLY);
    for (std::size_t i = 0; i < len; ++i) byte(static_cast<std::uint8_t>(*p_++));
    byte(0);
    return failed() ? -1 : ret;
}

// Adds the characters at which the node may match (0 for the end of the text).
void add_start(const std::uint8_t* code, int node, std::bitset<256>& set) {
    const std::uint8_t* opnd = code + operand(node);
    std::bitset<256> all;
    all.set();
    switch (code[node]) {
        case EXACTLY:
            set.set(opnd[0]);
            break;
        case ANYOF:
            for (; *opnd != 0; ++opnd) set.set(*opnd);
            break;
        case ANYBUT:
            all.reset(0);
            for (; *opnd != 0; ++opnd) all.reset(*opnd);
            set |= all;
            break;
        case ANY:
            all.reset(0);
            set |= all;
            break;
        case PLUS:
            add_start(code, operand(node), set);
            break;
        case EOL:
            set.set(0);
            break;
        default:
            set = all;
    }
}

// Search hints: the first character, the anchor, the must-have literal and
// the characters a match may start at.
void set_hints(regexp_program* prog, int flags) {
    const std::uint8_t* code = prog->code();
    prog->startset.reset();
    for (int br = 1; code[br] == BRANCH; br = node_next(code, br))
        add_start(code, operand(br), prog->startset);
    prog->regstart = 0;
    prog->reganch = false;
    prog->regmust = nullptr;
    prog->regmlen = 0;
    int first = 1;                                    // the first BRANCH
    if (code[node_next(code, first)] != END) return;  // more than one top-level branch
    int scan = operand(first);
    if (code[scan] == EXACTLY)
        prog->regstart = static_cast<char>(code[operand(scan)]);
    else if (code[scan] == BOL)
        prog->reganch = true;
    // A leading repetition makes the start hints useless; a literal that every
    // match contains rejects most texts in one library search instead.
    if (!(flags & SPSTART)) return;
    for (; scan != 0; scan = node_next(code, scan)) {
        if (code[scan] != EXACTLY) continue;
        const char* lit = reinterpret_cast<const char*>(code + operand(scan));
        int len = static_cast<int>(std::strlen(lit));
        if (len >= prog->regmlen) {
            prog->regmust = lit;
            prog->regmlen = len;
        }
    }
}

// ----------------------------------------------------------------- matcher

// A choice point or an undo record. Text positions are offsets from the start
// of the text, so that a frame takes 8 bytes.
struct Frame {
    std::uint32_t tag;  // kind << 16 | node or slot
    std::uint32_t val;  // text offset, repetition count, or saved slot
};
enum FrameKind : std::uint32_t {
    ALT = 1,        // node: the next BRANCH to try; val: the input offset
    REPEAT = 2,     // node: a STAR or PLUS; val: the count taken (frame below: REPEAT_AT)
    REPEAT_AT = 3,  // val: the offset where the repetition began
    RESTORE = 4,    // slot: a range slot; val: its old offset + 1, 0 for none
};
constexpr Frame frame(FrameKind kind, int arg, std::uint32_t val) {
    return {(static_cast<std::uint32_t>(kind) << 16) | static_cast<std::uint32_t>(arg), val};
}

// Bounds the backtracking memory (8-byte frames); beyond it a search fails
// with a report instead of exhausting the process.
std::size_t max_frames = kRegexpDefaultFrames;
// A stack that grew beyond this is released after the search.
constexpr std::size_t kKeepFrames = std::size_t{1} << 16;

enum class Outcome { Match, NoMatch, Error };

class Matcher {
public:
    Matcher(regexp_program* prog, const char* text, std::vector<Frame>& stack)
        : prog_(prog), code_(prog->code()), bol_(text), stack_(stack) {}

    // One try at `start`; on a match the program's ranges are set.
    Outcome attempt(const char* start);
    // False when no match can start at `at`: no try is needed there.
    bool may_start(const char* at) const {
        return prog_->startset[static_cast<unsigned char>(*at)];
    }
    const char* reason() const { return error_; }

private:
    regexp_program* prog_;
    const std::uint8_t* code_;
    const char* bol_;
    std::vector<Frame>& stack_;
    std::uint32_t slot_[2 * NSUBEXP] = {};  // offset + 1 of starts, then ends; 0 unset
    const char* error_ = nullptr;

    bool fail(const char* reason) {
        error_ = reason;
        return false;
    }
    bool offset(const char* at, std::uint32_t& out) {
        std::size_t off = static_cast<std::size_t>(at - bol_);
        if (off >= UINT32_MAX) return fail("text too long");
        out = static_cast<std::uint32_t>(off);
        return true;
    }
    bool push(Frame f) {
        if (stack_.size() >= max_frames) return fail("too much backtracking");
        stack_.push_back(f);
        return true;
    }
    bool set_slot(int slot, const char* at);
    bool can_start(int node, char c) const;
    int viable(int branch, char c) const;
    bool choose(int branch, const char* in, int& scan);
    std::ptrdiff_t repeat(int node, const char* at);
    std::ptrdiff_t candidate(std::ptrdiff_t count, std::ptrdiff_t min, int next, const char* at);
    bool backtrack(int& scan, const char*& in);
    void record(const char* start, const char* end);
};

bool Matcher::set_slot(int slot, const char* at) {
    std::uint32_t off;
    if (!offset(at, off) || !push(frame(RESTORE, slot, slot_[slot]))) return false;
    slot_[slot] = off + 1;
    return true;
}

// How many times the simple node at `node` matches from `at`; -1 for a node
// that is not simple.
std::ptrdiff_t Matcher::repeat(int node, const char* at) {
    const char* s = at;
    const char* set = reinterpret_cast<const char*>(code_ + operand(node));
    switch (code_[node]) {
        case ANY:
            return static_cast<std::ptrdiff_t>(std::strlen(at));
        case EXACTLY:
            while (*s == *set) ++s;
            break;
        case ANYOF:
            while (*s != '\0' && std::strchr(set, *s) != nullptr) ++s;
            break;
        case ANYBUT:
            while (*s != '\0' && std::strchr(set, *s) == nullptr) ++s;
            break;
        default:
            fail("internal foulup");
            return -1;
    }
    return s - at;
}

// The largest count <= count and >= min after which the rest can start: when
// a literal follows, its first character must come next. -1 when none.
std::ptrdiff_t Matcher::candidate(std::ptrdiff_t count, std::ptrdiff_t min, int next,
                                  const char* at) {
    char nextch = code_[next] == EXACTLY ? static_cast<char>(code_[operand(next)]) : '\0';
    for (; count >= min; --count)
        if (nextch == '\0' || at[count] == nextch) return count;
    return -1;
}

// False when the node certainly cannot match at a text character c (0 for
// the end); true when it may.
bool Matcher::can_start(int node, char c) const {
    const char* set = reinterpret_cast<const char*>(code_ + operand(node));
    switch (code_[node]) {
        case EXACTLY:
            return *set == c;
        case ANY:
            return c != '\0';
        case ANYOF:
            return c != '\0' && std::strchr(set, c) != nullptr;
        case ANYBUT:
            return c != '\0' && std::strchr(set, c) == nullptr;
        case PLUS:
            return can_start(operand(node), c);
        case EOL:
            return c == '\0';
        default:
            return true;
    }
}

// The first BRANCH of the chain from `branch` whose alternative may match at
// c; 0 when none. Skipping dead alternatives keeps them off the stack.
int Matcher::viable(int branch, char c) const {
    for (; code_[branch] == BRANCH; branch = node_next(code_, branch))
        if (can_start(operand(branch), c)) return branch;
    return 0;
}

// Enters the alternative of `branch` at `in`, keeping a choice point for the
// next viable one; false on error.
bool Matcher::choose(int branch, const char* in, int& scan) {
    if (int later = viable(node_next(code_, branch), *in); later != 0) {
        std::uint32_t off;
        if (!offset(in, off) || !push(frame(ALT, later, off))) return false;
    }
    scan = operand(branch);
    return true;
}

// Resumes at the newest choice point, undoing range records on the way;
// false when none is left.
bool Matcher::backtrack(int& scan, const char*& in) {
    while (!stack_.empty()) {
        Frame f = stack_.back();
        stack_.pop_back();
        int arg = static_cast<int>(f.tag & 0xFFFF);
        switch (f.tag >> 16) {
            case RESTORE:
                slot_[arg] = f.val;
                break;
            case ALT:
                in = bol_ + f.val;
                return choose(arg, in, scan);
            case REPEAT: {
                Frame base = stack_.back();
                stack_.pop_back();
                const char* at = bol_ + base.val;
                std::ptrdiff_t min = code_[arg] == STAR ? 0 : 1;
                int next = node_next(code_, arg);
                std::ptrdiff_t count =
                    candidate(static_cast<std::ptrdiff_t>(f.val) - 1, min, next, at);
                if (count < 0) break;
                if (count > min) {
                    stack_.push_back(base);
                    stack_.push_back(frame(REPEAT, arg, static_cast<std::uint32_t>(count)));
                }
                in = at + count;
                scan = next;
                return true;
            }
            default:
                return fail("memory corruption");
        }
    }
    return false;
}

void Matcher::record(const char* start, const char* end) {
    prog_->startp[0] = start;
    prog_->endp[0] = end;
    for (int i = 1; i < NSUBEXP; ++i) {
        std::uint32_t s = slot_[i];
        std::uint32_t e = slot_[NSUBEXP + i];
        prog_->startp[i] = s != 0 ? bol_ + (s - 1) : nullptr;
        prog_->endp[i] = e != 0 ? bol_ + (e - 1) : nullptr;
    }
}

Outcome Matcher::attempt(const char* start) {
    stack_.clear();
    std::fill(std::begin(slot_), std::end(slot_), 0);
    const char* in = start;
    int scan = 1;
    for (;;) {
        if (scan == 0) {
            fail("corrupted pointers");
            return Outcome::Error;
        }
        std::uint8_t opc = code_[scan];
        int next = node_next(code_, scan);
        bool ok = true;
        switch (opc) {
            case BOL:
                ok = in == bol_;
                break;
            case EOL:
                ok = *in == '\0';
                break;
            case ANY:
                ok = *in != '\0';
                in += ok;
                break;
            case EXACTLY: {
                const char* lit = reinterpret_cast<const char*>(code_ + operand(scan));
                const char* s = in;
                while (*lit != '\0' && *lit == *s) ++lit, ++s;
                ok = *lit == '\0';
                if (ok) in = s;
                break;
            }
            case ANYOF:
            case ANYBUT: {
                const char* set = reinterpret_cast<const char*>(code_ + operand(scan));
                ok = *in != '\0' && (std::strchr(set, *in) != nullptr) == (opc == ANYOF);
                in += ok;
                break;
            }
            case NOTHING:
            case BACK:
                break;
            case BRANCH:
                if (code_[next] != BRANCH) {
                    next = operand(scan);  // a lone alternative is no choice
                } else if (int first = viable(scan, *in); first == 0) {
                    ok = false;
                } else if (!choose(first, in, next)) {
                    return Outcome::Error;
                }
                break;
            case STAR:
            case PLUS: {
                std::ptrdiff_t min = opc == STAR ? 0 : 1;
                std::ptrdiff_t count = repeat(operand(scan), in);
                if (count < 0) return Outcome::Error;
                count = candidate(count, min, next, in);
                ok = count >= 0;
                if (ok && count > min) {
                    // Fewer repetitions stay to be tried; the end offset is checked
                    // so that every count below it fits a frame as well.
                    std::uint32_t at, last;
                    if (!offset(in, at) || !offset(in + count, last) ||
                        !push(frame(REPEAT_AT, 0, at)) ||
                        !push(frame(REPEAT, scan, static_cast<std::uint32_t>(count))))
                        return Outcome::Error;
                }
                if (ok) in += count;
                break;
            }
            case END:
                record(start, in);
                return Outcome::Match;
            default:
                if (opc > OPEN && opc < OPEN + NSUBEXP) {
                    if (!set_slot(opc - OPEN, in)) return Outcome::Error;
                } else if (opc > CLOSE && opc < CLOSE + NSUBEXP) {
                    if (!set_slot(NSUBEXP + opc - CLOSE, in)) return Outcome::Error;
                } else {
                    fail("memory corruption");
                    return Outcome::Error;
                }
        }
        if (ok) {
            scan = next;
        } else if (!backtrack(scan, in)) {
            return error_ ? Outcome::Error : Outcome::NoMatch;
        }
    }
}

void clear_ranges(regexp_program* prog) {
    std::fill(std::begin(prog->startp), std::end(prog->startp), nullptr);
    std::fill(std::begin(prog->endp), std::end(prog->endp), nullptr);
}

// The frames are reused from one search to the next; a search never nests.
std::vector<Frame>& frame_stack() {
    thread_local std::vector<Frame> stack;
    return stack;
}

// Tries `first` and each later start position that `next_start` yields;
// reports errors.
template <typename NextStart>
bool search(regexp_program* prog, const char* text, const char* first, NextStart next_start) {
    std::vector<Frame>& stack = frame_stack();
    Matcher m(prog, text, stack);
    Outcome result = Outcome::NoMatch;
    for (const char* at = first; at != nullptr; at = next_start(at)) {
        if (!m.may_start(at)) continue;
        result = m.attempt(at);
        if (result != Outcome::NoMatch) break;
    }
    if (stack.capacity() > kKeepFrames) std::vector<Frame>().swap(stack);
    if (result == Outcome::Error) {
        clear_ranges(prog);
        regexp_error(prog->pattern(), m.reason());
    }
    return result == Outcome::Match;
}

// Checks the arguments and clears the ranges before a search.
bool ready(regexp_program* prog, const char* text) {
    if (prog == nullptr || text == nullptr) {
        regexp_error(prog ? prog->pattern() : "", "NULL parameter");
        return false;
    }
    clear_ranges(prog);
    if (prog->code()[0] != kMagic) {
        regexp_error("", "corrupted program");
        return false;
    }
    return true;
}

}  // namespace

regexp_program* regexp_compile(MTXID mtx, const char* pattern) {
    if (pattern == nullptr) {
        regexp_error("", "NULL argument");
        return nullptr;
    }
    Compiler compiler(pattern);
    int flags = 0;
    if (!compiler.run(flags)) {
        regexp_error(pattern, compiler.reason());
        return nullptr;
    }
    const std::vector<std::uint8_t>& code = compiler.code();
    std::size_t plen = std::strlen(pattern) + 1;
    void* block = mtx_alloc(mtx, sizeof(regexp_program) + code.size() + plen);
    if (block == nullptr) {
        regexp_error(pattern, "out of space");
        return nullptr;
    }
    auto* prog = new (block) regexp_program{};
    prog->code_size = static_cast<int>(code.size());
    std::memcpy(prog->code(), code.data(), code.size());
    std::memcpy(prog->code() + code.size(), pattern, plen);
    set_hints(prog, flags);
    return prog;
}

bool regexp_exec(regexp_program* prog, const char* text) {
    if (!ready(prog, text)) return false;
    if (prog->regmust != nullptr && std::strstr(text, prog->regmust) == nullptr) return false;
    if (prog->reganch) return search(prog, text, text, [](const char*) { return nullptr; });
    if (prog->regstart != '\0') {
        const char* first = std::strchr(text, prog->regstart);
        if (first == nullptr) return false;
        char c = prog->regstart;
        return search(prog, text, first, [c](const char* at) { return std::strchr(at + 1, c); });
    }
    // Every position, the end of the text included.
    return search(prog, text, text,
                  [](const char* at) -> const char* { return *at != '\0' ? at + 1 : nullptr; });
}

bool regexp_exec_anchored(regexp_program* prog, const char* text) {
    if (!ready(prog, text)) return false;
    return search(prog, text, text, [](const char*) { return nullptr; });
}

bool regexp_match_once(MTXID mtx, const char* pattern, const char* text) {
    regexp_program* prog = regexp_compile(mtx, pattern);
    if (prog == nullptr) return false;
    bool found = regexp_exec(prog, text);
    mtx_free(mtx, prog);
    return found;
}

std::optional<std::string_view> regexp_match_range(const regexp_program* prog) {
    KIV_NOT_NIL(prog);
    if (prog->startp[0] == nullptr || prog->endp[0] == nullptr) return std::nullopt;
    return std::string_view(prog->startp[0],
                            static_cast<std::size_t>(prog->endp[0] - prog->startp[0]));
}

int regexp_sub_count(const regexp_program* prog) {
    KIV_NOT_NIL(prog);
    int count = 0;
    while (count + 1 < NSUBEXP && prog->startp[count + 1] != nullptr &&
           prog->endp[count + 1] != nullptr)
        ++count;
    return count;
}

std::optional<std::string_view> regexp_sub_range(const regexp_program* prog, int index) {
    KIV_NOT_NIL(prog);
    int slot = index + 1;
    KIV_ASSERT(slot > 0 && slot < NSUBEXP);
    const char* start = prog->startp[slot];
    const char* end = prog->endp[slot];
    if (start == nullptr || end == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

std::size_t regexp_set_backtrack_limit(std::size_t frames) {
    std::size_t old = max_frames;
    max_frames = frames;
    return old;
}

void regexp_error(std::string_view pattern, std::string_view reason) {
    std::string text(pattern.substr(0, 100));
    text += ": ";
    text += reason.substr(0, 95);
    EMI_PUSH(EMI_NOTICE, MSG_REGEX_COMPILE, text);
    emi_flush(0);
}
