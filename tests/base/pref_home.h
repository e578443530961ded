// The product preferences in a private home for a private user: what the
// tests of the preference store and of its Taqen bindings start from.
#pragma once

#include <gtest/gtest.h>

#include "base/pref.h"
#include "base/product.h"
#include "testkit.h"

namespace preftest {

class PrefHomeTest : public ::testing::Test {
protected:
    testkit::Home home{"etc"};
    testkit::TempDir user;
    testkit::ScopedEnv user_home{"HOME", user.path().c_str()};
    testkit::ScopedEnv pref_file{"KIV_PREF_FILE", nullptr};

    // No product setting kept from before, and the default file names.
    void SetUp() override {
        prod_ResetCache();
        ASSERT_TRUE(pref_SetFileName(nullptr));
    }
    void TearDown() override { prod_ResetCache(); }
};

}  // namespace preftest
