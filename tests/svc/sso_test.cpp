/*
 * Tests the path prefix fix, the sign-on check and its failure paths, first against shell scripts
 * that stand in for the checker and then against the real Java one. The script tests each set up a
 * private home and look only at the result of sso_check. The Java test takes a token from the
 * issuer and passes it both to sso_check and straight to the checker, where port and window can be
 * varied. Homes and environment overrides last for their scope, so their nesting decides which
 * settings a check sees.
 */
#include "svc/sso.h"

#include <gtest/gtest.h>

#include <string>

#include "java_fixture.h"
#include "platform/fs.h"
#include "svc/crypter.h"
#include "testkit.h"

TEST(Automount, PrefixIsRemovedKeepingItsLastSlash) {
    struct Case {
        const char* value;
        const char* path;
        const char* fixed;
    };
    // The prefix matches whole path components and case counts: /tmp_mntx/y and /TMP_MNT/home stay
    // as they are, and so does /tmp_mnt itself, which lacks the slash that ends the prefix.
    const Case cases[] = {
        {"/tmp_mnt", "/tmp_mnt/home/x", "/home/x"},
        {"/tmp_mnt/", "/tmp_mnt/home/x", "/home/x"},
        {"/tmp_mnt", "/tmp_mntx/y", "/tmp_mntx/y"},
        {"/tmp_mnt", "/TMP_MNT/home", "/TMP_MNT/home"},
        {"/tmp_mnt", "/tmp_mnt", "/tmp_mnt"},
        {nullptr, "/tmp_mnt/home/x", "/tmp_mnt/home/x"},
        {"", "/a/b", "/a/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(automnt_fix(c.path, automnt_prefix(c.value)), c.fixed)
            << (c.value ? c.value : "(unset)") << " " << c.path;
    }
    EXPECT_EQ(automnt_prefix("/a"), "/a/");
    EXPECT_EQ(automnt_prefix(std::string(600, 'a').c_str()), "");
}

TEST(SingleSignOn, SwitchSkipsTheStepAndFails) {
    javatest::Home home("#!/bin/sh\ncat >/dev/null\nexit 0\n");
    testkit::ScopedEnv off("KIV_NO_SSO", "");
    EXPECT_FALSE(sso_check("anything"));
    // The same checker passes once the switch is gone.
    testkit::ScopedEnv on("KIV_NO_SSO", nullptr);
    EXPECT_TRUE(sso_check("anything"));
}

TEST(SingleSignOn, CheckerThatNeverEndsIsTerminated) {
    // exec puts sleep in the shell's own process, so ending that process leaves no sleeping child
    // behind.
    javatest::Home home("#!/bin/sh\nexec sleep 60\n");
    sso_set_limits({std::chrono::milliseconds(100), std::chrono::milliseconds(5000)});
    EXPECT_FALSE(sso_check("token"));
    // The limits outlive the test body, so they are put back for later tests; the EXPECT above
    // does not return early and cannot skip this.
    sso_set_limits({});
}

TEST(SingleSignOn, MissingCheckerFails) {
    testkit::TempDir dir;
    testkit::ScopedEnv env("KIV_HOME", dir.path().c_str());
    testkit::CaptureFd err(2);
    EXPECT_FALSE(sso_check("token"));
    EXPECT_NE(err.finish().find("Create javaw process failed"), std::string::npos);
}

TEST(SingleSignOn, RouterPortComesFromTheAddress) {
    testkit::TempDir dir;
    testkit::ScopedEnv env("KIV_HOME", dir.path().c_str());
    EXPECT_EQ(sso_router_port(), "0");
}

// ---- the real checker ----------------------------------------------------------

namespace {

// A token issued by the site's own issuer for the account running the test.
std::string issue_token(const std::string& port) {
    CrypterPipe in, out;
    EXPECT_TRUE(crypter_create_pipe(in) && crypter_create_pipe(out));
    pid_t pid = crypter_launch("com.marrowind.cm.util.MacUtilities", {"-i"}, &in, &out);
    EXPECT_GT(pid, 0);
    crypter_write_msg(in.write_end.get(), port);
    in.write_end.reset();
    // Read before waiting: an issuer blocked on a full pipe would never exit.
    auto token = crypter_read_msg(out.read_end.get(), 8192);
    EXPECT_EQ(plat_wait(pid), 0);
    return token.value_or("");
}

// Runs the checker on the three messages; its exit status.
int run_checker(const std::string& port, const std::string& token, const std::string& window) {
    CrypterPipe in;
    EXPECT_TRUE(crypter_create_pipe(in));
    pid_t pid = crypter_launch("com.marrowind.cm.util.MacUtilities", {"-c"}, &in, nullptr);
    EXPECT_GT(pid, 0);
    // The messages carry no labels, so their order is what tells port, token and window apart.
    for (const std::string* m : {&port, &token, &window}) sso_write_msg(in.write_end.get(), *m);
    in.write_end.reset();
    return plat_wait(pid).value_or(-1);
}

}  // namespace

TEST(SingleSignOnJava, OnlyAFreshTokenOfThisSiteAndUserPasses) {
    REQUIRE_JDK();
    javatest::Home home;
    std::string token = issue_token("0");
    ASSERT_EQ(token.rfind("KIVTOKEN:", 0), 0u) << token;
    EXPECT_TRUE(sso_check(token));

    testkit::CaptureFd err(2);
    std::string altered = token;
    // Swapping in a fixed letter could leave the token unchanged; a final 'A' becomes 'B' and
    // anything else becomes 'A'.
    altered.back() = altered.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(sso_check(altered));
    EXPECT_FALSE(sso_check("a password of twenty-one"));
    EXPECT_NE(run_checker("4711", token, "300000"), 0) << "issued for another router";
    EXPECT_NE(run_checker("0", token, "0"), 0) << "older than the window";
    {
        testkit::ScopedEnv other("KIV_TOKEN_USER", "somebody_else");
        EXPECT_FALSE(sso_check(token));
    }
    {
        javatest::Home other_site;
        EXPECT_FALSE(sso_check(token));
    }
    err.finish();
    // The same token still passes, so the refusals above came from the changed port, window, user
    // or site and not from a token used up or expired.
    EXPECT_EQ(run_checker("0", token, "300000"), 0);
}
