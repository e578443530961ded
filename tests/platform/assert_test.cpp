/*
 * Runs each failing check in a child process and matches the file and line it prints before dying.
 */
#include <gtest/gtest.h>

#include "platform/assert.h"

TEST(Assert, FailurePrintsPositionAndAborts) {
    EXPECT_DEATH(KIV_ASSERT(1 == 2), "Assertion failed: file .*assert_test.cpp, line [0-9]+");
    int* nil = nullptr;
    EXPECT_DEATH(KIV_NOT_NIL(nil), "Illegal nil pointer: file .*assert_test.cpp, line [0-9]+");
    KIV_ASSERT(1 == 1);
}
