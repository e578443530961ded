// The database tree's ownership check without a published administrator.
#include <gtest/gtest.h>

#include "mgrs/cvm/dbfperm.h"
#include "testkit.h"

namespace {

// Points KIV_HOME at a fresh temporary directory and captures descriptor 2 before either call, so
// the one text that finish() returns holds both messages. Each operation must return false and
// also print its reason.
TEST(Dbfperm, WithoutAnAdministratorRecordBothOperationsFailAndSayWhy) {
    testkit::TempDir home;
    testkit::ScopedEnv env("KIV_HOME", home.path().c_str());
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbfperm_check_owner(home.path()));
    EXPECT_FALSE(dbfperm_set_owner(home.path()));
    std::string text = err.finish();
    EXPECT_NE(text.find("Cannot get admin user data!!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot get kiv user name!!\n"), std::string::npos) << text;
}

}  // namespace
