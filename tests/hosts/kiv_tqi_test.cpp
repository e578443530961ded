// kiv_tqi end to end: an object file built through the image writer is
// loaded with "-l" and one of its functions run; its result is the exit
// code, failures are printed and exit with 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/tqcintr.h"
#include "run_program.h"
#include "svc_fixture.h"
#include "testkit.h"

namespace {

using svc::FRM;
using svc::SEG;
using svc::STK;
using xtest::ModBuilder;

using kivtest::Outcome;

// Runs kiv_tqi as a separate process on a small module and checks how results, switches and
// failures appear at its command line. SetUp builds the module host instruction by instruction and
// writes it to an object file, so the compiler is not needed. run() then starts the interpreter
// with the given words and returns its exit code and output, which the tests compare. The last
// test calls the exit code function directly, without a process.
class KivTqiTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = dir_.sub("host.tqo");
        // code(a string): the argument cast to an integer; text(): a string;
        // broken(): a C call that no table has.
        ModBuilder b("host");
        // A cell that carries just the integer type; OP_CAST in code() refers to it as the target
        // of the conversion.
        DVAL itmpl{};
        dval_set(&itmpl, BT_INTEGER, 0, MTXID_BAD, 0);
        OSEGINX int_type = b.dval(itmpl);
        OSEGINX hello = b.str_const("hello");
        // The same link cell is used by the call in broken() and by the patch below. Its two names
        // come back in the error text as "nolib:nofunc".
        OSEGINX missing = b.link_func("nolib", "nofunc");
        b.func("code");
        b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
        // Words of the command line arrive as strings. The cast turns "7" into the integer 7, and
        // this is what makes the result an exit code.
        b.emit(OP_CAST, 0, SEG, 0, int_type);
        b.emit(OP_FRET, 0, STK, 0, 0);
        b.func("text");
        b.emit(OP_PUSH, 0, SEG, 0, hello, 2);
        b.emit(OP_FRET, 0, STK, 0, 0);
        b.func("broken");
        b.emit(OP_CCALL, 0, SEG, BT_INTEGER, missing, 3);
        b.emit(OP_FRET, 0, STK, 0, 0);
        svc::Patch p;
        p.cfunc(missing);
        // One declared parameter for code() is what lets the tests provoke both "missing" and
        // "extra" function arguments.
        p.params("code", {{"a", svc::type_cell(BT_STRING)}});
        p.params("text", {});
        p.params("broken", {});
        ASSERT_TRUE(svc::write_object(b, p, lib_)) << emi_gettop(0);
    }

    Outcome run(std::vector<std::string> args) { return kivtest::run_program(KIV_TQI, args, dir_); }

    testkit::TempDir dir_;
    std::string lib_;
};

TEST_F(KivTqiTest, ResultIsTheExitCodeAndNonZeroNeverReadsAsSuccess) {
    struct Case {
        const char* arg;
        // An exit status holds one byte, so 256 and 65536 would be cut to 0 and read as success.
        // They become 255 instead, and a negative result becomes 1.
        int code;
    } cases[] = {{"0", 0}, {"7", 7}, {"255", 255}, {"256", 255}, {"65536", 255}, {"-1", 1}};
    for (const Case& c : cases) {
        Outcome r = run({"-l", lib_, "host", "code", c.arg});
        EXPECT_EQ(r.code, c.code) << c.arg << ": " << r.err;
    }
    // A string result gives 0.
    Outcome r = run({"-l", lib_, "host", "text"});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(KivTqiTest, SwitchesMayStandAnywhere) {
    // "-l" and its value stand between the function and its argument. They are taken out, so "9"
    // is still the first argument of code().
    Outcome r = run({"host", "code", "-l", lib_, "9"});
    EXPECT_EQ(r.code, 9) << r.err;
}

TEST_F(KivTqiTest, BadCommandLinesFail2901) {
    using Args = std::vector<std::string>;
    // In turn: no module, no function, a switch without its value, and a socket that is not a
    // number.
    for (const Args& args : {Args{"-l", lib_}, Args{"-l", lib_, "host"}, Args{"-l"},
                             // the daemon's socket must be a descriptor number
                             Args{"-esd", "x", "-l", lib_, "host", "text"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Illegal command line argument(s)"), std::string::npos) << r.err;
    }
}

TEST_F(KivTqiTest, FailuresArePrintedAndExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"-l", lib_, "host", "broken"}, "unknown function in CCALL: nolib:nofunc"},
        {{"-l", lib_, "host", "code"}, "missing function arguments"},
        {{"-l", lib_, "host", "code", "1", "2"}, "extra function arguments"},
        {{"-l", lib_, "nomodule", "f"}, "unknown module name: nomodule"},
        // "-d" is no switch of the interpreter: it is taken as the module.
        {{"-l", lib_, "-d", "/tmp", "host"}, "unknown module name: -d"},
        {{"-l", dir_.sub("missing.a"), "host", "code"}, "Illegal command line argument(s)"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.text << ": " << r.err;
        // The general failure line is expected just when the library loads and the module is
        // found. The unknown modules and the missing library fail earlier, so they are held to
        // their own text. Every case has at least four words, so both indexes exist.
        if (c.args[2] == "host" && c.args[1] == lib_) {
            EXPECT_NE(r.err.find("Taqen execution failed"), std::string::npos) << r.err;
        }
    }
}

TEST_F(KivTqiTest, TraceSwitchTracesEverything) {
    Outcome r = run({"-t", "-l", lib_, "host", "code", "3"});
    EXPECT_EQ(r.code, 3) << r.err;
    // The argument is traced as a string and the result as an integer, so the cast shows in the
    // trace.
    EXPECT_NE(r.out.find("calling host:code(string(3))"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("return from host:code(string(3)): int(3)"), std::string::npos) << r.out;
}

TEST(TqcintrExitCode, ClampsToOneByte) {
    EXPECT_EQ(tqcintr_exit_code(0), 0);
    EXPECT_EQ(tqcintr_exit_code(1), 1);
    EXPECT_EQ(tqcintr_exit_code(255), 255);
    EXPECT_EQ(tqcintr_exit_code(256), 255);
    // The low byte of -256 is 0, so a plain cut would report success.
    EXPECT_EQ(tqcintr_exit_code(-256), 1);
}

}  // namespace
