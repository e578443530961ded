// Trace and profiler: the name rules, KIV_TRACE, the toggle, the value
// printer, the lines of traced calls, the password filter, and the
// histogram of the profiler.
#include "tqc/exec/trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "svc_fixture.h"
#include "testkit.h"
#include "tqc/exec/profiler.h"
#include "tqc/value/dutl.h"

namespace {

using svc::FRM;
using svc::SEG;
using svc::STK;
using xtest::ModBuilder;
using xtest::REL;

// The modules are loaded once and shared by all tests, while trace state, messages and the value
// context are put back after each one.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The initialiser of a static runs once per process, and the comma operator fixes the
        // order: interpreter, object set, then the modules that are added to that set.
        static bool once = (interp_init(), xtest::objset(), load_modules(), true);
        (void)once;
        mtx_ = MTX_OPEN();
    }
    void TearDown() override {
        // Tracing is state of the whole process; left on, it would add lines to the output that a
        // later test captures.
        exec_stop_trace();
        mtx_close(mtx_);
        emi_clear(0);
    }

    // "tr": inc(a) returns a + 1, loop() runs three instructions on line 1
    // and two on line 2. "kivutil": quiet_read_password().
    static bool load_modules() {
        ModBuilder b("tr");
        OSEGINX one = b.int_const(1);
        // Remembers where inc starts, as the target for the call in outer.
        int inc = b.here();
        b.func("inc");
        b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
        b.emit(OP_ADD, 0, SEG, 0, one);
        b.emit(OP_FRET, 0, STK, 0, 0);
        b.func("lines");
        b.emit(OP_PUSH, 0, SEG, 0, one, 10);
        b.emit(OP_PUSH, 0, SEG, 0, one);
        b.emit(OP_ADD, 0, STK, 0, 0);
        b.emit(OP_POP, 0, 0, 0, 0, 11);
        b.emit(OP_FRET, 0, 0, 0, 0);
        b.func("outer");  // outer(a) = inc(a), a call within the module
        b.emit(OP_PUSH, 0, FRM, 0, -1, 20);
        // The call is emitted with an empty offset, then patch points it at inc. It goes straight
        // to the code by a relative operand, with no link in between.
        b.patch(b.emit(OP_FCALL, 1, REL, 0, 0), inc);
        b.emit(OP_FRET, 0, STK, 0, 0);
        ModBuilder k("kivutil");
        OSEGINX secret = k.str_const("secret");
        k.func("quiet_read_password");
        k.emit(OP_PUSH, 0, SEG, 0, secret, 1);
        k.emit(OP_FRET, 0, STK, 0, 0);
        return svc::load(b) >= 0 && svc::load(k) >= 0;
    }

    // Runs module:fn, capturing standard output.
    std::string traced(const char* module, const char* fn, std::initializer_list<DVAL> args) {
        int id = omgr_find_module(xtest::objset(), module);
        testkit::CaptureFd out(1);
        DVAL r{};
        EXPECT_TRUE(xtest::call(id, fn, args, &r, mtx_)) << emi_gettop(0);
        // The C library buffers standard output, so the lines must be flushed to descriptor 1
        // before the capture ends.
        std::fflush(stdout);
        return out.finish();
    }

    MTXID mtx_ = MTXID_BAD;
};

TEST_F(TraceTest, NameRules) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"tr", true},
        {"inc", true},
        {"tr:inc", true},
        {"compver", true},
        {"array:push", true},
        {"table:keys", true},
        {"tr:nosuch", false},
        {"nosuch", false},
        {"array:nosuch", false},
        {"string:length", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec_start_ftrace(c.name), c.ok) << c.name;
        if (!c.ok) {
            // Each refused name raises exactly one message. The list starts empty on every pass,
            // so messages() must also take out what it returns.
            EXPECT_EQ(xtest::messages(), std::vector<int>{4303}) << c.name;
        }
    }
    EXPECT_FALSE(exec_start_ftrace(std::string(300, 'x')));
    EXPECT_TRUE(exec_ftrace_is_set("tr:inc"));
    EXPECT_TRUE(exec_stop_ftrace("tr:inc"));
    EXPECT_FALSE(exec_ftrace_is_set("tr:inc"));
    // Six names of the table were accepted and tr:inc was taken back, which leaves five.
    EXPECT_EQ(exec_traced_funcs().size(), 5u);
    exec_stop_trace();
    EXPECT_TRUE(exec_traced_funcs().empty());
}

TEST_F(TraceTest, EnvironmentStartsTracing) {
    {
        testkit::ScopedEnv env("KIV_TRACE", "ALL");
        exec_trace_first_create();
        EXPECT_TRUE(exec_trace_is_set());
    }
    // Ends the full trace begun by ALL; otherwise the check below that it is off would fail.
    exec_stop_trace();
    testkit::ScopedEnv env("KIV_TRACE", "tr nosuch tr:inc");
    // The unknown name is reported on standard error and not left as a message, and the valid
    // names around it still take effect.
    testkit::CaptureFd err(2);
    exec_trace_first_create();
    std::string printed = err.finish();
    EXPECT_FALSE(exec_trace_is_set());
    EXPECT_TRUE(exec_ftrace_is_set("tr"));
    EXPECT_TRUE(exec_ftrace_is_set("tr:inc"));
    EXPECT_NE(printed.find("nosuch"), std::string::npos) << printed;
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(TraceTest, SignalTogglesTracing) {
    exec_trace_first_create();
    // Polls with a sleep of 1 ms for up to 5000 rounds, about five seconds, so a toggle that takes
    // effect some time after raise() is still seen.
    auto wait_for = [](bool on) {
        for (int i = 0; i < 5000 && (exec_trace_active() && exec_trace_is_set()) != on; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return exec_trace_is_set() == on;
    };
    // A named function is set first to show that switching off by signal drops the names as well
    // as the full trace.
    ASSERT_TRUE(exec_start_ftrace("tr"));
    std::raise(EXEC_TRACE_TOGGLE_SIGNAL);
    EXPECT_TRUE(wait_for(true));
    std::raise(EXEC_TRACE_TOGGLE_SIGNAL);
    EXPECT_TRUE(wait_for(false));
    EXPECT_TRUE(exec_traced_funcs().empty());
}

TEST_F(TraceTest, ValuePrinter) {
    DVAL arr{};
    std::int32_t five[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(dutl_cary2dval(mtx_, five, BT_INTEGER, &arr));
    DVAL two{};
    ASSERT_TRUE(dutl_cary2dval(mtx_, std::span(five, 2), BT_INTEGER, &two));
    DVAL gen = xtest::integer(4);
    dval_set_generic(&gen, true);
    DVAL yes = dval_scalar(BT_BOOLEAN, 1);
    struct Case {
        DVAL cell;
        const char* text;
    } cases[] = {
        {xtest::integer(-3), "int(-3)"},
        {svc::type_cell(BT_INTEGER), "int(?)"},
        {yes, "bool(TRUE)"},
        {dval_scalar(BT_CV, 9), "cv(9)"},
        {dval_float(1.5f), "float(1.500000)"},
        {xtest::str(mtx_, "abc"), "string(abc)"},
        {svc::type_cell(BT_STRING), "string(?)"},
        {gen, "generic(int(4))"},
        {arr, "array[int(1), int(2), int(3), ...]"},
        {two, "array[int(1), int(2)]"},
    };
    // The limit in force is three elements: the array of five prints three and then dots, the
    // array of two prints whole.
    for (const Case& c : cases) EXPECT_EQ(exec_trace_value(&c.cell), c.text);
    exec_set_trace_length(5);
    EXPECT_EQ(exec_trace_value(&arr), "array[int(1), int(2), int(3), int(4), int(5)]");
    // The limit is shared by the process and TearDown does not reset it, so it goes back to three
    // here.
    exec_set_trace_length(3);
}

TEST_F(TraceTest, CallAndReturnLines) {
    ASSERT_TRUE(exec_start_ftrace("tr:inc"));
    std::string out = traced("tr", "inc", {xtest::integer(4)});
    // Only the end of the line is compared, since other text may stand before it.
    EXPECT_NE(out.find(" calling tr:inc(int(4))\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" return from tr:inc(int(4)): int(5)\n"), std::string::npos) << out;
    // Functions that are not named produce nothing.
    EXPECT_EQ(traced("tr", "lines", {}), "");
}

TEST_F(TraceTest, CallsWithinAModuleAreTracedToo) {
    // With no name set, the call prints nothing; after inc is named, the same call shows the inner
    // call, although it never passes through a link.
    EXPECT_EQ(traced("tr", "outer", {xtest::integer(4)}), "");
    ASSERT_TRUE(exec_start_ftrace("tr:inc"));
    std::string out = traced("tr", "outer", {xtest::integer(4)});
    EXPECT_NE(out.find(" calling tr:inc(int(4))\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" return from tr:inc(int(4)): int(5)\n"), std::string::npos) << out;
    ASSERT_TRUE(exec_stop_ftrace("tr:inc"));
    EXPECT_EQ(traced("tr", "outer", {xtest::integer(4)}), "");
}

TEST_F(TraceTest, PasswordReadersAreNeverTraced) {
    exec_start_trace();
    EXPECT_EQ(traced("kivutil", "quiet_read_password", {}), "");
    // Shows that full tracing really was on, so the empty output above comes from the filter.
    EXPECT_NE(traced("tr", "inc", {xtest::integer(1)}).find("calling tr:inc"), std::string::npos);
}

// A trace stream other than standard output (a personal log) takes the
// abort lines too, each with its time stamp.
std::FILE* g_log = nullptr;

TEST_F(TraceTest, AbortLinesGoToAPersonalLog) {
    testkit::TempDir dir;
    std::string path = dir.sub("log");
    g_log = std::fopen(path.c_str(), "w");
    ASSERT_NE(g_log, nullptr);
    // Lambdas without captures cannot hold the stream, so it is kept in a global and read at the
    // time of each call.
    exec_set_trace_io({[] { return g_log; }, [] { return std::string("STAMP "); }});
    ModBuilder b("aborts");
    OSEGINX link = b.link_func("nolib", "nofunc");
    b.func("f");
    b.emit(OP_CCALL, 0, SEG, BT_VOID, link, 7);
    b.emit(OP_FRET, 0, 0, 0, 0);
    int id = svc::load(b, svc::Patch().cfunc(link));
    EXPECT_FALSE(xtest::call(id, "f", {}, nullptr));
    // The default streams must be back before the log is closed, or a later trace line would go to
    // a closed file.
    exec_set_trace_io({});
    std::fclose(g_log);
    // The two spaces are correct: the stamp ends with one and the abort text begins with another.
    EXPECT_NE(testkit::read_file(path).find(
                  "STAMP  Taqen execution aborted in module aborts, file test.tq, line 7\n"),
              std::string::npos)
        << testkit::read_file(path);
    std::vector<int> msgs = xtest::messages();
    // The abort text went to the log, so it must not be raised as a message too.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), MSG_EXEC_TEXT), 0);
}

TEST_F(TraceTest, ProfilerCountsEveryInstructionPerLine) {
    exec_prof_clear();
    // With 0 each executed instruction is counted, which is why the counts below can be exact.
    exec_prof_start(0);
    DVAL r{};
    int id = omgr_find_module(xtest::objset(), "tr");
    ASSERT_TRUE(xtest::call(id, "lines", {}, nullptr));
    exec_prof_stop();
    (void)r;
    EXPECT_EQ(exec_prof_line_count("test.tq", 10), 3);
    EXPECT_EQ(exec_prof_line_count("test.tq", 11), 2);
    testkit::TempDir dir;
    std::string path = dir.sub("hist");
    std::FILE* f = std::fopen(path.c_str(), "w");
    exec_prof_dump(f);
    std::fclose(f);
    std::string hist = testkit::read_file(path);
    // The longest bar has 80 stars and the others are scaled to it: 2 of 3 gives 160 / 3, cut to
    // 53. The percentages are shares of all five instructions.
    EXPECT_EQ(hist, "Source file: test.tq\n   10: " + std::string(80, '*') +
                        " (3: 60.01)\n   11: " + std::string(53, '*') + " (2: 40.01)\n");
    exec_prof_clear();
    EXPECT_FALSE(exec_prof_have_profile());
}

TEST_F(TraceTest, SamplingProfilerStopsItsThread) {
    exec_prof_clear();
    exec_prof_start(-1);
    int id = omgr_find_module(xtest::objset(), "tr");
    // Repeated calls keep the interpreter busy while the sampler runs. How many samples fall on a
    // line depends on timing, so no counts are checked, only that the profiler stops and clears.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(xtest::call(id, "lines", {}, nullptr));
    exec_prof_stop();
    exec_prof_clear();
}

}  // namespace
