// The built-in method families: the call protocol (receiver, arguments,
// procedure forms), the methods of each family, and the object families'
// hand-over to the engine's operations.
#include "tqc/exec/methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "svc_fixture.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

using svc::SEG;
using svc::STK;
using xtest::ModBuilder;

// Drives each built-in method through its opcode and method index: a test describes a small
// module, run() loads it and calls its function f, and the result's text form is compared.
// Arguments go on the stack first, and the receiver is the operand of the method instruction.
// Results are made in the fixture's context, so they can be read until TearDown closes it. The
// object families run against fake operations, which a test registers for the process and takes
// out again when it ends.
class MethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The comma expression discards what interp_init gives and yields true; being the
        // initialiser of a static, it runs for the first test only.
        static bool once = (interp_init(), true);
        (void)once;
        mtx_ = MTX_OPEN();
    }
    void TearDown() override {
        mtx_close(mtx_);
        // Tests that expect a failure leave messages behind; clearing them keeps those out of the
        // next test's checks.
        emi_clear(0);
    }

    // Builds module code with body (given the builder), ends with FRET of
    // the top cell (or none), loads it and runs f.
    bool run(const std::function<void(ModBuilder&)>& body, DVAL* result, bool returns = true) {
        // A test may call run several times, so the counter gives each module a name of its own.
        ModBuilder b("meth" + std::to_string(++serial_));
        body(b);
        // This lands in the function that body declared last, so body has to declare f itself and
        // leave the result as the top cell.
        b.emit(OP_FRET, 0, returns ? STK : 0, 0, 0);
        int id = svc::load(b);
        EXPECT_GE(id, 0);
        return xtest::call(id, "f", {}, result, mtx_);
    }

    // A module global: an uninitialised array or table of integer elements.
    static OSEGINX container(ModBuilder& b, int bt) {
        // The container cell records only the element number of this first type cell, so a table's
        // second type cell has to be added directly after it. The container itself carries no
        // F_INIT and starts without a value.
        OSEGINX tmpl = b.dval(svc::type_cell(BT_INTEGER));
        if (bt == BT_TABLE) b.dval(svc::type_cell(BT_INTEGER));
        DVAL c{};
        dval_set(&c, bt, F_SINX, MTXID_BAD, oseg_inx2elmt(tmpl));
        return b.global("c", c);
    }

    // In this notation an integer is a11, a boolean b1, a string l3,ell with its length first, and
    // a binary s2,4243 with its byte count and hex digits. A generic puts an o before the value it
    // holds, as in oa70.
    std::string text(const DVAL& d) { return dutl_dval2text(&d); }

    MTXID mtx_ = MTXID_BAD;
    static inline int serial_ = 0;
};

TEST_F(MethodsTest, StringMethods) {
    // Positions count from zero: in "hello world" the first o is at 4, the last at 7, and the text
    // from 6 on is "world". Method 203 takes -1 as its second argument to reach the end.
    struct Case {
        int index;
        std::vector<DVAL> args;  // integers; strings given as texts below
        std::vector<const char*> texts;
        std::string expect;  // text form of the result
    } cases[] = {
        {0, {}, {}, "a11"},                                         // length
        {1, {xtest::integer(1), xtest::integer(3)}, {}, "l3,ell"},  // substr
        {3, {xtest::integer(6)}, {}, "l5,world"},                   // rest
        {6, {}, {"o"}, "a4"},                                       // index
        {7, {}, {"o"}, "a7"},                                       // rindex
        {201, {}, {}, "a11"},                                       // getCharCount
        {203, {xtest::integer(6), xtest::integer(-1)}, {}, "l5,world"},
    };
    for (const Case& c : cases) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&](ModBuilder& b) {
                OSEGINX recv = b.str_const("hello world");
                std::vector<OSEGINX> args;
                for (const DVAL& a : c.args) args.push_back(b.dval(a));
                for (const char* t : c.texts) args.push_back(b.str_const(t));
                b.func("f");
                // The arguments are pushed in the order listed, so the last one is on top when the
                // method runs.
                for (OSEGINX a : args) b.emit(OP_PUSH, 0, SEG, 0, a, 1);
                b.emit(OP_STRING, c.index, SEG, 0, recv);
            },
            &r))
            << c.index << ": " << emi_gettop(0);
        EXPECT_EQ(text(r), c.expect) << c.index;
    }
}

TEST_F(MethodsTest, BinaryMethods) {
    // The receiver is the three bytes 41 42 43. A slice from 1 with 5 as its second argument is
    // cut at the end of the data and gives the two bytes 42 43.
    struct Case {
        int index;
        std::vector<std::int32_t> args;
        std::string expect;
    } cases[] = {
        {0, {}, "a3"},             // length
        {159, {}, "l6,414243"},    // bin2hex
        {161, {1, 5}, "s2,4243"},  // slice past the end
    };
    for (const Case& c : cases) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&](ModBuilder& b) {
                OSEGINX hex = b.str_const("414243");
                std::vector<OSEGINX> args;
                for (std::int32_t a : c.args) args.push_back(b.int_const(a));
                b.func("f");
                for (OSEGINX a : args) b.emit(OP_PUSH, 0, SEG, 0, a, 1);
                // The binary is made after the arguments are pushed, so it is the top cell, where
                // the STK operand of the next instruction takes its receiver from; the arguments
                // lie below it.
                b.emit(OP_STRING, 160, SEG, 0, hex);  // hex2bin: the receiver
                b.emit(OP_BINARY, c.index, STK, 0, 0);
            },
            &r))
            << c.index << ": " << emi_gettop(0);
        EXPECT_EQ(text(r), c.expect) << c.index;
    }
}

TEST_F(MethodsTest, HexTextsDecodeOrFailWithTheFormatMessage) {
    // Two digits make one byte and a digit left over at the end is dropped: "0af" gives the single
    // byte 0A. Lower-case digits are accepted, while the text form prints upper case.
    const std::pair<const char*, const char*> decoded[] = {{"0aff", "s2,0AFF"}, {"0af", "s1,0A"}};
    for (auto [hex, want] : decoded) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&, hex = hex](ModBuilder& b) {
                OSEGINX recv = b.str_const(hex);
                b.func("f");
                b.emit(OP_STRING, 160, SEG, 0, recv);
            },
            &r))
            << hex;
        EXPECT_EQ(text(r), want) << hex;
    }
    // The bad character stands in the first place of a pair, in the second, and after a byte that
    // was already complete; each of them has to fail the whole call.
    for (const char* bad : {"zz", "4g", "0a-f"}) {
        DVAL r{};
        EXPECT_FALSE(run(
            [&](ModBuilder& b) {
                OSEGINX recv = b.str_const(bad);
                b.func("f");
                b.emit(OP_STRING, 160, SEG, 0, recv);
            },
            &r))
            << bad;
        // messages() puts the newest first, so the method's own reason is at the back, behind what
        // was added while the call was failing.
        EXPECT_EQ(xtest::messages().back(), 5400) << bad;  // the first pushed
    }
}

TEST_F(MethodsTest, ConcatenateOntoAnUninitialisedBinaryCopiesTheArgument) {
    for (int opcode : {OP_BINARY, OP_PBINARY}) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&](ModBuilder& b) {
                // The global has a type but no value, so there is nothing to append to and the
                // result has to equal the argument alone.
                OSEGINX var = b.global("bin", svc::type_cell(BT_BINARY));
                OSEGINX hex = b.str_const("4142");
                b.func("f");
                b.emit(OP_STRING, 160, SEG, 0, hex);  // the argument
                b.emit(opcode, 148, SEG, 0, var);
                // The procedure form leaves nothing on the stack for the closing FRET. Pushing the
                // variable supplies the result and shows that the variable itself was changed.
                if (opcode == OP_PBINARY) b.emit(OP_PUSH, 0, SEG, 0, var);
            },
            &r))
            << emi_gettop(0);
        EXPECT_EQ(text(r), "s2,4142");
    }
}

TEST_F(MethodsTest, PatternMethodsGiveArrays) {
    DVAL r{};
    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            OSEGINX recv = b.str_const("a,b,,c");
            OSEGINX comma = b.str_const(",");
            b.func("f");
            b.emit(OP_PUSH, 0, SEG, 0, comma, 1);
            b.emit(OP_STRING, 11, SEG, 0, recv);  // split
        },
        &r))
        << emi_gettop(0);
    // The two adjacent commas enclose an empty piece, which is kept, so the array has four
    // elements.
    EXPECT_EQ(dutl_dval2strv(&r), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST_F(MethodsTest, ChopChangesTheVariableAndOnlyTheFunctionFormPushes) {
    for (int opcode : {OP_STRING, OP_PSTRING}) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&](ModBuilder& b) {
                OSEGINX var = b.global("s", svc::type_cell(BT_STRING));
                OSEGINX init = b.str_const("file.txt");
                OSEGINX suffix = b.str_const(".txt");
                OSEGINX marker = b.int_const(-1);
                b.func("f");
                b.emit(OP_PUSH, 0, SEG, 0, init, 1);
                // The receiver gets its text by assignment, since the method changes it in place.
                // PASSIGN also takes its source off the stack, which leaves just the two arguments
                // for the method.
                b.emit(OP_PASSIGN, 0, SEG, 0, var);
                b.emit(OP_PUSH, 0, SEG, 0, marker);
                b.emit(OP_PUSH, 0, SEG, 0, suffix);
                b.emit(opcode, 4, SEG, 0, var);
                // The function form returns the value it pushed; for the procedure form the
                // variable is read back, so both rounds can expect the same "file".
                if (opcode == OP_PSTRING) b.emit(OP_PUSH, 0, SEG, 0, var);
            },
            &r))
            << emi_gettop(0);
        // Either the pushed copy or the variable itself, pushed after.
        EXPECT_EQ(text(r), "l4,file") << opcode;
    }
}

TEST_F(MethodsTest, ArrayPushInstantiatesAndSizeCounts) {
    struct Case {
        int index;  // after one push of 5
        std::string expect;
    } cases[] = {{15, "a1"}, {16, "a0"}, {17, "a0"}, {14, "a5"}, {20, "a5"}};
    // Every round builds a fresh module, so a case that removes the element cannot disturb the
    // next one. With the single element at index 0, methods 16 and 17 both give 0, and 14 and 20
    // give the element itself.
    for (const Case& c : cases) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&](ModBuilder& b) {
                OSEGINX arr = container(b, BT_ARRAY);
                OSEGINX five = b.int_const(5);
                b.func("f");
                b.emit(OP_PUSH, 0, SEG, 0, five, 1);
                b.emit(OP_ARRAY, 13, SEG, 0, arr);  // push: result 0
                // The function form of push leaves its 0 on the stack; it is dropped so that the
                // method under test starts from an empty one.
                b.emit(OP_POP, 0, 0, 0, 0);
                b.emit(OP_ARRAY, c.index, SEG, 0, arr);
            },
            &r))
            << c.index << ": " << emi_gettop(0);
        EXPECT_EQ(text(r), c.expect) << c.index;
    }
    // Size and max of an array that was never assigned.
    for (auto [index, expect] : {std::pair{15, "a0"}, std::pair{17, "a-1"}}) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&, index = index](ModBuilder& b) {
                OSEGINX arr = container(b, BT_ARRAY);
                b.func("f");
                b.emit(OP_ARRAY, index, SEG, 0, arr);
            },
            &r));
        // Neither method needs an instantiated array: the size is 0 and the highest index, one
        // below it, is -1.
        EXPECT_EQ(text(r), expect);
    }
}

TEST_F(MethodsTest, ProcedurePopPushesNothing) {
    DVAL r{};
    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            OSEGINX arr = container(b, BT_ARRAY);
            OSEGINX five = b.int_const(5);
            b.func("f");
            b.emit(OP_PUSH, 0, SEG, 0, five, 1);
            b.emit(OP_PARRAY, 13, SEG, 0, arr);  // push, result dropped
            b.emit(OP_PARRAY, 14, SEG, 0, arr);  // pop, element freed
            // The push brings the size to 1 and the pop back to 0. This is the only one of the
            // three that leaves a value, and so the one that FRET returns.
            b.emit(OP_ARRAY, 15, SEG, 0, arr);
        },
        &r))
        << emi_gettop(0);
    EXPECT_EQ(text(r), "a0");
}

TEST_F(MethodsTest, PopOfAnEmptyArrayFails) {
    DVAL r{};
    EXPECT_FALSE(run(
        [&](ModBuilder& b) {
            OSEGINX arr = container(b, BT_ARRAY);
            b.func("f");
            // Clearing gives the unset global a value with no elements, so the pop that follows
            // meets an empty array and not an uninitialised one.
            b.emit(OP_ARRAY, 22, SEG, 0, arr);  // clear: an empty array
            b.emit(OP_ARRAY, 14, SEG, 0, arr);
        },
        &r));
    EXPECT_FALSE(xtest::messages().empty());
}

TEST_F(MethodsTest, TableOfNothing) {
    struct Case {
        int index;
        std::vector<int> args;
        std::string expect;
    } cases[] = {{25, {3}, "b0"}, {30, {}, "a0"}, {17, {}, "a-1"}};
    // The table is never assigned or cleared here: a lookup finds nothing, and the other two
    // methods answer 0 and -1 as for an empty table, without failing.
    for (const Case& c : cases) {
        DVAL r{};
        ASSERT_TRUE(run(
            [&](ModBuilder& b) {
                OSEGINX tab = container(b, BT_TABLE);
                std::vector<OSEGINX> args;
                for (int a : c.args) args.push_back(b.int_const(a));
                b.func("f");
                for (OSEGINX a : args) b.emit(OP_PUSH, 0, SEG, 0, a, 1);
                b.emit(OP_TABLE, c.index, SEG, 0, tab);
            },
            &r))
            << c.index << ": " << emi_gettop(0);
        EXPECT_EQ(text(r), c.expect) << c.index;
    }
    DVAL keys{};
    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            OSEGINX tab = container(b, BT_TABLE);
            b.func("f");
            // The procedure form is used so that the only value on the stack at the end is the one
            // method 28 gives.
            b.emit(OP_PTABLE, 26, SEG, 0, tab);  // clear: an empty table
            b.emit(OP_TABLE, 28, SEG, 0, tab);
        },
        &keys))
        << emi_gettop(0);
    // A table without entries still gives a real array of keys, with size 0, and not an unset
    // value.
    EXPECT_EQ(dval_get_basetype(&keys), BT_ARRAY);
    EXPECT_EQ(dary_size(&keys), 0);
}

// exists() and t[key] of a module's table, once it holds an entry: a key
// that is there, one that is not (the read fails with the table's message).
TEST_F(MethodsTest, ExistsAndEntriesOfAModulesTable) {
    auto module = [](std::int32_t key, bool read) {
        // key and read are captured by value because the returned body outlives this call.
        return [key, read](ModBuilder& b) {
            OSEGINX tab = container(b, BT_TABLE);
            b.func("f");
            b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 70);  // t[7] = 70
            b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 7);
            // With AM_INX the key is taken from the top of the stack and the value from the cell
            // below it, hence 70 is pushed before 7. Both are consumed.
            b.emit(OP_PASSIGN, 0, SEG | AM_INX, 0, tab);
            b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, key);
            if (read)
                b.emit(OP_PUSH, 0, SEG | AM_INX, 0, tab);
            else
                b.emit(OP_TABLE, 25, SEG, 0, tab);
        };
    };
    DVAL r{};
    ASSERT_TRUE(run(module(7, false), &r)) << emi_gettop(0);
    EXPECT_EQ(text(r), "b1");
    ASSERT_TRUE(run(module(8, false), &r)) << emi_gettop(0);
    EXPECT_EQ(text(r), "b0");
    ASSERT_TRUE(run(module(7, true), &r)) << emi_gettop(0);
    EXPECT_EQ(text(r), "a70");
    // The same missing key that merely gives false through exists() is an error when the entry is
    // read.
    EXPECT_FALSE(run(module(8, true), &r));
    const std::vector<int> got = xtest::messages();
    // Other messages may surround the table's own as the call fails, so the number is searched for
    // and not expected at a fixed place.
    EXPECT_NE(std::find(got.begin(), got.end(), MSG_TABLE_NO_ELEMENT), got.end());
}

// exists() and t[key] as the fast loop runs them and as their handlers do,
// step by step: the same results and messages for a key that is there, one
// that is not, a key by reference to a local, and a key of another type
// than the table's, which the general path judges; t[key] taken as generic,
// as a function's generic result is. A handler a program installs in place
// of the methods' is obeyed.
TEST_F(MethodsTest, TableMethodsOnTheFastPathMatchTheirHandlers) {
    struct Key {
        const char* name;
        std::function<void(ModBuilder&)> push;
        bool there;  // found, where the key is of the table's type
    } keys[] = {
        {"there", [](ModBuilder& b) { b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 7); }, true},
        {"missing", [](ModBuilder& b) { b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 8); }, false},
        {"by reference",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 7);  // a local, then a pointer to it
             b.emit(OP_APUSH, 0, xtest::FRM, 0, 0);
         },
         true},
        {"a text", [](ModBuilder& b) { b.emit(OP_PUSH, 0, SEG, 0, b.str_const("7"), 1); }, false},
    };
    enum class Use { Exists, Entry };
    // t[7] = 70, then the key and the method; the entry as a generic value.
    auto body = [](const Key& k, Use use) {
        // k is held by reference; it refers to an element of keys, which lives until the end of
        // the test.
        return [&k, use](ModBuilder& b) {
            OSEGINX tab = container(b, BT_TABLE);
            OSEGINX generic = b.dval(svc::type_cell(BT_GENERIC));
            b.func("f");
            b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 70);
            b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 7);
            b.emit(OP_PASSIGN, 0, SEG | AM_INX, 0, tab);
            // The assignment has emptied the stack, so the first cell a key pushes becomes frame
            // cell 0. The key by reference depends on that: its APUSH names frame cell 0.
            k.push(b);
            if (use == Use::Exists) {
                b.emit(OP_TABLE, METH_TABLE_EXISTS, SEG, 0, tab);
            } else {
                b.emit(OP_PUSH, 0, SEG | AM_INX, 0, tab);
                b.emit(OP_CAST, 0, SEG, 0, generic);
            }
        };
    };
    // Folds everything that must agree into one text: the value, whether it is generic, and the
    // message numbers, as in "oa70 generic" or "failed" followed by numbers. One comparison of two
    // such texts then covers both ways of running.
    auto outcome = [&](const Key& k, Use use, bool stepping) {
        exec_set_stepping(stepping);
        DVAL r{};
        const bool ok = run(body(k, use), &r);
        // The stepping switch outlasts the call, so it is put back before anything else runs.
        exec_set_stepping(false);
        std::string o = ok ? text(r) + (dval_is_generic(&r) ? " generic" : "") : "failed";
        for (int m : xtest::messages()) o += " " + std::to_string(m);
        // Messages left here would otherwise count towards the next outcome and make equal runs
        // look different.
        emi_clear(0);
        return o;
    };
    for (const Key& k : keys)
        for (Use use : {Use::Exists, Use::Entry}) {
            const std::string fast = outcome(k, use, false);
            EXPECT_EQ(fast, outcome(k, use, true)) << k.name << " " << static_cast<int>(use);
            // For a key of another type only the agreement of the two runs is required; which
            // result they agree on is left open.
            if (std::string_view(k.name) == "a text") continue;  // the handler's to judge
            const char* want = use == Use::Exists ? (k.there ? "b1" : "b0")
                               : k.there          ? "oa70 generic"
                                                  : "failed";
            // Only the beginning is compared, because a failed outcome goes on with its message
            // numbers after the word "failed".
            EXPECT_EQ(fast.substr(0, std::string_view(want).size()), want) << k.name;
        }
    // The handler table is shared by the process, so the present entry is kept and put back before
    // the result is checked.
    const ExecHandler own = exec_get_handler(OP_TABLE);
    exec_set_handler(
        OP_TABLE, +[](XCON* x) -> int { return exec_bad_code(x); });
    DVAL r{};
    // This key is there and would give b1, and stepping is off. The failure therefore shows that
    // the fast loop turned to the installed handler and did not answer by itself.
    const bool ok = run(body(keys[0], Use::Exists), &r);
    exec_set_handler(OP_TABLE, own);
    EXPECT_FALSE(ok) << "the installed handler refuses every table method";
    emi_clear(0);
}

TEST_F(MethodsTest, FloatInitAsciiAndBaseType) {
    DVAL r{};
    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            // The constant is 16 and method 104 is expected to give 4.
            OSEGINX v = b.dval(dval_float(16.0f));
            b.func("f");
            b.emit(OP_FLOAT, 104, SEG, 0, v);
        },
        &r));
    EXPECT_FLOAT_EQ(dval_get_float(&r), 4.0f);

    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            // A type cell without a value is legal as a receiver here: the method reports false
            // and does not fail.
            OSEGINX v = b.dval(svc::type_cell(BT_INTEGER));
            b.func("f");
            b.emit(OP_INIT, 33, SEG, 0, v);
        },
        &r));
    EXPECT_EQ(text(r), "b0");

    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            OSEGINX v = b.int_const(12);
            b.func("f");
            // The integer comes back as a string in the tagged text form, "a12", and not as plain
            // digits.
            b.emit(OP_2ASC, 33, SEG, 0, v);
        },
        &r));
    EXPECT_STREQ(dstr_getstr(&r), "a12");

    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            DVAL g = xtest::integer(3);
            // Marks the integer cell as a generic that holds it. The method then names the held
            // type, "integer", and not the generic one.
            dval_set_generic(&g, true);
            OSEGINX v = b.dval(g);
            b.func("f");
            b.emit(OP_GENERIC, 140, SEG, 0, v);
        },
        &r));
    EXPECT_STREQ(dstr_getstr(&r), "integer");
}

TEST_F(MethodsTest, ObjectMethodsWithoutTheEngineFail4307) {
    // The check holds only while no operations are registered for the CV family, which is why the
    // tests that register some take them out at the end.
    for (int opcode : {OP_CV, OP_BSITE}) {
        DVAL r{};
        EXPECT_FALSE(run(
            [&](ModBuilder& b) {
                OSEGINX v = b.dval(dval_scalar(opcode == OP_CV ? BT_CV : BT_BSITE, 5));
                b.func("f");
                b.emit(opcode, 52, SEG, 0, v);  // delete
            },
            &r));
        std::vector<int> msgs = xtest::messages();
        // The number is looked for anywhere in the list, as the failing call may add messages of
        // its own.
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), MSG_EXEC_NO_DATABASE), msgs.end());
    }
}

// identify: the receiver becomes the version found; the result says whether
// there was one; -1 fails.
bool fake_identify(ObjMethodCall& call) {
    // args follows the order of pushing: the test pushes the name first and three empty texts
    // after it, so the name is args[0].
    std::string name = dstr_getstr(call.args[0]);
    std::int32_t id = name == "found" ? 17 : name == "none" ? 0 : -1;
    call.new_object = id;
    call.ival = id != 0;
    // The -1 case returns true as well, with ival 1; it is the negative new_object alone that
    // marks the failure.
    return true;
}

bool fake_fullname(ObjMethodCall& call) {
    // The text is built from the receiver's id, so it shows which object the variable holds at the
    // time of the call.
    std::string text = "cv#" + std::to_string(call.object);
    return dstr_new_value(call.mtx, call.result, text);
}

bool fake_children(ObjMethodCall& call) {
    // Only bare ids are handed back; turning them into an array of typed cells is left to the
    // caller.
    call.ids = {call.object + 1, call.object + 2};
    return true;
}

// Each entry pairs a method index with its operation; the indexes are those the tests below emit
// with OP_CV.
const ObjMethodEntry kFakeCv[] = {{35, fake_identify}, {149, fake_fullname}, {44, fake_children}};

TEST_F(MethodsTest, ObjectMethodsReachTheRegisteredOperations) {
    exec_set_cv_methods(kFakeCv);
    struct Case {
        const char* name;
        bool ok;
        std::string receiver;  // text form afterwards
        std::string result;
    } cases[] = {
        {"found", true, "g17", "b1"},
        {"none", true, "g0", "b0"},
        {"error", false, "", ""},
    };
    for (const Case& c : cases) {
        DVAL r{};
        bool ok = run(
            [&](ModBuilder& b) {
                // The receiver has to be a variable, as identify stores the id it found there: 17
                // for "found", 0 for "none".
                OSEGINX cv = b.global("v", svc::type_cell(BT_CV));
                OSEGINX name = b.str_const(c.name);
                OSEGINX empty = b.str_const("");
                b.func("f");
                b.emit(OP_PUSH, 0, SEG, 0, name, 1);
                for (int i = 0; i < 3; ++i) b.emit(OP_PUSH, 0, SEG, 0, empty);
                b.emit(OP_CV, 35, SEG, 0, cv);
                // Its text lands above the boolean that identify pushed, so FRET returns the name.
                // It thereby tells what identify left in the receiver, "cv#17" or "cv#0".
                b.emit(OP_CV, 149, SEG, 0, cv);  // fullname of the receiver
            },
            &r);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << emi_gettop(0);
        if (c.ok) {
            // Drops the type letter of the expected receiver: "g17" becomes "17" and the expected
            // name "cv#17".
            std::string expect = "cv#" + c.receiver.substr(1);
            EXPECT_STREQ(dstr_getstr(&r), expect.c_str()) << c.name;
        }
        // The "error" case leaves its messages behind; they are dropped before the next round or
        // test.
        emi_clear(0);
    }
    exec_set_cv_methods({});
}

TEST_F(MethodsTest, IdListsBecomeArraysOfTheMethodsType) {
    exec_set_cv_methods(kFakeCv);
    DVAL r{};
    ASSERT_TRUE(run(
        [&](ModBuilder& b) {
            // The fake gives the receiver's id plus one and plus two, so 10 has to come back as 11
            // and 12.
            OSEGINX cv = b.dval(dval_scalar(BT_CV, 10));
            OSEGINX project = b.dval(dval_scalar(BT_CV, 0));
            b.func("f");
            b.emit(OP_PUSH, 0, SEG, 0, project, 1);
            b.emit(OP_CV, 44, SEG, 0, cv);  // children
        },
        &r))
        << emi_gettop(0);
    exec_set_cv_methods({});
    // The operation supplied plain integers; the element type CV comes from the method's own
    // declaration of its result.
    EXPECT_EQ(dary_elem_basetype(&r), BT_CV);
    EXPECT_EQ(dutl_dval2intv(&r), (std::vector<std::int32_t>{11, 12}));
}

}  // namespace
