// What the utility library's tests share: a private home with the server
// "tsrv" and its connectivity key, the repository database proj1 (closed),
// and the library's process state reset around each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "../dbi/dbi_fixture.h"
#include "../kestrion/kst_fixture.h"
#include "base/security.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "emi/emi.h"
#include "testkit.h"

namespace dbu_test {

using dbi_test::status_text;

class DbuTest : public kst_test::ServerHomeTest {
protected:
    void SetUp() override {
        kstdbut_reset();
        start_server();
        if (HasFatalFailure()) return;
        mkdir((home.path() + "/kestrion").c_str(), 0700);
        const std::string key = "SOFTWARE\\KESTRION\\KDHOSTS\\tsrv";
        ASSERT_TRUE(Registry_Create("", HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr));
        ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, "HOST", REG_SZ, "localhost"));
        dbi_test::create_repository("proj1");
        ASSERT_TRUE(sqlrt_close_database());
    }
    void TearDown() override {
        if (dbu_is_open()) dbu_close();
        dbu_set_verbose(false);
        dbu_set_connect_hook(nullptr);
        sqlrt_clear_injections();
        sqlrt_reset();
        kstdbut_reset();
        emi_clear(0);
    }

    // Opens proj1 through the library, shared.
    void open() { ASSERT_TRUE(dbu_open_db("proj1", DBU_SHARED)) << status_text(); }

    static std::int64_t count(const std::string& sql) {
        std::int64_t n = -1;
        EXPECT_TRUE(sqlrt_select_into(sql, {}, {SqlOut(n)})) << sql << ": " << status_text();
        return n;
    }
};

}  // namespace dbu_test
