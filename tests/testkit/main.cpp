// The main function of every test program: each process works in a private
// home of its own, so tests run in parallel and touch nothing of the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testkit.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testkit::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("TMPDIR", home.path().c_str(), 1);
    unsetenv("KIV_DEBUG");
    unsetenv("FILELINE");
    return RUN_ALL_TESTS();
}
