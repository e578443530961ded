// A private home with the database server "tsrv": what the fixtures of the
// runtime, the database layer and the database tools start from.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "emi/emi.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "testkit.h"

namespace kst_test {

// The runtime's last status: code, ISAM code and message.
inline std::string status_text() {
    const auto& s = sqlrt_status();
    return std::to_string(s.sqlcode) + "/" + std::to_string(s.isam()) + " " + s.message;
}

// A private home whose database server "tsrv" each test starts afresh: the
// base of the runtime's, the database layer's and the database tools'
// fixtures.
class ServerHomeTest : public ::testing::Test {
protected:
    testkit::TempDir home;
    testkit::ScopedEnv env_home{"KIV_HOME", home.path().c_str()};
    testkit::ScopedEnv env_server{"KESTRIONSERVER", "tsrv"};

    // A fresh runtime, no messages, and the server initialised in the home;
    // a fatal test failure when it cannot be.
    static void start_server() {
        sqlrt_reset();
        emi_clear(0);
        std::string err;
        ASSERT_TRUE(kst::server_initialise("tsrv", "", 0, &err)) << err;
    }
};

}  // namespace kst_test
