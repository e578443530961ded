// Taqen library services through the C-call bridge: time texts, keyword
// replacement, the trace switches, the object set and job monitors.
#include "tqc/bindings/libsvc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bind_call.h"
#include "emi/emi.h"
#include "testkit.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/value/bnry.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"

namespace {

using namespace bindtest;

class LibsvcTest : public ::testing::Test {
protected:
    void SetUp() override {
        emi_clear(0);
        mtx = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override { mtx_close(mtx); }
    DVAL value(std::string_view text) {
        DVAL d{};
        EXPECT_NE(dutl_asc2dval(mtx, text, &d), nullptr) << text;
        return d;
    }
    DVAL str(std::string_view s) {
        DVAL d{};
        EXPECT_TRUE(dstr_new_value(mtx, &d, s));
        return d;
    }
    MTXID mtx = MTXID_BAD;
};

TEST_F(LibsvcTest, TimeTexts) {
    testkit::ScopedEnv fmt("KIV_DATETIME_FMT", "%Y/%m");
    const struct {
        int time;
        const char* format;
        const char* want;
    } cases[] = {
        {86400, "i", "86400"},  {255, "x", "000000ff"},
        {-1, "x", "ffffffff"},  {3600, "GMT:%Y-%m-%d %H", "1970-01-01 01"},
        {0, "GMT:", "1970/01"},  // the environment's format
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("tqclib:Tqclib_time2string", {I(c.time), S(c.format)}).text(), c.want)
            << c.format;
    }
    EXPECT_EQ(call("tqclib:Tqclib_string2time", {S("1970-01-02T00:00:00Z")}).i(), 86400);
}

TEST_F(LibsvcTest, KeywordsAreReplacedFromAStringTable) {
    DVAL kt = value("L"), vt = value("L"), table{};
    ASSERT_TRUE(tabl_make(mtx, &table, &kt, &vt));
    DVAL key = str("user"), bob = str("bob");
    DVAL* slot = tabl_lookup(&table, &key, true);
    ASSERT_NE(slot, nullptr);
    dval_copy_cell(&bob, slot);
    const std::pair<const char*, const char*> cases[] = {
        {"%%", "%"},        {"end%", "end"},      {"% x", " x"},   {"hi %user!", "hi bob!"},
        {"%{user}", "bob"}, {"%{user}x", "bobx"}, {"a%{}b", "ab"}, {"100%%%user", "100%bob"},
        {"%{ x}", " x"},    {"%{-}}", "-}"},
    };
    for (auto [text, want] : cases) {
        EXPECT_EQ(call("tqclib:Tqclib_keyword_replace", {S(text), V(&table)}).text(), want) << text;
    }
    emi_clear(0);
    Called missing = call("tqclib:Tqclib_keyword_replace", {S("[%nobody]"), V(&table)});
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.text(), "[]");
    EXPECT_EQ(emi_top(0), MSG_TABLE_NO_ELEMENT);
    DVAL number = value("a3"), ik = value("A"), by_number{};
    ASSERT_TRUE(tabl_make(mtx, &by_number, &ik, &vt));
    for (DVAL* wrong : {&number, &by_number}) {
        emi_clear(0);
        EXPECT_FALSE(call("tqclib:Tqclib_keyword_replace", {S("%user"), V(wrong)}).ok);
        EXPECT_EQ(emi_top(0), MSG_CCALL_BADARG);
    }
    DVAL dflt = str("?");
    ASSERT_TRUE(tabl_set_default(&table, &dflt));
    EXPECT_EQ(call("tqclib:Tqclib_keyword_replace", {S("[%nobody]"), V(&table)}).text(), "[?]");
}

TEST_F(LibsvcTest, TraceSwitchesAndAbort) {
    call("tqclib:Tqclib_start_trace", {});
    EXPECT_EQ(call("tqclib:Tqclib_trace_is_set", {}).i(), 1);
    call("tqclib:Tqclib_stop_trace", {});
    EXPECT_EQ(call("tqclib:Tqclib_trace_is_set", {}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_start_ftrace", {S("no_such_module")}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_ftrace_is_set", {S("no_such_module")}).i(), 0);
    int length = call("tqclib:Tqclib_get_trace_length", {}).i();
    call("tqclib:Tqclib_set_trace_length", {I(7)});
    EXPECT_EQ(call("tqclib:Tqclib_get_trace_length", {}).i(), 7);
    call("tqclib:Tqclib_set_trace_length", {I(length)});
    EXPECT_EQ(call("tqclib:Tqclib_dump_is_set", {}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_mtx_dump", {I(0), S("")}).i(), 1);

    call("tqclib:Tqclib_trace_abort", {});
    EXPECT_TRUE(ccall_abort_requested);
    ccall_abort_requested = false;
}

TEST_F(LibsvcTest, ObjectSetQueries) {
    if (!exec_objset_or_null()) exec_set_objset(omgr_create(MTXID_BAD));
    EXPECT_EQ(call("tqclib:Tqclib_have_module", {S("no_such_module")}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_have_function", {S("no_such_module"), S("f")}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_have_library", {S("/no/such.lib")}).i(), 0);
    testkit::CaptureFd err(2);
    EXPECT_EQ(call("tqclib:Tqclib_add_slib", {S("no/such.lib")}).i(), 0);
    err.finish();
    Called mods = call("tqclib:Tqclib_get_modules", {});
    EXPECT_TRUE(mods.ok);
    EXPECT_EQ(mods.rec.kind, CK_STRV);
}

TEST_F(LibsvcTest, MadeUpJobMonitorsAreRefused) {
    DVAL number = value("A");
    DVAL forged{};
    ASSERT_TRUE(bnry_new_value(mtx, &forged, std::string("\x39\x30\0\0data", 8)));
    dval_set_generic(&forged, true);
    DVAL empty{};
    ASSERT_TRUE(bnry_new_value(mtx, &empty, ""));
    dval_set_generic(&empty, true);
    DVAL result = dval_scalar(BT_INTEGER, 1);
    for (DVAL* monitor : {&number, &forged, &empty}) {
        emi_clear(0);
        EXPECT_FALSE(call("tqclib:Tqclib_C_job_monitor", {I(1), V(&result), V(monitor)}).ok);
        EXPECT_EQ(emi_top(0), MSG_CCALL_BADARG);
    }
}

TEST(LibsvcHost, HostIdIsHex) {
    std::string id = call("tqclib:Tqclib_host_id", {}).text();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

}  // namespace
