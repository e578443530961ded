#include "base/env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

std::vector<std::string> walk(const char* list) {
    std::vector<std::string> out;
    for (auto e = Env_GetPathFirst(list); e; e = Env_GetPathNext()) out.push_back(*e);
    EXPECT_EQ(errno, ENOENT);
    return out;
}

}  // namespace

TEST(Env, SetReplacesAndReachesTheProcessEnvironment) {
    ASSERT_TRUE(Env_Set("KIVT_V", "one"));
    ASSERT_TRUE(Env_Set("KIVT_V", "two"));
    EXPECT_EQ(Env_Get("KIVT_V"), "two");
    EXPECT_STREQ(std::getenv("KIVT_V"), "two");  // children inherit it
    EXPECT_EQ(Env_GetEntry("KIVT_V"), "KIVT_V=two");
    EXPECT_EQ(Env_Get("kivt_v"), std::nullopt);  // names are case-sensitive

    ASSERT_TRUE(Env_SetTraditional("KIVT_T=a=b"));
    EXPECT_EQ(Env_Get("KIVT_T"), "a=b");
    ASSERT_TRUE(Env_Set("KIVT_E", ""));
    EXPECT_EQ(Env_Get("KIVT_E"), "");
}

TEST(Env, SetRejectsOverlongAndMalformedTexts) {
    // NAME=value may have 4096 characters, not one more.
    std::string name = "KIVT_L";
    std::string fits(ENV_MAX_TEXT - name.size() - 1, 'x');
    EXPECT_TRUE(Env_Set(name, fits));
    errno = 0;
    EXPECT_FALSE(Env_Set(name, fits + "x"));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Env_Get(name)->size(), fits.size());  // nothing changed

    EXPECT_FALSE(Env_SetTraditional(name + "=" + fits));  // 4096 is already too long here
    EXPECT_EQ(errno, E2BIG);
    EXPECT_FALSE(Env_SetTraditional("KIVT_NOEQUALS"));
    EXPECT_EQ(errno, E2BIG);

    for (std::string_view bad :
         {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
        errno = 0;
        EXPECT_FALSE(Env_Set(bad, "v"));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(Env_Set("KIVT_NUL", std::string_view("a\0b", 3)));
    EXPECT_EQ(std::getenv("A"), nullptr);
}

TEST(Env, GetReadsTheProcessEnvironmentAndRemembersIt) {
    testkit::ScopedEnv outside("KIVT_OUT", "first");
    EXPECT_EQ(Env_FindSet("KIVT_OUT"), std::nullopt);  // never read through here
    EXPECT_EQ(Env_Get("KIVT_OUT"), "first");
    EXPECT_EQ(Env_FindSet("KIVT_OUT"), "first");

    // A change made behind the interface is seen, not a stale copy.
    setenv("KIVT_OUT", "second", 1);
    EXPECT_EQ(Env_Get("KIVT_OUT"), "second");
    unsetenv("KIVT_OUT");
    errno = 0;
    EXPECT_EQ(Env_Get("KIVT_OUT"), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Env_FindSet("KIVT_OUT"), std::nullopt);
    EXPECT_EQ(Env_GetEntry("KIVT_OUT"), std::nullopt);

    std::string huge(ENV_MAX_TEXT + 1, 'h');
    setenv("KIVT_HUGE", huge.c_str(), 1);
    EXPECT_EQ(Env_Get("KIVT_HUGE"), std::nullopt);
    EXPECT_EQ(errno, E2BIG);
    // The longest value read from the system is still returned, although
    // NAME=value is too long to remember.
    huge.pop_back();
    setenv("KIVT_HUGE", huge.c_str(), 1);
    EXPECT_EQ(Env_Get("KIVT_HUGE"), huge);
    EXPECT_EQ(Env_FindSet("KIVT_HUGE"), std::nullopt);
}

TEST(Env, UnsetRemovesFromBothPlaces) {
    ASSERT_TRUE(Env_Set("KIVT_U", "x"));
    EXPECT_TRUE(Env_Unset("KIVT_U"));
    EXPECT_EQ(std::getenv("KIVT_U"), nullptr);
    EXPECT_EQ(Env_FindSet("KIVT_U"), std::nullopt);
    errno = 0;
    EXPECT_FALSE(Env_Unset("KIVT_U"));
    EXPECT_EQ(errno, ENOENT);

    setenv("KIVT_U2", "y", 1);  // known only to the process environment
    EXPECT_TRUE(Env_Unset("KIVT_U2"));
    EXPECT_EQ(std::getenv("KIVT_U2"), nullptr);
}

TEST(Env, WalkVisitsEveryEntryOnce) {
    ASSERT_TRUE(Env_Set("KIVT_W", "walked"));
    std::multiset<std::string> seen;
    for (auto e = Env_GetFirst(); e; e = Env_GetNext()) seen.insert(*e);
    EXPECT_EQ(errno, ENOENT);
    std::multiset<std::string> expected;
    extern char** environ;
    for (char** e = environ; *e; ++e) expected.insert(*e);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen.count("KIVT_W=walked"), 1u);
    EXPECT_EQ(Env_GetFirst(), std::string(environ[0]));  // restarts
}

TEST(Env, PathListsJoinAndSplitAtColons) {
    EXPECT_EQ(Env_PrependPath("", "d"), "d");
    EXPECT_EQ(Env_PrependPath("x:y", "d"), "d:x:y");
    EXPECT_EQ(Env_PrependPath("x", ""), "x");
    EXPECT_EQ(Env_PostpendPath("x:y", "d"), "x:y:d");
    std::string half(ENV_MAX_TEXT / 2, 'p');
    EXPECT_EQ(Env_PrependPath(half, half.substr(1))->size(), ENV_MAX_TEXT);
    EXPECT_EQ(Env_PrependPath(half, half), std::nullopt);
    EXPECT_EQ(errno, E2BIG);

    using V = std::vector<std::string>;
    EXPECT_EQ(walk("a::b"), (V{"a", "", "b"}));
    EXPECT_EQ(walk(":a"), (V{"", "a"}));
    EXPECT_EQ(walk("a:"), (V{"a"}));
    EXPECT_EQ(walk(""), V{});
    EXPECT_EQ(walk("/usr/bin\\x:C:"), (V{"/usr/bin\\x", "C"}));
    EXPECT_EQ(Env_GetPathFirst(std::string(ENV_MAX_TEXT + 1, 'a')), std::nullopt);
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, ExpandReplacesPercentThenDollarReferences) {
    ASSERT_TRUE(Env_Set("KA", "/d"));
    ASSERT_TRUE(Env_Set("KB", "$KA"));  // the second pass sees what the first put in
    Env_Unset("KU");
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%KA%/x", "/d/x"}, {"100%", "100%"},     {"%KU%", "%KU%"},  {"a%KU%b%KA%c", "a%KU%b/dc"},
        {"%%KA%", "%/d"},   {"$KA/${KU}", "/d/"}, {"a $ b", "a  b"}, {"${KA}x$KAx", "/dx"},
        {"$KA.$", "/d."},   {"%KB%", "/d"},       {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Env_Expand(c.text), c.expected) << c.text;

    errno = 0;
    EXPECT_EQ(Env_Expand("x${KA"), std::nullopt);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(Env_Set("KBIG", std::string(3000, 'b')));
    EXPECT_EQ(Env_Expand("$KBIG$KBIG"), std::nullopt);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Env_Expand("%KBIG%%KBIG%"), std::nullopt);
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, NamesTheRunningSystem) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    ASSERT_STREQ(names.sysname, "Linux");
    EXPECT_EQ(Env_GetOsSpecific(), ENV_OS_LINUX);
    EXPECT_EQ(Env_GetOs(), ENV_OSFAMILY_UNIX);
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(names.release, "%d.%d", &major, &minor), 2);
    EXPECT_EQ(Env_GetOsVersionMajor(), major);
    EXPECT_EQ(Env_GetOsVersionMinor(), minor);

    const passwd* pw = getpwuid(getuid());
    EXPECT_EQ(Env_GetLogin(), pw ? pw->pw_name : "");
}
