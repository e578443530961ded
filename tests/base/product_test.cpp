#include "base/product.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/pref.h"
#include "base/security.h"
#include "emi/console.h"
#include "messages.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "testkit.h"

namespace {

using testkit::Messages;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// A private product home named by KIV_HOME, with nothing kept from before.
class ProdTest : public ::testing::Test {
protected:
    testkit::Home home{"etc", "lib", "var"};

    void SetUp() override { prod_ResetCache(); }
    void TearDown() override { prod_ResetCache(); }

    void put(const std::string& name, const std::string& text) { write_file(home.sub(name), text); }

    // A registry value of HKEY_LOCAL_MACHINE in the home, its key made first.
    void reg(const std::string& key, const std::string& name, RegType type,
             const std::string& data) {
        ASSERT_TRUE(Registry_Create("", HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr));
        ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, name, type, data));
    }

    std::string kst_key() {
        return "SOFTWARE\\KESTRION\\Kestline\\" + prod_GetKstServerName(*host_computer_name()) +
               "\\Environment";
    }
};

TEST(ProdHome, AnExecutableInBinOrBelowItGivesTheHome) {
    struct Case {
        const char* exe;
        const char* home;
    } cases[] = {
        {"/opt/kiv/bin/kiv_ci", "/opt/kiv"},
        {"/opt/kiv/bin/util/kiv_sync_files", "/opt/kiv"},
        {"/opt/kiv/Bin/dbutil/kivdb_dump", "/opt/kiv"},
        {"/srv/homes/h1/tools/x", "/srv/homes/h1"},
        {"/kiv/bin/x", "/kiv"},
        {"/bin/x", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(prod_HomeOfExecutable(c.exe), c.home) << c.exe;
}

TEST(ProdHome, KivHomeWinsElseTheExecutableDecidesAndIsExported) {
    {
        ScopedEnv set("KIV_HOME", "C:\\not\\a\\drive");
        EXPECT_EQ(prod_GetHome(), "C:\\not\\a\\drive");
    }
    ScopedEnv unset("KIV_HOME", nullptr);
    auto exe = fs_readlink("/proc/self/exe");
    ASSERT_TRUE(exe);
    std::string home = prod_GetHome();
    EXPECT_EQ(home, prod_HomeOfExecutable(*exe));
    ASSERT_NE(std::getenv("KIV_HOME"), nullptr);
    EXPECT_EQ(std::getenv("KIV_HOME"), home);
}

TEST_F(ProdTest, DirectoriesLieBelowTheHome) {
    EXPECT_EQ(prod_GetBindir(), home.sub("bin"));
    EXPECT_EQ(prod_GetDbutilDir(), home.sub("bin/dbutil"));
    EXPECT_EQ(prod_GetUtilDir(), home.sub("bin/util"));
    EXPECT_EQ(prod_GetKstBindir(), home.sub("kestrion/bin"));
    prod_ResetCache();
    ScopedEnv empty("KIV_HOME", "");
    EXPECT_FALSE(prod_GetBindir());
    EXPECT_FALSE(prod_GetKstBindir());
}

TEST_F(ProdTest, HomeFilesLoseTrailingWhiteSpaceAndBlankOnesCountAsMissing) {
    put("etc/release", "5.1.0\r\n\r\n");
    put("etc/patches.txt", "p1\r\np2\n  \n");
    put("lib/buildnum", "   \n");
    EXPECT_EQ(prod_ReadHomeFile("etc", "release"), "5.1.0");
    EXPECT_EQ(prod_ReadHomeFile("etc", "patches.txt"), "p1\np2");
    EXPECT_FALSE(prod_ReadHomeFile("lib", "buildnum"));
    EXPECT_FALSE(prod_ReadHomeFile("etc", "missing"));
    EXPECT_EQ(prod_GetBuildnum(), "0000");
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_RELEASE), "5.1.0");
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_SCHEMA), "5.1.0");  // falls back to the release
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_PATCHES), "p1\np2");
    errno = 0;
    EXPECT_EQ(prod_GetVersion(7), "");
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ProdTest, VersionsFallBackToTheirDefaults) {
    put("etc/release", " \n\n");
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_RELEASE), "5.0.1");
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_SCHEMA), "5.0.1");
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_PATCHES), "");
    // Kept for the process: a file written later isn't read.
    put("etc/dbschema.ver", "0114\n");
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_SCHEMA), "5.0.1");
    prod_ResetCache();
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_SCHEMA), "0114");
}

TEST_F(ProdTest, PrintTextsJoinNameReleaseAndBuild) {
    put("etc/release", "5.0.1\n");
    put("lib/buildnum", "1234\n");
    pref_Set("Branding", "Product_name", "X", PREF_NOSAVE);
    EXPECT_EQ(prod_GetProductName(), "X");
    EXPECT_EQ(prod_GetReleaseInfoForPrint(), "X Release 5.0.1.1234 ");
    EXPECT_EQ(prod_GetReleaseLine(), "CM Braidwell Release 5.0.1 ");
    pref_Set("Branding", "Product_name", "", PREF_NOSAVE);
    EXPECT_EQ(prod_GetProductName(), "CM Braidwell");

    std::string joined = prod_JoinCopyrightLines();
    ASSERT_FALSE(prod_GetCopyrightLines().empty());
    EXPECT_EQ(joined.substr(0, prod_GetCopyrightLines()[0].size() + 1),
              std::string(prod_GetCopyrightLines()[0]) + "\n");
    EXPECT_EQ(joined.back(), '\n');
    EXPECT_FALSE(prod_GetCopyrightInfoForPrint());
    put("etc/copyright", "(c) us\n");
    EXPECT_EQ(prod_GetCopyrightInfoForPrint(), "(c) us");
}

TEST_F(ProdTest, TheAuthenticationModeIsReadOnceAndWrittenWhole) {
    EXPECT_EQ(prod_GetDbmsAuthent(), "external");
    ASSERT_TRUE(prod_SetDbmsAuthent(1));
    EXPECT_EQ(testkit::read_file(home.sub("etc/DBMS_AUTHENT")), "database");
    EXPECT_EQ(prod_GetDbmsAuthent(), "external");
    prod_ResetCache();
    EXPECT_EQ(prod_GetDbmsAuthent(), "database");
    ASSERT_TRUE(prod_SetDbmsAuthent(0));
    EXPECT_EQ(testkit::read_file(home.sub("etc/DBMS_AUTHENT")), "external");
    EXPECT_FALSE(prod_SetDbmsAuthent(2));

    unlink(home.sub("etc/DBMS_AUTHENT").c_str());
    rmdir(home.sub("etc").c_str());
    Messages m;
    EXPECT_FALSE(prod_SetDbmsAuthent(1));
    EXPECT_EQ(m.text(), "3:Unable to open " + home.sub("etc/DBMS_AUTHENT") + ".\n");
}

TEST_F(ProdTest, TheServerNameIsTheComputerNameInTheServersForm) {
    struct Case {
        const char* computer;
        const char* server;
    } cases[] = {
        {"9-Node.X", "a_node_x"},
        {"Build_07", "build_07"},
        {"_x", "ax"},
        {"ABCDEFGHIJKLMNOPQRSTUV", "abcdefghijklmnopqr"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prod_GetKstServerName(c.computer), c.server) << c.computer;
}

TEST_F(ProdTest, TheProductKeyHoldsTheMachineNameAndThePort) {
    put("etc/release", "1.0\n");
    EXPECT_EQ(prod_GetRegistryKey(), "SOFTWARE\\Marrowind\\CM Braidwell\\1.0");
    EXPECT_FALSE(prod_GetRegMachineName(512));
    EXPECT_EQ(prod_GetServerPort(), -1);

    reg(prod_GetRegistryKey(), "RegMachineName", REG_SZ, std::string("dbhost\0", 7));
    reg(prod_GetRegistryKey(), "ServerPort", REG_DWORD, std::string("\x90\x1f\0\0", 4));
    EXPECT_EQ(prod_GetRegMachineName(7), "dbhost");
    errno = 0;
    EXPECT_FALSE(prod_GetRegMachineName(6));  // one byte short of the terminator
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(prod_GetServerPort(), 8080);
}

TEST_F(ProdTest, TheServerEnvironmentComesFromTheServersKey) {
    ScopedEnv dir("KESTRIONDIR", nullptr), server("KESTRIONSERVER", nullptr),
        config("KDCONFIG", nullptr), hosts("KESTRIONKDHOSTS", nullptr),
        machine("REGMACHINE", nullptr);
    std::string key = kst_key();
    reg(key, "KESTRIONDIR", REG_SZ, "/opt/kst");
    reg(key, "KESTRIONSERVER", REG_SZ, "");
    reg(key, "KDCONFIG", REG_SZ, "kdconfig.srv");
    reg(key, "KESTRIONKDHOSTS", REG_SZ, "kdhosts");
    {
        Messages m;
        EXPECT_FALSE(Prod_Set_Kestrion_Env());
        EXPECT_NE(m.text().find("0:Registry_Read failed on key REGMACHINE\n"), std::string::npos);
    }
    EXPECT_STREQ(std::getenv("KESTRIONDIR"), "/opt/kst");
    EXPECT_STREQ(std::getenv("KESTRIONSERVER"), host_computer_name()->c_str());
    EXPECT_STREQ(std::getenv("KESTRIONKDHOSTS"), "kdhosts");
    EXPECT_EQ(std::getenv("REGMACHINE"), nullptr);

    reg(key, "REGMACHINE", REG_SZ, "main");
    EXPECT_TRUE(Prod_Set_Kestrion_Env());
    EXPECT_STREQ(std::getenv("REGMACHINE"), "main");
    EXPECT_EQ(prod_GetKstdir(), "/opt/kst");
}

TEST_F(ProdTest, TheServersVersionIsReadFromItsStatusProgram) {
    ScopedEnv dir("KESTRIONDIR", nullptr), server("KESTRIONSERVER", nullptr),
        config("KDCONFIG", nullptr), hosts("KESTRIONKDHOSTS", nullptr),
        machine("REGMACHINE", nullptr);
    errno = 0;
    EXPECT_EQ(prod_GetVersion(PROD_VERSION_DBSERVER), "");  // no server installed
    EXPECT_EQ(errno, ENOENT);

    std::string kst = home.sub("kst");
    ASSERT_EQ(mkdir(kst.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((kst + "/bin").c_str(), 0755), 0);
    std::string key = kst_key();
    for (const char* name : {"KESTRIONSERVER", "KDCONFIG", "KESTRIONKDHOSTS", "REGMACHINE"})
        reg(key, name, REG_SZ, "x");
    reg(key, "KESTRIONDIR", REG_SZ, kst);

    struct Case {
        const char* output;
        const char* version;
        int error;
    } cases[] = {
        {"Server Version 1.2.3 ready", "1.2.3", 0},
        {"Kestrion\\nVersion 9.40.UC2\\nup", "9.40.UC2", 0},
        {"no version here", "", ENOEXEC},
        {"Version", "", ENOEXEC},
    };
    for (const auto& c : cases) {
        prod_ResetCache();
        write_file(kst + "/bin/kdstat", std::string("#!/bin/sh\nprintf '") + c.output + "\\n'\n");
        ASSERT_EQ(chmod((kst + "/bin/kdstat").c_str(), 0755), 0);
        errno = 0;
        EXPECT_EQ(prod_GetVersion(PROD_VERSION_DBSERVER), c.version) << c.output;
        if (c.error) {
            EXPECT_EQ(errno, c.error) << c.output;
        }
        // Kept: a second call doesn't run the program again.
        unlink((kst + "/bin/kdstat").c_str());
        EXPECT_EQ(prod_GetVersion(PROD_VERSION_DBSERVER), c.version);
        if (c.error) {
            EXPECT_EQ(errno, c.error);
        }
    }
}

class ProdInitTest : public ProdTest {
protected:
    std::string bin() { return home.sub("bin"); }
    std::string kstbin() { return home.sub("kestrion/bin"); }
};

TEST_F(ProdInitTest, TheProductsDirectoriesGoInFrontOfPath) {
    struct Case {
        std::string path;
        std::string result;
    } cases[] = {
        {bin() + ":" + kstbin() + ":/usr/bin", bin() + ":" + kstbin() + ":/usr/bin"},
        {bin() + "/:" + kstbin() + "/./:/usr/bin", bin() + "/:" + kstbin() + "/./:/usr/bin"},
        {bin() + ":/usr/bin", kstbin() + ":" + bin() + ":/usr/bin"},
        {"/usr/bin:/bin", bin() + ":" + kstbin() + ":/usr/bin:/bin"},
        {"::", bin() + ":" + kstbin() + ":::"},
    };
    for (const auto& c : cases) {
        prod_ResetCache();
        ScopedEnv path("PATH", c.path.c_str());
        EXPECT_TRUE(prod_Init()) << c.path;
        EXPECT_EQ(std::getenv("PATH"), c.result) << c.path;
    }
}

TEST_F(ProdInitTest, ALongPathIsSplitLikeAnyOther) {
    std::string path = "/usr/bin";
    while (path.size() <= 8192) path += ":/opt/tools/some/long/directory/name";
    ScopedEnv env("PATH", path.c_str());
    EXPECT_TRUE(prod_Init());
    EXPECT_EQ(std::getenv("PATH"), bin() + ":" + kstbin() + ":" + path);
}

TEST_F(ProdInitTest, APathOfOneElementFailsAndTheSecondCallSucceeds) {
    struct Case {
        const char* path;
        std::string message;
    } cases[] = {
        {"/usr/bin", "3:Env_GetPathNext(/usr/bin) failed.\n"},
        {"/usr/bin:", "3:Env_GetPathNext(/usr/bin:) failed.\n"},
        {"", "3:Env_GetPathFirst() failed.\n"},
        {nullptr, "3:Env_Get(PATH) failed.\n"},
    };
    for (const auto& c : cases) {
        prod_ResetCache();
        ScopedEnv path("PATH", c.path);
        Messages m;
        EXPECT_FALSE(prod_Init());
        EXPECT_EQ(m.text(), c.message);
        EXPECT_TRUE(prod_Init());  // once per process, also after a failure
        EXPECT_EQ(m.text(), c.message);
        if (c.path) {
            EXPECT_STREQ(std::getenv("PATH"), c.path);
        }
    }
    prod_ResetCache();
    ScopedEnv empty("KIV_HOME", "");
    ScopedEnv path("PATH", "/a:/b");
    Messages m;
    EXPECT_FALSE(prod_Init());
    EXPECT_EQ(m.text(), "3:prod_GetBindir() failed.\n");
}

}  // namespace
