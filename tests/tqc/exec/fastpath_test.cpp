// The fast path against the handlers: every shape the fast loop takes, run
// once on the fast path and once instruction by instruction (stepping keeps
// the fast loop out), must give the same result and the same messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>

#include "tqc/exec/xop.h"
#include "xtest.h"

using namespace xtest;

namespace {

struct Outcome {
    bool ok;
    std::uint32_t type;
    std::int32_t value;
    std::vector<int> messages;
    bool operator==(const Outcome&) const = default;
};

std::string show(const Outcome& o) {
    std::string s = o.ok ? "ok " : "failed ";
    s += std::to_string(o.type >> 24) + ":" + std::to_string(o.value) + " [";
    for (int m : o.messages) s += std::to_string(m) + " ";
    return s + "]";
}

Outcome run(int m, const DVAL& a, const DVAL& b, bool stepping) {
    exec_set_stepping(stepping);
    DVAL r{};
    Outcome o{};
    o.ok = call(m, "f", {a, b}, &r);
    exec_set_stepping(false);
    if (o.ok) {
        o.type = r.type & 0xFFFF0000u;
        o.value = r.ptrval.ival;
    }
    o.messages = messages();
    return o;
}

DVAL uninitialised_int() {
    DVAL d{};
    dval_set(&d, BT_INTEGER, 0, MTXID_BAD, 0);
    return d;
}

// f(a, b): a is frame cell -2, b frame cell -1.
constexpr int A = -2;
constexpr int B = -1;

using Emit = std::function<void(ModBuilder&, int op, std::int32_t k)>;

// The top of the stack as a fresh temporary: a + 0.
void push_a_temp(ModBuilder& b) {
    b.emit(OP_PUSH, 0, FRM, 0, A);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0);
    b.emit(OP_ADD, 0, STK, 0, 0);
}

// Where the binary operation takes its operands from.
struct Operands {
    const char* name;
    Emit emit;
};
const Operands kOperands[] = {
    {"a op b",
     [](ModBuilder& b, int op, std::int32_t) {
         b.emit(OP_PUSH, 0, FRM, 0, A);
         b.emit(op, 0, FRM, 0, B);
     }},
    {"a op k",
     [](ModBuilder& b, int op, std::int32_t k) {
         b.emit(OP_PUSH, 0, FRM, 0, A);
         b.emit(op, 0, IMM, BT_INTEGER, k);
     }},
    {"stack a op b",
     [](ModBuilder& b, int op, std::int32_t) {
         b.emit(OP_PUSH, 0, FRM, 0, A);
         b.emit(OP_PUSH, 0, FRM, 0, B);
         b.emit(op, 0, STK, 0, 0);
     }},
    {"temp op k",
     [](ModBuilder& b, int op, std::int32_t k) {
         push_a_temp(b);
         b.emit(op, 0, IMM, BT_INTEGER, k);
     }},
    {"temp op b",
     [](ModBuilder& b, int op, std::int32_t) {
         push_a_temp(b);
         b.emit(op, 0, FRM, 0, B);
     }},
};

// What becomes of the result: returned, stored into b (then returned), or
// branched on (1 when true, else 0).
enum class Tail { Return, Store, Branch };

void emit_tail(ModBuilder& b, Tail tail) {
    switch (tail) {
        case Tail::Return:
            break;
        case Tail::Store:
            b.emit(OP_PASSIGN, 0, FRM, 0, B);
            b.emit(OP_PUSH, 0, FRM, 0, B);
            break;
        case Tail::Branch: {
            int jump = b.emit(OP_JUMP, 2, REL, 0, 0);
            b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
            b.emit(OP_FRET, 0, STK, 0, 0);
            b.patch(jump, b.here());
            b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0);
            break;
        }
    }
    b.emit(OP_FRET, 0, STK, 0, 0);
}

const int kOps[] = {OP_ADD, OP_SUB,  OP_MUL, OP_DIV, OP_MOD, OP_AND,   OP_OR,
                    OP_XOR, OP_LESS, OP_GTR, OP_LEQ, OP_GEQ, OP_EQUAL, OP_NEQ};
const std::int32_t kValues[] = {0, 1, -1, 7, -100003, INT_MIN, INT_MAX};

TEST(FastPath, EveryShapeMatchesTheHandlers) {
    std::vector<DVAL> inputs;
    for (std::int32_t v : kValues) inputs.push_back(integer(v));
    inputs.push_back(uninitialised_int());
    for (const Operands& operands : kOperands) {
        for (Tail tail : {Tail::Return, Tail::Store, Tail::Branch}) {
            for (int op : kOps) {
                // Branches take the boolean of a comparison.
                if (tail == Tail::Branch && op < OP_LESS) continue;
                for (std::int32_t k : {0, -1, 3}) {
                    ModBuilder b("fastpath");
                    b.func("f");
                    operands.emit(b, op, k);
                    emit_tail(b, tail);
                    int m = load(b);
                    ASSERT_GE(m, 0);
                    for (const DVAL& a : inputs) {
                        for (const DVAL& bv : inputs) {
                            Outcome slow = run(m, a, bv, true);
                            Outcome fast = run(m, a, bv, false);
                            ASSERT_EQ(fast, slow)
                                << operands.name << " " << inst_opc2str(op) << " k=" << k
                                << " tail " << static_cast<int>(tail) << " a=" << a.ptrval.ival
                                << " b=" << bv.ptrval.ival << ": fast " << show(fast)
                                << ", handlers " << show(slow);
                        }
                    }
                }
            }
        }
    }
}

// f(s, n): while (n > 0) { s = s + inc(n) - 1; n--; } return s; with a call
// within the segment on every round.
ModBuilder counting_module() {
    ModBuilder b("counting");
    b.func("f");
    int top = b.emit(OP_PUSH, 0, FRM, 0, B);
    b.emit(OP_GTR, 0, IMM, BT_INTEGER, 0);
    int exit = b.emit(OP_JUMP, 2, REL, 0, 0);
    b.emit(OP_PUSH, 0, FRM, 0, A);
    b.emit(OP_PUSH, 0, FRM, 0, B);
    int call = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.emit(OP_ADD, 0, STK, 0, 0);
    b.emit(OP_SUB, 0, IMM, BT_INTEGER, 1);
    b.emit(OP_PASSIGN, 0, FRM, 0, A);
    int step = b.emit(OP_PDEC, 1, FRM, 0, B);
    b.emit(OP_JUMP, 0, REL, 0, 0);
    b.patch(step + 1, top);
    b.patch(exit, b.here());
    b.emit(OP_PUSH, 0, FRM, 0, A);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.patch(call, b.here());
    b.func("inc", false);
    b.emit(OP_PUSH, 0, FRM, 0, -1);
    b.emit(OP_ADD, 0, IMM, BT_INTEGER, 1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    return b;
}

TEST(FastPath, LoopsAndCallsMatchTheHandlers) {
    ModBuilder b = counting_module();
    int m = load(b);
    ASSERT_GE(m, 0);
    for (std::int32_t n : {0, 1, 1000}) {
        Outcome slow = run(m, integer(5), integer(n), true);
        Outcome fast = run(m, integer(5), integer(n), false);
        EXPECT_EQ(fast, slow) << show(fast) << " / " << show(slow);
        EXPECT_TRUE(fast.ok);
        EXPECT_EQ(fast.value, 5 + n * (n + 1) / 2);
    }
}

// a < b || a == 7 (JUMP 3) and a < b && a == 7 (JUMP 4), each also with
// the comparison negated (NOT): the boolean stays for the code after the
// jump when it is taken, and goes when not.
TEST(FastPath, NegationAndShortCircuitJumpsMatchTheHandlers) {
    for (int cond : {3, 4})
        for (bool negate : {false, true}) {
            ModBuilder b(std::string(cond == 3 ? "either" : "both") + (negate ? "_not" : ""));
            b.func("f");
            b.emit(OP_PUSH, 0, FRM, 0, A);
            b.emit(OP_LESS, 0, FRM, 0, B);
            if (negate) b.emit(OP_NOT, 0, STK, 0, 0);
            int jump = b.emit(OP_JUMP, cond, REL, 0, 0);
            b.emit(OP_PUSH, 0, FRM, 0, A);
            b.emit(OP_EQUAL, 0, IMM, BT_INTEGER, 7);
            b.patch(jump, b.here());
            b.emit(OP_FRET, 0, STK, 0, 0);
            int m = load(b);
            ASSERT_GE(m, 0);
            for (std::int32_t a : {5, 7, 9}) {
                for (std::int32_t n : {6, 8}) {
                    Outcome slow = run(m, integer(a), integer(n), true);
                    Outcome fast = run(m, integer(a), integer(n), false);
                    EXPECT_EQ(fast, slow) << cond << ": " << show(fast) << " / " << show(slow);
                    const bool less = negate ? !(a < n) : a < n;
                    bool want = cond == 3 ? (less || a == 7) : (less && a == 7);
                    EXPECT_EQ(fast.value, want ? 1 : 0) << cond << " " << a << " " << n;
                }
            }
        }
}

// ! of a boolean among the module's data, read in place by the fast loop
// and by the handler alike, and of cells they must refuse: uninitialised,
// or of another type.
TEST(FastPath, NegationOfAModuleCellMatchesTheDecoder) {
    DVAL unset{};
    dval_set(&unset, BT_BOOLEAN, 0, MTXID_BAD, 0);
    DVAL held = dval_scalar(BT_BOOLEAN, 1);
    dval_set_generic(&held, true);
    const struct {
        const char* name;
        DVAL cell;
        int message;  // 0: succeeds
        std::int32_t value;
    } cases[] = {
        {"yes", dval_scalar(BT_BOOLEAN, 1), 0, 0},
        {"no", dval_scalar(BT_BOOLEAN, 0), 0, 1},
        {"unset", unset, MSG_EXEC_UNINIT, 0},
        {"number", integer(1), MSG_EXEC_BAD_INSTRUCTION, 0},
        {"held", held, MSG_EXEC_BAD_INSTRUCTION, 0},
    };
    for (const auto& c : cases) {
        ModBuilder b(std::string("not_") + c.name);
        OSEGINX flag = b.global("flag", c.cell);
        b.func("f");
        b.emit(OP_NOT, 0, SEG, 0, flag);
        b.emit(OP_FRET, 0, STK, 0, 0);
        int m = load(b);
        ASSERT_GE(m, 0);
        Outcome o = run(m, integer(0), integer(0), false);
        Outcome slow = run(m, integer(0), integer(0), true);
        EXPECT_EQ(o, slow) << c.name << ": " << show(o) << " / " << show(slow);
        EXPECT_EQ(o.ok, c.message == 0) << c.name << ": " << show(o);
        if (c.message == 0) {
            EXPECT_EQ(o.type >> 24, std::uint32_t{BT_BOOLEAN}) << c.name;
            EXPECT_EQ(o.value, c.value) << c.name;
        } else {
            EXPECT_NE(std::find(o.messages.begin(), o.messages.end(), c.message), o.messages.end())
                << c.name << ": " << show(o);
        }
    }
}

// An instruction that fails after fast entries, in a callee the fast loop
// entered: the failure, its message and an abort line for each call level
// are the loop's, as when every instruction takes the handlers.
TEST(FastPath, AFailureAfterFastEntriesFailsAsInTheLoop) {
    ModBuilder b("failing");
    b.func("f");
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
    b.emit(OP_PUSH, 0, FRM, 0, B);
    int call = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.emit(OP_ADD, 0, STK, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.patch(call, b.here());
    b.func("g", false);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 2);
    b.emit(OP_PUSH, 0, FRM, 0, -1);  // uninitialised when b is
    b.emit(OP_NEGATE, 0, STK, 0, 0);
    b.emit(OP_ADD, 0, STK, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    ASSERT_GE(m, 0);
    for (const DVAL& arg : {integer(5), uninitialised_int()}) {
        Outcome slow = run(m, integer(0), arg, true);
        Outcome fast = run(m, integer(0), arg, false);
        EXPECT_EQ(fast, slow) << show(fast) << " / " << show(slow);
        EXPECT_EQ(fast.ok, is_init(&arg));
        if (fast.ok) {
            EXPECT_EQ(fast.value, 1 + 2 - 5);
        } else {
            EXPECT_NE(std::find(fast.messages.begin(), fast.messages.end(), MSG_EXEC_UNINIT),
                      fast.messages.end());
        }
    }
}

// A reference to a local passed down: the callee reads the variable
// through it and changes it, on the fast path as with the handlers; a
// reference parameter passed on is the pointer the handler follows.
TEST(FastPath, ReferencesToTheFrameMatchTheHandlers) {
    ModBuilder b("references");
    b.func("f");
    b.emit(OP_APUSH, 0, FRM, 0, A);
    int call = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.emit(OP_ADD, 0, FRM, 0, A);  // a as the callee left it
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.patch(call, b.here());
    b.func("g", false);  // g(ref integer n): n = n + 1; return h(n)
    b.emit(OP_PPUSH, 0, FRM, 0, -1);
    b.emit(OP_ADD, 0, IMM, BT_INTEGER, 1);
    b.emit(OP_PASSIGN, 0, FRM, 0, -1);
    b.emit(OP_APUSH, 0, FRM, 0, -1);
    int inner = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.patch(inner, b.here());
    b.func("h", false);  // h(ref integer n): n * 10
    b.emit(OP_PPUSH, 0, FRM, 0, -1);
    b.emit(OP_MUL, 0, IMM, BT_INTEGER, 10);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    ASSERT_GE(m, 0);
    for (std::int32_t a : {0, 4, -3}) {
        Outcome slow = run(m, integer(a), integer(0), true);
        Outcome fast = run(m, integer(a), integer(0), false);
        EXPECT_EQ(fast, slow) << show(fast) << " / " << show(slow);
        EXPECT_TRUE(fast.ok);
        EXPECT_EQ(fast.value, (a + 1) * 10 + (a + 1));
    }
}

// Texts pushed by pointer for a comparison, directly and through a
// reference parameter, compare as with the handlers.
TEST(FastPath, TextsPushedByPointerMatchTheHandlers) {
    ModBuilder b("texts");
    b.func("f");  // f(a, b): same(a, b) where same(ref string s, string t)
    b.emit(OP_APUSH, 0, FRM, 0, A);
    b.emit(OP_PPUSH, 0, FRM, 0, B);
    int call = b.emit(OP_FCALL, 2, REL, 0, 0);
    b.emit(OP_PPUSH, 0, FRM, 0, A);
    b.emit(OP_EQUAL, 0, FRM, 0, B);
    b.emit(OP_EQUAL, 0, STK, 0, 0);  // both ways agree
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.patch(call, b.here());
    b.func("same", false);
    b.emit(OP_PPUSH, 0, FRM, 0, -2);
    b.emit(OP_EQUAL, 0, FRM, 0, -1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    ASSERT_GE(m, 0);
    MtxScope texts(MTX_OPEN());
    for (auto [x, y] : {std::pair{"abc", "abc"}, {"abc", "abd"}, {"", ""}, {"a", "ab"}}) {
        Outcome slow = run(m, str(texts.id(), x), str(texts.id(), y), true);
        Outcome fast = run(m, str(texts.id(), x), str(texts.id(), y), false);
        EXPECT_EQ(fast, slow) << x << "/" << y << ": " << show(fast) << " / " << show(slow);
        EXPECT_TRUE(fast.ok);
        EXPECT_EQ(fast.value, 1);
    }
    // A text against a module's text constant, == and !=, the left one by
    // pointer or (taking the handler) as a copy.
    for (int op : {OP_EQUAL, OP_NEQ})
        for (int push : {OP_PPUSH, OP_PUSH}) {
            ModBuilder k(std::string("constant") + (op == OP_EQUAL ? "_eq" : "_ne") +
                         (push == OP_PPUSH ? "_p" : "_c"));
            OSEGINX abc = k.str_const("abc");
            k.func("f");
            k.emit(push, 0, FRM, 0, A);
            k.emit(op, 0, SEG, 0, abc);
            k.emit(OP_FRET, 0, STK, 0, 0);
            int km = load(k);
            ASSERT_GE(km, 0);
            for (const char* text : {"abc", "abd", "ab", "abcd", ""}) {
                Outcome slow = run(km, str(texts.id(), text), integer(0), true);
                Outcome fast = run(km, str(texts.id(), text), integer(0), false);
                EXPECT_EQ(fast, slow) << text << ": " << show(fast) << " / " << show(slow);
                const bool same = std::string_view(text) == "abc";
                EXPECT_EQ(fast.value, (op == OP_EQUAL) == same ? 1 : 0) << text;
            }
        }
}

TEST(FastPath, AHandlerReplacedOrRemovedIsObeyed) {
    ModBuilder b("removed");
    b.func("f");
    b.emit(OP_PUSH, 0, FRM, 0, A);
    b.emit(OP_ADD, 0, FRM, 0, B);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    ExecHandler add = exec_get_handler(OP_ADD);
    exec_set_handler(OP_ADD, nullptr);
    Outcome removed = run(m, integer(2), integer(3), false);
    exec_set_handler(OP_ADD, add);
    EXPECT_FALSE(removed.ok);
    ASSERT_FALSE(removed.messages.empty());
    EXPECT_EQ(removed.messages.back(), 4313);
    Outcome restored = run(m, integer(2), integer(3), false);
    EXPECT_TRUE(restored.ok);
    EXPECT_EQ(restored.value, 5);
}

TEST(FastPath, DivisionByZeroInAFusedStoreFails) {
    ModBuilder b("divzero");
    b.func("f");
    push_a_temp(b);
    b.emit(OP_MOD, 0, IMM, BT_INTEGER, 0);
    b.emit(OP_PASSIGN, 0, FRM, 0, B);
    b.emit(OP_PUSH, 0, FRM, 0, B);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    Outcome o = run(m, integer(9), integer(1), false);
    EXPECT_FALSE(o.ok);
    ASSERT_FALSE(o.messages.empty());
    EXPECT_EQ(o.messages.back(), 4311);
}

// ---- the pre-decoded form -------------------------------------------------------------

struct Entry {
    int kind;
    int len;
    int target;
};

std::vector<Entry> decode(std::initializer_list<INST> code) {
    MtxScope mtx(MTX_OPEN());
    OSEG* seg = oseg_create(mtx.id(), OSID_INST);
    std::vector<INST> v(code);
    oseg_append(seg, v.data(), static_cast<int>(v.size()));
    XOP* ops = xop_build(mtx.id(), seg);
    std::vector<Entry> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back({ops[i].kind, ops[i].len, ops[i].target});
    return out;
}

INST in(int opcode, int count, int admode, int type, std::int32_t operand) {
    return INST{static_cast<std::uint8_t>(opcode), static_cast<std::uint8_t>(count),
                static_cast<std::uint8_t>(admode), static_cast<std::uint8_t>(type), operand};
}

TEST(FastPath, PairsAndTriplesBecomeOneEntryAndKeepTheirOwn) {
    // push i; i < 10; if false jump +4; i++; jump -4 (back to the push)
    std::vector<Entry> e = decode({
        in(OP_PUSH, 0, FRM, 0, 1),
        in(OP_LESS, 0, IMM, BT_INTEGER, 10),
        in(OP_JUMP, 2, REL, 0, 3),
        in(OP_PINC, 1, FRM, 0, 1),
        in(OP_JUMP, 0, REL, 0, -4),
        in(OP_FRET, 0, STK, 0, 0),
    });
    // The compare-and-branch triple jumps from its first instruction.
    EXPECT_EQ(e[0].kind, xop_kind(XF_PUSH_IMM_JUMP, XB_LESS));
    EXPECT_EQ(e[0].len, 3);
    EXPECT_EQ(e[0].target, 5);
    // A jump may land inside a group: those instructions decode alone.
    EXPECT_EQ(e[1].kind, xop_kind(XF_IMM_JUMP, XB_LESS));
    EXPECT_EQ(e[2].kind, XK_JUMP_IF);
    // The back edge steps the head's counter: it takes the head's test.
    EXPECT_EQ(e[3].kind, xop_kind(XF_STEP_LOOP, XB_LESS));
    EXPECT_EQ(e[3].target, -3);
    EXPECT_EQ(e[4].kind, XK_JUMP);
    EXPECT_EQ(e[5].kind, XK_RETURN);
    // Stepping another cell is a plain step and jump.
    std::vector<Entry> other = decode({
        in(OP_PUSH, 0, FRM, 0, 1),
        in(OP_LESS, 0, IMM, BT_INTEGER, 10),
        in(OP_JUMP, 2, REL, 0, 3),
        in(OP_PINC, 1, FRM, 0, 2),
        in(OP_JUMP, 0, REL, 0, -4),
        in(OP_FRET, 0, STK, 0, 0),
    });
    EXPECT_EQ(other[3].kind, XK_STEP_JUMP);
    // The short-circuit jumps keep their own entry.
    std::vector<Entry> keep = decode({
        in(OP_JUMP, 3, REL, 0, 2),
        in(OP_JUMP, 4, REL, 0, 1),
        in(OP_FRET, 0, STK, 0, 0),
    });
    EXPECT_EQ(keep[0].kind, XK_JUMP_KEEP);
    EXPECT_EQ(keep[0].target, 2);
    EXPECT_EQ(keep[1].kind, XK_JUMP_KEEP);
    EXPECT_EQ(keep[1].target, 1);
    // NOT of the top cell and of a module's cell have their own entries; of
    // another cell it stays slow.
    std::vector<Entry> neg = decode({
        in(OP_NOT, 0, STK, 0, 0),
        in(OP_NOT, 0, FRM, 0, 1),
        in(OP_NOT, 0, SEG, 0, oseg_mkinx(OSID_DVAL, 0)),
        in(OP_NOT, 0, SEG, 0, oseg_mkinx(OSID_LINK, 0)),
        in(OP_FRET, 0, STK, 0, 0),
    });
    EXPECT_EQ(neg[0].kind, XK_NOT);
    EXPECT_EQ(neg[1].kind, XK_SLOW);
    EXPECT_EQ(neg[2].kind, XK_NOT_DATA);
    EXPECT_EQ(neg[3].kind, XK_SLOW);
    // A reference to a frame cell has its own entry; to a module cell not.
    std::vector<Entry> ref = decode({
        in(OP_APUSH, 0, FRM, 0, 1),
        in(OP_APUSH, 0, SEG, 0, 0),
        in(OP_FRET, 0, STK, 0, 0),
    });
    EXPECT_EQ(ref[0].kind, XK_PUSH_ADDR);
    EXPECT_EQ(ref[1].kind, XK_SLOW);
    std::vector<Entry> by_pointer = decode({
        in(OP_PPUSH, 0, FRM, 0, 1),
        in(OP_PPUSH, 0, SEG, 0, 0),
        in(OP_FRET, 0, STK, 0, 0),
    });
    EXPECT_EQ(by_pointer[0].kind, XK_PUSH_REF);
    EXPECT_EQ(by_pointer[1].kind, XK_SLOW);
    // == and != of a module's constant; with a count byte (swapped) not.
    std::vector<Entry> texts = decode({
        in(OP_EQUAL, 0, SEG, 0, oseg_mkinx(OSID_DVAL, 0)),
        in(OP_NEQ, 0, SEG, 0, oseg_mkinx(OSID_DVAL, 0)),
        in(OP_EQUAL, 1, SEG, 0, oseg_mkinx(OSID_DVAL, 0)),
        in(OP_FRET, 0, STK, 0, 0),
    });
    EXPECT_EQ(texts[0].kind, XK_EQ_TEXT);
    EXPECT_EQ(texts[1].kind, XK_EQ_TEXT);
    EXPECT_EQ(texts[2].kind, XK_SLOW);
}

// The cells a run needs above its frame: a short-circuit jump keeps its
// boolean on the way it takes, so a test that pops it there needs that one
// cell, and the run after a call's return that gave it may go on.
TEST(FastPath, AShortCircuitNeedsOnlyItsBoolean) {
    MtxScope mtx(MTX_OPEN());
    OSEG* seg = oseg_create(mtx.id(), OSID_INST);
    std::vector<INST> v = {
        in(OP_JUMP, 3, REL, 0, 2),  // taken when true, the boolean kept
        in(OP_FRET, 0, STK, 0, 0),
        in(OP_JUMP, 2, REL, 0, 1),  // pops it
        in(OP_FRET, 0, STK, 0, 0),
    };
    oseg_append(seg, v.data(), static_cast<int>(v.size()));
    const XOP* ops = xop_build(mtx.id(), seg);
    ASSERT_NE(ops, nullptr);
    const XNEED* needs = xop_needs(ops, static_cast<int>(v.size()));
    EXPECT_EQ(needs[2].depth, 1);
    EXPECT_EQ(needs[0].depth, 1);
}

TEST(FastPath, ShapesItCannotRunStaySlow) {
    std::vector<Entry> e = decode({
        in(OP_ADD, 1, STK, 0, 0),            // a count: not a plain binary
        in(OP_ADD, 0, STK | AM_INX, 0, 0),   // a modifier
        in(OP_PUSH, 0, IMM, BT_GENERIC, 0),  // an unassigned generic
        in(OP_LESS, 0, IMM, BT_STRING, 0),   // an immediate of another type
        in(OP_FCALL, 1, SEG, 0, 0),          // a call into another module
        in(OP_FRET, 0, STK, 0, 0),
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e[static_cast<std::size_t>(i)].kind, XK_SLOW) << i;
}

}  // namespace
