// The rfc C-call keys that keep state of their own: handler texts, the
// dump level, the idle timeout and the privilege around a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind_call.h"
#include "crfc/rfc.h"
#include "emi/emi.h"
#include "testkit.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/bind_rfc.h"

namespace {

// The bindings' argument builders, under this file's names.
CcallArg (*const int_arg)(std::int32_t) = bindtest::I;
CcallArg (*const text_arg)(const std::string&) = bindtest::S;

// Runs a key; its result record.
CCALLREC run_rec(const char* key, std::vector<CcallArg> args);

// Runs a key; the integer result.
std::int32_t run(const char* key, std::vector<CcallArg> args) {
    return run_rec(key, std::move(args)).value.i;
}

CCALLREC run_rec(const char* key, std::vector<CcallArg> args) {
    static bool registered = [] {
        bindings_register_rfc();
        return true;
    }();
    (void)registered;
    CCALLREC rec;
    rec.name = key;
    CcallFn fn = ccall_find(key);
    EXPECT_NE(fn, nullptr) << key;
    if (fn == nullptr) return rec;
    EXPECT_TRUE(fn(rec, args)) << key;
    return rec;
}

TEST(BindRfc, MalformedHandlerTextsDoNothing) {
    for (const std::string& handler :
         std::vector<std::string>{"nocolon", ":fn", "mod:", std::string(132, 'm') + ":f"}) {
        EXPECT_EQ(run("rfc:Trfc_listen", {int_arg(0), text_arg(handler)}), 0) << handler;
        EXPECT_EQ(run("rfc:Trfc_rfc_connect", {text_arg("127.0.0.1:1"), text_arg(handler)}), 0)
            << handler;
    }
}

TEST(BindRfc, DumpLevelAndIdleTimeout) {
    run("rfc:Trfc_set_Rfc_dump", {int_arg(0)});
    EXPECT_EQ(run("rfc:Trfc_set_Rfc_dump", {int_arg(3)}), 0);
    EXPECT_EQ(run("rfc:Trfc_set_Rfc_dump", {int_arg(2)}), 3);  // the level before, not 1
    EXPECT_EQ(run("rfc:Trfc_set_Rfc_dump", {int_arg(0)}), 2);
    EXPECT_EQ(run("rfc:Trfc_set_Rfc_dump", {int_arg(0)}), 0);

    run("rfc:Trfc_set_timeout", {int_arg(120)});
    EXPECT_EQ(run("rfc:Trfc_get_timeout", {}), 120);
    run("rfc:Trfc_unset_timestamp", {});
    EXPECT_EQ(run("rfc:Trfc_get_timeout", {}), 0);
}

TEST(BindRfc, CallWithPrivilegeRestoresTheActiveOne) {
    Rfc_set_active_privilege(3);
    DVAL not_an_array = dval_scalar(BT_INTEGER, 1);
    CcallArg cell;
    cell.kind = CK_DVAL;
    cell.dval = &not_an_array;
    std::string self = "self", mod = "m", fn = "f";
    run("rfc:Trfc_call_by_name2_with_priv",
        {text_arg(self), text_arg(mod), text_arg(fn), cell, int_arg(0), int_arg(9)});
    EXPECT_EQ(Rfc_get_active_privilege(), 3);
    emi_clear(0);
}

// The base services that call the router travel with the rfc module.
TEST(BindRfc, PasswordStoreAndServicePortsByKey) {
    std::string letters = "HAFCLAHE";
    std::int32_t index = run("Net:Net_Ccall_AddEncodedPassword", {text_arg(letters)});
    ASSERT_GE(index, 0);
    EXPECT_EQ(run_rec("Net:Net_Ccall_GetEncodedPassword", {int_arg(index)}).value.bytes, letters);
    EXPECT_EQ(run_rec("Net:Net_Ccall_GetEncodedPassword", {int_arg(-1)}).value.bytes, "");
    std::string exec = "exec", tcp = "tcp";
    EXPECT_EQ(run("Net:Net_Ccall_GetPort", {text_arg(exec), text_arg(tcp)}), 512);
}

TEST(BindRfc, AdministratorNameWithoutARouterIsTheDefault) {
    testkit::ScopedEnv home("KIV_HOME", nullptr);
    testkit::CaptureFd out(1);
    EXPECT_EQ(run_rec("prod:prod_Ccall_GetAdminUserName", {}).value.bytes, "kiv_root");
    EXPECT_EQ(run_rec("dbutils:getServer", {text_arg("/srv/db1")}).value.bytes, "");
    EXPECT_EQ(run("res:res_Ccall_CheckEss", {text_arg("build01")}), 0);
}

}  // namespace
