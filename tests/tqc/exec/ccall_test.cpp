// The C-call bridge: bindings made from C++ signatures, the CCALL handler's
// argument and result conversions, its failures, and masked secrets in the
// trace.
#include "tqc/exec/ccall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "svc_fixture.h"
#include "testkit.h"
#include "tqc/exec/trace.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

using svc::SEG;
using svc::STK;
using xtest::ModBuilder;

std::string concat(std::string_view a, std::int32_t b) {
    return std::string(a) + std::to_string(b);
}
std::int32_t sum(std::span<const std::int32_t> v) {
    std::int32_t s = 0;
    for (auto x : v) s += x;
    return s;
}
std::vector<std::string> words(std::span<const char* const> v) {
    std::vector<std::string> out(v.begin(), v.end());
    std::reverse(out.begin(), out.end());
    return out;
}
void nothing() {}
const char* null_text() {
    return nullptr;
}
int g_abort_calls = 0;
std::int32_t ask_abort() {
    ++g_abort_calls;
    ccall_abort_requested = true;
    return 1;
}
std::int32_t save_user(std::string_view, std::string_view) {
    return 1;
}
std::int32_t ten(std::int32_t a, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t j) {
    return a + j;
}
std::int32_t with_record(CCALLREC& rec, std::int32_t v) {
    return rec.context != MTXID_BAD ? v * 2 : -1;
}

const CcallEntry kTestTable[] = {
    {"t:concat", ccall_bind<&concat>()},
    {"t:sum", ccall_bind<&sum>()},
    {"t:words", ccall_bind<&words>()},
    {"t:nothing", ccall_bind<&nothing>()},
    {"t:null_text", ccall_bind<&null_text>()},
    {"t:ask_abort", ccall_bind<&ask_abort>()},
    {"t:ten", ccall_bind<&ten>()},
    {"t:with_record", ccall_bind<&with_record>()},
    {"prod:prod_Ccall_SaveTolvaneUserInfo", ccall_bind<&save_user>()},
};

class CcallTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool once = [] {
            interp_init();
            ccall_add_table(kTestTable);
            return true;
        }();
        (void)once;
        mtx_ = MTX_OPEN();
    }
    void TearDown() override {
        mtx_close(mtx_);
        emi_clear(0);
    }

    // A module "m<n>" whose function f takes n arguments, pushes copies of
    // them, calls the key with the C-call mode and returns the top of the
    // stack (nothing for a void mode or PCCALL).
    int module(const char* key, int mode, int n, int opcode = OP_CCALL) {
        ModBuilder b("m" + std::to_string(++serial_));
        std::string k(key);
        auto colon = k.find(':');
        OSEGINX link = b.link_func(k.substr(0, colon).c_str(), k.substr(colon + 1).c_str());
        b.func("f");
        for (int i = 1; i <= n; ++i) b.emit(OP_PUSH, 0, svc::FRM, 0, i - n - 1, 1);
        b.emit(opcode, n, SEG, mode, link);
        b.emit(OP_FRET, 0, mode == BT_VOID || opcode == OP_PCCALL ? 0 : STK, 0, 0);
        return svc::load(b, svc::Patch().cfunc(link));
    }

    bool run(int modid, DVAL* result, std::initializer_list<DVAL> args = {}) {
        return xtest::call(modid, "f", args, result, mtx_);
    }

    MTXID mtx_ = MTXID_BAD;
    static inline int serial_ = 0;
};

TEST(CcallBind, CountAndKindAreCheckedAndNeverConverted) {
    CcallFn fn = ccall_bind<&concat>();
    CcallArg s;
    s.kind = CK_TEXT;
    s.text = "ab";
    s.count = 2;
    CcallArg i;
    i.kind = CK_INT;
    i.i = 5;
    CcallArg f;
    f.kind = CK_FLOAT;
    f.f = 5;
    struct Case {
        std::vector<CcallArg> args;
        bool ok;
        int msg;
    } cases[] = {
        {{s, i}, true, 0},
        {{s}, false, MSG_CCALL_ARGCOUNT},
        {{s, i, i}, false, MSG_CCALL_ARGCOUNT},
        {{i, i}, false, MSG_CCALL_ARGTYPE},
        {{s, f}, false, MSG_CCALL_ARGTYPE},  // a float is not an int
    };
    for (const Case& c : cases) {
        CCALLREC rec;
        rec.name = "concat";
        EXPECT_EQ(fn(rec, c.args), c.ok);
        if (c.ok) {
            EXPECT_EQ(rec.kind, CK_TEXT);
            EXPECT_EQ(rec.value.bytes, "ab5");
        } else {
            EXPECT_EQ(emi_top(0), c.msg);
            EXPECT_NE(emi_gettop(0).find("concat"), std::string::npos);
            emi_clear(0);
        }
    }
}

TEST_F(CcallTest, ConvertsArgumentsAndResult) {
    DVAL r{};
    ModBuilder b("conv");
    OSEGINX link = b.link_func("t", "concat");
    OSEGINX s = b.str_const("abc");
    OSEGINX seven = b.int_const(7);
    b.func("f");
    b.emit(OP_PUSH, 0, SEG, 0, s, 1);
    b.emit(OP_PUSH, 0, SEG, 0, seven);
    b.emit(OP_CCALL, 2, SEG, BT_STRING, link);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int id = svc::load(b, svc::Patch().cfunc(link));
    ASSERT_TRUE(run(id, &r)) << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&r), "abc7");
    // The link is resolved now; the second call goes straight to it.
    ASSERT_TRUE(run(id, &r));
    EXPECT_STREQ(dstr_getstr(&r), "abc7");
}

TEST_F(CcallTest, ArraysPassWithTheirCountAndComeBackAsArrays) {
    DVAL ints{};
    std::int32_t vals[] = {1, 2, 3, 4};
    ASSERT_TRUE(dutl_cary2dval(mtx_, vals, BT_INTEGER, &ints));
    int id = module("t:sum", BT_INTEGER, 1);
    DVAL r{};
    ASSERT_TRUE(run(id, &r, {ints})) << emi_gettop(0);
    EXPECT_EQ(dval_get_ival(&r), 10);

    DVAL strs{};
    std::string_view texts[] = {"a", "b"};
    ASSERT_TRUE(dutl_strv2dval(mtx_, texts, &strs));
    id = module("t:words", BT_ARRAY, 1);
    ASSERT_TRUE(run(id, &r, {strs})) << emi_gettop(0);
    EXPECT_EQ(dutl_dval2strv(&r), (std::vector<std::string>{"b", "a"}));
}

TEST_F(CcallTest, ResultKindMustFitTheMode) {
    DVAL r{};
    // A void binding under a string mode has no result.
    EXPECT_FALSE(run(module("t:nothing", BT_STRING, 0), &r));
    EXPECT_EQ(xtest::messages().back(), MSG_CCALL_NORESULT);
    // Under the void mode it is fine and pushes nothing.
    EXPECT_TRUE(run(module("t:nothing", BT_VOID, 0), &r)) << emi_gettop(0);
    // A string result under an integer mode.
    DVAL seven = xtest::integer(7);
    EXPECT_FALSE(run(module("t:concat", BT_INTEGER, 2), &r, {xtest::str(mtx_, "x"), seven}));
    EXPECT_EQ(xtest::messages().back(), MSG_CCALL_BADRESULT);
    // A null text reads as the empty string.
    ASSERT_TRUE(run(module("t:null_text", BT_STRING, 0), &r));
    EXPECT_STREQ(dstr_getstr(&r), "");
}

TEST_F(CcallTest, ProcedureFormPopsArgumentsAndPushesNothing) {
    ModBuilder b("proc");
    OSEGINX link = b.link_func("t", "concat");
    OSEGINX s = b.str_const("abc");
    OSEGINX seven = b.int_const(7);
    OSEGINX marker = b.int_const(42);
    b.func("f");
    b.emit(OP_PUSH, 0, SEG, 0, marker, 1);
    b.emit(OP_PUSH, 0, SEG, 0, s);
    b.emit(OP_PUSH, 0, SEG, 0, seven);
    b.emit(OP_PCCALL, 2, SEG, BT_STRING, link);
    b.emit(OP_FRET, 0, STK, 0, 0);  // the marker is on top again
    int id = svc::load(b, svc::Patch().cfunc(link));
    DVAL r{};
    ASSERT_TRUE(run(id, &r)) << emi_gettop(0);
    EXPECT_EQ(dval_get_ival(&r), 42);
}

TEST_F(CcallTest, RefusalsFailTheInstruction) {
    DVAL r{};
    DVAL one = xtest::integer(1);
    struct Case {
        const char* key;
        int count;
        std::vector<DVAL> args;
        int msg;
    } cases[] = {
        {"t:nope", 0, {}, MSG_CCALL_UNKNOWN},
        {"t:ten", 11, std::vector<DVAL>(11, one), MSG_CCALL_TOOMANY},
        {"t:sum", 1, {svc::type_cell(BT_INTEGER)}, MSG_CCALL_UNINIT},
        {"t:ask_abort", 0, {}, MSG_CCALL_ABORT},
    };
    for (const Case& c : cases) {
        ModBuilder b("refuse" + std::to_string(++serial_));
        std::string k(c.key);
        OSEGINX link = b.link_func("t", k.substr(2).c_str());
        std::vector<OSEGINX> cells;
        for (const DVAL& a : c.args) cells.push_back(b.dval(a));
        b.func("f");
        // An uninitialised argument goes as a pointer to the module cell:
        // a copy of it could not be made.
        for (OSEGINX cell : cells)
            b.emit(c.msg == MSG_CCALL_UNINIT ? OP_APUSH : OP_PUSH, 0, SEG, 0, cell, 1);
        b.emit(OP_CCALL, c.count, SEG, BT_INTEGER, link);
        b.emit(OP_FRET, 0, STK, 0, 0);
        int id = svc::load(b, svc::Patch().cfunc(link));
        EXPECT_FALSE(run(id, &r)) << c.key;
        std::vector<int> msgs = xtest::messages();
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.msg), msgs.end()) << c.key;
    }
    EXPECT_FALSE(ccall_abort_requested);
    EXPECT_EQ(g_abort_calls, 1);
}

TEST_F(CcallTest, TenArgumentsAndTheRecordPassThrough) {
    DVAL r{};
    DVAL one = xtest::integer(1);
    ASSERT_TRUE(run(module("t:ten", BT_INTEGER, 10), &r,
                    {one, one, one, one, one, one, one, one, one, xtest::integer(9)}))
        << emi_gettop(0);
    EXPECT_EQ(dval_get_ival(&r), 10);
    ASSERT_TRUE(run(module("t:with_record", BT_INTEGER, 1), &r, {xtest::integer(21)}));
    EXPECT_EQ(dval_get_ival(&r), 42);
}

// C calls in a loop's body, where the fast loop makes them between its own
// instructions: the same result and messages as instruction by instruction,
// also when a call fails (its abort lines included); a handler a program
// installs in place of the C calls' is obeyed.
TEST_F(CcallTest, CallsInTheFastLoopMatchTheHandlers) {
    // f(n): s = 0; while (n > 0) { s = s + key(n); n--; } return s
    auto loop_module = [this](const char* function) {
        ModBuilder b("loop" + std::to_string(++serial_));
        OSEGINX link = b.link_func("t", function);
        b.func("f");
        b.emit(OP_PUSH, 0, xtest::IMM, BT_INTEGER, 0);  // s, frame cell 0
        const int head = b.here();
        b.emit(OP_PUSH, 0, svc::FRM, 0, -1);
        b.emit(OP_GTR, 0, xtest::IMM, BT_INTEGER, 0);
        const int leave = b.emit(OP_JUMP, 2, xtest::REL, 0, 0);
        b.emit(OP_PUSH, 0, svc::FRM, 0, 0);
        b.emit(OP_PUSH, 0, svc::FRM, 0, -1);
        b.emit(OP_CCALL, 1, SEG, BT_INTEGER, link);
        b.emit(OP_ADD, 0, STK, 0, 0);
        b.emit(OP_PASSIGN, 0, svc::FRM, 0, 0);
        b.emit(OP_PDEC, 1, svc::FRM, 0, -1);
        const int back = b.emit(OP_JUMP, 0, xtest::REL, 0, 0);
        b.patch(back, head);
        b.patch(leave, b.here());
        b.emit(OP_PUSH, 0, svc::FRM, 0, 0);
        b.emit(OP_FRET, 0, STK, 0, 0);
        return svc::load(b, svc::Patch().cfunc(link));
    };
    auto outcome = [this](int id, bool stepping) {
        exec_set_stepping(stepping);
        DVAL r{};
        const bool ok = run(id, &r, {xtest::integer(3)});
        exec_set_stepping(false);
        std::string o = ok ? std::to_string(dval_get_ival(&r)) : "failed";
        for (int m : xtest::messages()) o += " " + std::to_string(m);
        emi_clear(0);
        return o;
    };
    const int doubles = loop_module("with_record");  // 2n each time
    EXPECT_EQ(outcome(doubles, false), "12");
    EXPECT_EQ(outcome(doubles, true), "12");
    // ask_abort takes no argument: the binding refuses the call.
    const int refusing = loop_module("ask_abort");
    const std::string failed = outcome(refusing, false);
    EXPECT_EQ(failed.rfind("failed", 0), 0u) << failed;
    EXPECT_NE(failed.find(std::to_string(MSG_CCALL_ARGCOUNT)), std::string::npos) << failed;
    EXPECT_EQ(failed, outcome(refusing, true));
    const ExecHandler own = exec_get_handler(OP_CCALL);
    exec_set_handler(
        OP_CCALL, +[](XCON* x) -> int { return exec_bad_code(x); });
    const std::string refused = outcome(doubles, false);
    exec_set_handler(OP_CCALL, own);
    EXPECT_EQ(refused.rfind("failed", 0), 0u) << "the installed handler refuses every C call";
}

TEST_F(CcallTest, SecretArgumentsAreMaskedInTheTrace) {
    ModBuilder b("secret");
    OSEGINX link = b.link_func("prod", "prod_Ccall_SaveTolvaneUserInfo");
    OSEGINX user = b.str_const("alice");
    OSEGINX password = b.str_const("s3cret-pw");
    b.func("f");
    b.emit(OP_PUSH, 0, SEG, 0, user, 1);
    b.emit(OP_PUSH, 0, SEG, 0, password);
    b.emit(OP_CCALL, 2, SEG, BT_INTEGER, link);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int id = svc::load(b, svc::Patch().cfunc(link));
    exec_start_trace();
    testkit::CaptureFd out(1);
    DVAL r{};
    bool ok = run(id, &r);
    std::fflush(stdout);
    std::string text = out.finish();
    exec_stop_trace();
    ASSERT_TRUE(ok) << emi_gettop(0);
    EXPECT_NE(text.find("calling C:prod_Ccall_SaveTolvaneUserInfo(string(alice), string(*****))"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("return from C:prod_Ccall_SaveTolvaneUserInfo(): int(1)"),
              std::string::npos)
        << text;
}

TEST(CcallSecrets, KeysCarryingPasswordsAreListed) {
    EXPECT_EQ(ccall_secret_args("rfc:Trfc_rfc_connect_esd_engine"), 1u << 3);
    EXPECT_EQ(ccall_secret_args("prod:prod_Ccall_SaveTolvaneUserInfo"), 1u << 1);
    EXPECT_NE(ccall_secret_args("tqclib:Tqclib_create_signed_message"), 0u);
    EXPECT_NE(ccall_secret_args("tqclib:Tqclib_read_signed_message"), 0u);
    EXPECT_EQ(ccall_secret_args("engine:Engine_attach"), 1u << 0);
    EXPECT_EQ(ccall_secret_args("Path:Path_Ccall_AddName"), 0u);
}

}  // namespace
