// A product home for the tests of the Java helpers: private, with the
// build's Java runtime link and helper archive, so that the helpers run for
// real. Without a JDK in the build the tests that need one are skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testkit.h"

namespace javatest {

// The build's home: the scripted router lives in <build>/tests.
inline std::string build_home() {
    std::string router = KIV_SVC_ROUTER;
    std::string tests = router.substr(0, router.rfind('/'));
    return tests.substr(0, tests.rfind('/')) + "/home";
}

inline bool have_helpers() {
    std::string home = build_home();
    return ::access((home + "/jre/bin/java").c_str(), X_OK) == 0 &&
           ::access((home + "/lib/kivjava.jar").c_str(), R_OK) == 0;
}

// KIV_HOME for the scope: a private home whose jre and helper archive are
// the build's (or, with a fake runtime, a script of the test's own).
class Home {
public:
    explicit Home(const std::string& fake_java = "") : env_("KIV_HOME", dir_.path().c_str()) {
        for (const char* sub : {"etc", "lib", "var", "jre", "jre/bin"})
            ::mkdir(dir_.sub(sub).c_str(), 0700);
        // The runtime launcher is copied, never linked: nothing a test does to
        // its home may reach the build's home or the JDK.
        std::string java =
            fake_java.empty() ? testkit::read_file(build_home() + "/jre/bin/java") : fake_java;
        testkit::write_file(dir_.sub("jre/bin/java"), java);
        ::chmod(dir_.sub("jre/bin/java").c_str(), 0700);
        if (fake_java.empty()) {
            EXPECT_EQ(::symlink((build_home() + "/lib/kivjava.jar").c_str(),
                                dir_.sub("lib/kivjava.jar").c_str()),
                      0);
        }
    }
    std::string sub(const std::string& name) const { return dir_.sub(name); }

private:
    testkit::TempDir dir_;
    testkit::ScopedEnv env_;
};

}  // namespace javatest

#define REQUIRE_JDK()                                                                      \
    do {                                                                                   \
        if (!javatest::have_helpers())                                                     \
            GTEST_SKIP() << "the Java helpers were not built (no JDK found at configure)"; \
    } while (0)
