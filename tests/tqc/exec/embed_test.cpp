// The embedding interface: argument blocks, checked calls, results handed
// to the caller's context, module initialisation, the link cache and the
// C-value form of calls.
#include "tqc/exec/embed.h"

#include <gtest/gtest.h>

#include "svc_fixture.h"
#include "tqc/exec/xcon.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

using svc::FRM;
using svc::SEG;
using svc::STK;
using xtest::ModBuilder;

class EmbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool once = (interp_init(), xtest::objset(), true);
        (void)once;
        mtx_ = MTX_OPEN();
    }
    void TearDown() override {
        mtx_close(mtx_);
        emi_clear(0);
    }

    DVAL array_of_two() {
        DVAL a{};
        std::int32_t v[] = {1, 2};
        dutl_cary2dval(mtx_, v, BT_INTEGER, &a);
        return a;
    }

    bool call(const char* module, const char* fn, TQCARGS* args, bool check, DVAL* result) {
        return interp_call(mtx_, xtest::objset(), -1, module, fn, args, check, result);
    }

    MTXID mtx_ = MTXID_BAD;
};

// Module "calc": text() returns a local string; half(a float) returns its
// argument; count() returns a global that "__INIT__" increments.
void load_calc() {
    static bool done = [] {
        ModBuilder b("calc");
        OSEGINX hello = b.str_const("hello");
        OSEGINX counter = b.global("counter", xtest::integer(0));
        b.func("text");
        b.emit(OP_PUSH, 0, SEG, 0, hello, 1);
        b.emit(OP_FRET, 0, STK, 0, 0);
        b.func("half");
        b.emit(OP_FRET, 0, FRM, 0, -1, 2);
        b.func("__INIT__");
        b.emit(OP_PINC, 1, SEG, 0, counter, 3);
        b.emit(OP_FRET, 0, 0, 0, 0);
        b.func("count");
        b.emit(OP_FRET, 0, SEG, 0, counter, 4);
        b.func("nothing");
        b.emit(OP_FRET, 0, 0, 0, 0, 5);
        b.func("echo");
        b.emit(OP_FRET, 0, FRM, 0, -1, 6);
        b.func("twice");  // a local text beside the one returned
        b.emit(OP_PUSH, 0, SEG, 0, hello, 7);
        b.emit(OP_PUSH, 0, SEG, 0, hello, 7);
        b.emit(OP_FRET, 0, STK, 0, 0);
        svc::Patch p;
        p.params("half", {{"a", svc::type_cell(BT_FLOAT)}});
        p.params("text", {});
        p.params("count", {});
        p.params("twice", {});
        return svc::load(b, p) >= 0;
    }();
    ASSERT_TRUE(done);
}

TEST_F(EmbedTest, ResultLivesInTheCallersContext) {
    load_calc();
    DVAL r{};
    ASSERT_TRUE(call("calc", "text", nullptr, false, &r)) << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&r), "hello");
    EXPECT_EQ(dval_get_utlval(&r), mtx_);
}

// A context lent for the call holds what the function made, its result
// taken in place among it; an ordinary call's context gets the result only.
TEST_F(EmbedTest, LentContextHoldsTheFunctionsValues) {
    load_calc();
    DVAL own{};
    ASSERT_TRUE(call("calc", "twice", nullptr, false, &own)) << emi_gettop(0);
    EXPECT_EQ(mtx_block_count(mtx_), 1u);
    MtxScope lent(MTX_OPEN());
    DVAL r{};
    ASSERT_TRUE(
        interp_call_within(lent.id(), xtest::objset(), -1, "calc", "twice", nullptr, false, &r))
        << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&r), "hello");
    EXPECT_EQ(dval_get_utlval(&r), lent.id());
    EXPECT_EQ(mtx_block_count(lent.id()), 2u);
    EXPECT_STREQ(dstr_getstr(&own), "hello");
}

TEST_F(EmbedTest, InitRunsOnceBeforeTheFirstCall) {
    load_calc();
    DVAL r{};
    ASSERT_TRUE(call("calc", "count", nullptr, false, &r)) << emi_gettop(0);
    EXPECT_EQ(dval_get_ival(&r), 1);
    ASSERT_TRUE(call("calc", "count", nullptr, false, &r));
    EXPECT_EQ(dval_get_ival(&r), 1);
    EXPECT_TRUE(omgr_get_initdone(xtest::objset(), omgr_find_module(xtest::objset(), "calc")));
}

TEST_F(EmbedTest, NothingReturnedIsAnInitialisedVoid) {
    load_calc();
    DVAL r{};
    ASSERT_TRUE(call("calc", "nothing", nullptr, false, &r)) << emi_gettop(0);
    EXPECT_TRUE(is_init(&r));
    EXPECT_EQ(dval_get_gnrcbt(&r), BT_VOID);
}

TEST_F(EmbedTest, ModuleWithoutInitRunsNothing) {
    ModBuilder b("noinit");
    b.func("f");
    b.emit(OP_FRET, 0, 0, 0, 0, 1);
    int id = svc::load(b);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(interp_run_init(xtest::objset(), id, "noinit"));
    EXPECT_TRUE(omgr_get_initdone(xtest::objset(), id));
}

TEST_F(EmbedTest, CheckedCallsMatchAndConvertArguments) {
    load_calc();
    struct Case {
        std::vector<DVAL> args;
        int msg;  // 0: success
    } cases[] = {
        {{xtest::integer(3)}, 0},  // an integer converts to the float parameter
        {{}, MSG_INTERP_MISSING_ARGS},
        {{dval_float(1), dval_float(2)}, MSG_INTERP_EXTRA_ARGS},
        {{array_of_two()}, MSG_INTERP_BAD_CONVERSION},
    };
    // By name, and by the link the first call cached, as a served call
    // makes it: both check alike.
    for (bool linked : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(linked ? "linked" : "by name");
            TQCARGS* args = interp_args_create(mtx_);
            ASSERT_NE(args, nullptr);
            for (const DVAL& a : c.args) interp_args_add_dval(args, &a);
            DVAL r{};
            unsigned before = interp_call_count();
            InterpLink* link = interp_known_link("calc", "half");
            ASSERT_TRUE(!linked || link != nullptr);
            bool ok = linked ? interp_call_linked(mtx_, xtest::objset(), link, args, true, &r)
                             : call("calc", "half", args, true, &r);
            EXPECT_GT(interp_call_count(), before);
            if (c.msg == 0) {
                ASSERT_TRUE(ok) << emi_gettop(0);
                EXPECT_EQ(dval_get_basetype(&r), BT_FLOAT);
                EXPECT_FLOAT_EQ(dval_get_float(&r), 3.0f);
                // The converted argument stays usable in the block.
                EXPECT_EQ(dval_get_basetype(&args->args[0]), BT_FLOAT);
            } else {
                EXPECT_FALSE(ok);
                std::vector<int> msgs = xtest::messages();
                EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.msg), msgs.end()) << c.msg;
            }
            interp_args_destroy(args);
        }
}

TEST_F(EmbedTest, UnknownModuleAndFunction) {
    load_calc();
    DVAL r{};
    EXPECT_FALSE(call("nosuch", "f", nullptr, false, &r));
    EXPECT_EQ(xtest::messages(), std::vector<int>{MSG_INTERP_UNKNOWN_MODULE});
    EXPECT_FALSE(call("calc", "nosuch", nullptr, false, &r));
    EXPECT_EQ(xtest::messages(), std::vector<int>{4305});
}

TEST_F(EmbedTest, CallfHandsBackCValues) {
    load_calc();
    std::string text;
    ASSERT_TRUE(interp_callf(&text, "calc", "text")) << emi_gettop(0);
    EXPECT_EQ(text, "hello");
    float f = 0;
    ASSERT_TRUE(interp_callf(&f, "calc", "half", {2.5})) << emi_gettop(0);
    EXPECT_FLOAT_EQ(f, 2.5f);
    // The wrong result type is refused.
    std::int32_t i = 0;
    EXPECT_FALSE(interp_callf(&i, BT_INTEGER, "calc", "text"));
    EXPECT_TRUE(interp_callf("calc", "nothing"));
}

TEST_F(EmbedTest, CallfArraysCarryTheirCount) {
    load_calc();
    const std::int32_t ints[] = {3, 0, 5};  // a 0 inside is an element like any other
    std::vector<std::int32_t> got;
    ASSERT_TRUE(interp_callf(&got, BT_INTEGER, "calc", "echo", {std::span(ints)})) << emi_gettop(0);
    EXPECT_EQ(got, (std::vector<std::int32_t>{3, 0, 5}));
    const std::string_view texts[] = {"x", "", "z"};
    std::vector<std::string> words;
    ASSERT_TRUE(interp_callf(&words, "calc", "echo", {std::span(texts)})) << emi_gettop(0);
    EXPECT_EQ(words, (std::vector<std::string>{"x", "", "z"}));
    // An array of another element type is not the result asked for.
    EXPECT_FALSE(interp_callf(&got, BT_CV, "calc", "echo", {std::span(ints)}));
}

TEST_F(EmbedTest, ArgumentBlockAdders) {
    TQCARGS* args = interp_args_create(mtx_);
    ASSERT_NE(args, nullptr);
    std::int32_t ints[] = {4, 5};
    std::string_view texts[] = {"x", "y", "z"};
    EXPECT_TRUE(interp_args_add_int(args, 7, BT_TIME));
    EXPECT_TRUE(interp_args_add_generic(args, 1, BT_BOOLEAN));
    EXPECT_TRUE(interp_args_add_string(args, "text"));
    EXPECT_TRUE(interp_args_add_cary(args, ints, BT_INTEGER));
    EXPECT_TRUE(interp_args_add_strv(args, texts));
    EXPECT_TRUE(interp_args_add_array(args, &args->args[4]));
    ASSERT_EQ(args->numargs, 8);
    EXPECT_EQ(dutl_dval2text(&args->args[0]), "j7");
    EXPECT_EQ(dval_get_basetype(&args->args[1]), BT_GENERIC);
    EXPECT_STREQ(dstr_getstr(&args->args[2]), "text");
    EXPECT_EQ(dval_get_utlval(&args->args[2]), interp_args_mtx(args));
    EXPECT_EQ(dutl_dval2intv(&args->args[3]), (std::vector<std::int32_t>{4, 5}));
    EXPECT_STREQ(dstr_getstr(&args->args[7]), "z");
    interp_args_destroy(args);
}

TEST(EmbedDeathTest, TwentyFirstArgumentIsAnAssertion) {
    MtxScope mtx(MTX_OPEN());
    TQCARGS* args = interp_args_create(mtx.id());
    for (int i = 0; i < INTERP_MAXARGS; ++i) interp_args_add_int(args, i);
    EXPECT_DEATH(interp_args_add_int(args, 21), "Assertion failed");
}

TEST_F(EmbedTest, ForgottenModuleIsResolvedAgain) {
    auto make = [](int value) {
        ModBuilder b("swap");
        OSEGINX v = b.int_const(value);
        b.func("get");
        b.emit(OP_PUSH, 0, SEG, 0, v, 1);
        b.emit(OP_FRET, 0, STK, 0, 0);
        return svc::load(b);
    };
    int first = make(1);
    ASSERT_GE(first, 0);
    std::int32_t v = 0;
    ASSERT_TRUE(interp_callf(&v, BT_INTEGER, "swap", "get")) << emi_gettop(0);
    EXPECT_EQ(v, 1);
    EXPECT_NE(interp_known_link("swap", "get"), nullptr);
    EXPECT_EQ(interp_known_link("swap", "got"), nullptr);
    interp_forget_module("swap");
    EXPECT_EQ(interp_known_link("swap", "get"), nullptr);
    omgr_remove_module(xtest::objset(), first);
    ASSERT_GE(make(2), 0);
    ASSERT_TRUE(interp_callf(&v, BT_INTEGER, "swap", "get")) << emi_gettop(0);
    EXPECT_EQ(v, 2);
}

// A program may install a hook or a handler before interp_init runs (the
// remote-call service does, when a host registers it early): interp_init
// keeps it and fills only the empty places.
bool stand_in_remote(MTXID, const char*, int, bool, int, const char*, const char*, std::string_view,
                     std::string*, bool*) {
    return false;
}
bool stand_in_report(const char*) {
    return true;
}
int stand_in_string(XCON*) {
    return 0;
}

TEST(InterpInitTest, KeepsWhatWasInstalledBeforeIt) {
    const ExecHooks saved = exec_get_hooks();
    const ExecHandler saved_string = exec_get_handler(OP_STRING);
    ExecHooks early = saved;
    early.remote_call = stand_in_remote;
    early.report_line = stand_in_report;
    exec_set_hooks(early);
    exec_set_handler(OP_STRING, stand_in_string);

    interp_init();
    const ExecHooks now = exec_get_hooks();
    const ExecHandler string_now = exec_get_handler(OP_STRING);
    exec_set_hooks(saved);
    exec_set_handler(OP_STRING, saved_string);

    EXPECT_EQ(now.remote_call, &stand_in_remote);
    EXPECT_EQ(now.report_line, &stand_in_report);
    EXPECT_EQ(string_now, &stand_in_string);
    EXPECT_NE(now.run_init, nullptr);
    EXPECT_NE(now.call_begin, nullptr);
    EXPECT_NE(exec_get_handler(OP_CCALL), nullptr);
    EXPECT_NE(exec_get_handler(OP_ARRAY), nullptr);
}

}  // namespace
