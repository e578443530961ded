#include "base/security.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/product.h"
#include "emi/console.h"
#include "messages.h"
#include "platform/host.h"
#include "platform/users.h"
#include "testkit.h"

namespace {

using testkit::Messages;
using testkit::ScopedEnv;
using testkit::TempDir;

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string me() {
    return getpwuid(geteuid())->pw_name;
}

// A private product home whose state directory holds the registry and accounts.
class SecurityTest : public ::testing::Test {
protected:
    testkit::Home home{"var"};
};

TEST_F(SecurityTest, RegistryValuesAreWrittenToExistingKeysAndReadBack) {
    int disposition = 0;
    ASSERT_TRUE(
        Registry_Create("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", KEY_ALL_ACCESS, &disposition));
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_TRUE(
        Registry_Create("localhost", HKEY_LOCAL_MACHINE, "software\\app", KEY_READ, &disposition));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "Dir", REG_SZ,
                               std::string("/opt/app\0", 9)));
    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "Empty", REG_SZ, ""));
    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "Raw", REG_BINARY,
                               std::string("\0\1", 2)));
    EXPECT_EQ(Registry_Read("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "dir", 9), "/opt/app");
    EXPECT_EQ(Registry_Read("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "Empty", 1), "");
    EXPECT_EQ(Registry_Read("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "Raw", 2),
              std::string("\0\1", 2));
    EXPECT_TRUE(Registry_KeyExists("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", KEY_READ));
    EXPECT_TRUE(Registry_ValueExists("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", 0, "DIR"));
    EXPECT_FALSE(Registry_ValueExists("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", 0, "Nope"));
    RegKey key;
    EXPECT_EQ(Registry_Open("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", KEY_READ, key), 0);
    EXPECT_EQ(key.path(), "SOFTWARE\\App");

    Messages m;
    // A value too big for the buffer (the text and its terminator) isn't read.
    errno = 0;
    EXPECT_FALSE(Registry_Read("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "Dir", 8));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(m.text(), "0:RegQueryValueEx failed, Key:SOFTWARE\\App Value:Dir, error:34\n");
    m.text().clear();
    // Writing never creates the key.
    EXPECT_FALSE(Registry_Write("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", "x", REG_SZ, "y"));
    EXPECT_EQ(m.text(), "0:RegOpenKeyEx failed, Key:SOFTWARE\\Other, error:2\n");
    EXPECT_FALSE(Registry_KeyExists("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", KEY_READ));
    m.text().clear();
    EXPECT_FALSE(Registry_Delete("", HKEY_LOCAL_MACHINE, "SOFTWARE"));
    EXPECT_EQ(m.text(),
              "0:RegDeleteKey failed, SubKey:SOFTWARE, error:" + std::to_string(ENOTEMPTY) + "\n");
    EXPECT_TRUE(Registry_Delete("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App"));
    EXPECT_FALSE(Registry_KeyExists("", HKEY_LOCAL_MACHINE, "SOFTWARE\\App", KEY_READ));
}

TEST_F(SecurityTest, AnotherMachinesRegistryIsOutOfReach) {
    Messages m;
    EXPECT_FALSE(Registry_Read("far.example", HKEY_LOCAL_MACHINE, "SOFTWARE", "x", 10));
    EXPECT_FALSE(Registry_KeyExists("far.example", HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ));
    std::string line = "0:RegConnectRegistry failed, machine name:far.example, error:" +
                       std::to_string(EHOSTUNREACH) + "\n";
    EXPECT_EQ(m.text(), line + line);
}

TEST_F(SecurityTest, KeysAreSecuredOwnedAndOpenedUpLikeFiles) {
    ASSERT_TRUE(Registry_Create("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", KEY_ALL_ACCESS, nullptr));
    RegKey key;
    ASSERT_EQ(Registry_Open("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", KEY_READ, key), 0);
    EXPECT_FALSE(Sc_IsObjSecure(key, 0, 0));
    ASSERT_TRUE(Registry_MakeSecure("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0));
    EXPECT_EQ(mode_of(key.dir()), 0700u);
    EXPECT_TRUE(Sc_IsObjSecure(key, 0, 0));
    ASSERT_TRUE(Registry_SetOwner("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", nullptr, me().c_str()));
    ASSERT_TRUE(Registry_AddAccess("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0,
                                   users_current()->c_str(), SC_ACCESS_READ));

    Messages m;
    EXPECT_FALSE(Registry_MakeSecure("", HKEY_LOCAL_MACHINE, "SOFTWARE\\None", 0));
    EXPECT_FALSE(Registry_AddAccess("", HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, "no-such-account",
                                    SC_ACCESS_READ));
    EXPECT_EQ(m.text(),
              "0:Registry_MakeSecure failed, Key:SOFTWARE\\None, error:2\n"
              "0:Registry_AddAccess failed, Key:SOFTWARE\\Sec\n");
}

TEST_F(SecurityTest, FilesAndTreesAreSecuredAndGranted) {
    ASSERT_TRUE(users_add(home.sub("var"), "kivuser", "pw", {"kivgroup"}));
    std::string dir = home.sub("db"), file = dir + "/DBLOCK";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    testkit::write_file(file, "");
    chmod(dir.c_str(), 0777);
    chmod(file.c_str(), 0666);

    ASSERT_TRUE(Sc_MakeObjSecure(file.c_str(), SC_OBJ_FILE, 0, 0));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(Sc_IsObjSecure(file.c_str(), SC_OBJ_FILE, 0, 0));
    EXPECT_FALSE(Sc_IsObjSecure(dir.c_str(), SC_OBJ_DIR, 0, 1));
    ASSERT_TRUE(Sc_MakeDirTreeSecure(dir.c_str(), 1));
    EXPECT_EQ(mode_of(dir), 0770u);
    EXPECT_TRUE(Sc_IsObjSecure(dir.c_str(), SC_OBJ_DIR, 1, 1));
    ASSERT_TRUE(Sc_MakeObjUnsecure(file.c_str(), 0));
    EXPECT_FALSE(Sc_IsObjSecure(file.c_str(), SC_OBJ_FILE, 0, 0));

    // Accounts and groups of the home act as the process's user.
    ASSERT_TRUE(Sc_MakeDirTreeSecure(dir.c_str(), 0));
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    ASSERT_TRUE(Sc_AddAccess(file.c_str(), SC_OBJ_FILE, 0, "kivgroup", SC_ACCESS_FULL, 0));
    EXPECT_EQ(mode_of(file), 0600u);
    ASSERT_TRUE(Sc_AddAccessDir(dir.c_str(), nullptr, "kivuser", SC_ACCESS_READ));
    ASSERT_TRUE(Sc_SetObjOwner(file.c_str(), SC_OBJ_FILE, "DOMAIN", "kivuser"));
    ASSERT_TRUE(Sc_SetDirTreeOwner(dir.c_str(), nullptr, me().c_str()));

    struct Refusal {
        const char* what;
        std::function<bool()> call;
        int error;
    } refusals[] = {
        {"unknown right",
         [&] { return Sc_AddAccess(file.c_str(), SC_OBJ_FILE, 0, "kivuser", 9, 0); }, EINVAL},
        {"unknown account",
         [&] { return Sc_AddAccess(file.c_str(), SC_OBJ_FILE, 0, "nobody-here", 0, 0); }, ENOENT},
        {"key kind for a path", [&] { return Sc_MakeObjSecure(file.c_str(), SC_OBJ_REGKEY, 0, 0); },
         EINVAL},
        {"unknown owner",
         [&] { return Sc_SetObjOwner(file.c_str(), SC_OBJ_FILE, nullptr, "nobody-here"); }, ENOENT},
        {"no path", [&] { return Sc_IsObjSecure(nullptr, SC_OBJ_FILE, 0, 0); }, EINVAL},
    };
    for (const auto& r : refusals) {
        errno = 0;
        EXPECT_FALSE(r.call()) << r.what;
        EXPECT_EQ(errno, r.error) << r.what;
    }
}

TEST_F(SecurityTest, TheProcessIsItsUserAndThisMachineItsOwnDomain) {
    EXPECT_TRUE(OS_CheckUser("ANY-DOMAIN", me().c_str()));
    EXPECT_FALSE(OS_CheckUser(nullptr, (me() + "x").c_str()));
    EXPECT_FALSE(OS_CheckUser(nullptr, nullptr));
    EXPECT_FALSE(OS_IsSystemAccount());  // the home is ours: we are its administrator
    EXPECT_EQ(OS_IsPrimaryDomainController(), 0);
    EXPECT_EQ(OS_IsBackupDomainController(), 0);
    EXPECT_EQ(OS_GetDCName("DOM"), host_computer_name());
    EXPECT_EQ(OS_GetPrimaryDCName("DOM"), host_computer_name());
    EXPECT_EQ(OS_GetComputerDomain(), host_computer_name());
    EXPECT_TRUE(LoadDll_Load(nullptr));
}

TEST_F(SecurityTest, VolumeFactsAreJudgedAtTheNearestExistingParent) {
    EXPECT_EQ(winutil_GetRootPath("/"), "/");
    std::string root = winutil_GetRootPath(home.path().c_str());
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(winutil_GetRootPath(home.sub("not/yet/made").c_str()), root);

    EXPECT_TRUE(winutil_IsNTFS(home.sub("not/yet").c_str()));
    EXPECT_TRUE(winutil_IsFixedDrive(home.path().c_str()));
    EXPECT_FALSE(winutil_IsNTFS("relative/path"));
    EXPECT_FALSE(winutil_IsFixedDrive("relative/path"));

    Messages m;
    auto mb = winutil_GetDiskFreeMB(home.sub("not/yet").c_str());
    ASSERT_TRUE(mb);
    struct statvfs vs;
    ASSERT_EQ(statvfs(home.path().c_str(), &vs), 0);
    double expected = static_cast<double>(vs.f_bavail * vs.f_frsize / 1048576);
    EXPECT_NEAR(*mb, expected, 16);  // other processes may write meanwhile
    EXPECT_EQ(*mb, static_cast<double>(static_cast<long long>(*mb)));
    EXPECT_TRUE(winutil_GetDiskFreeMBOld(home.path().c_str()));
    EXPECT_FALSE(winutil_GetDiskFreeMBOld("relative"));
    EXPECT_EQ(m.text(),
              "0:Calling GetDiskFreeSpaceEx().\n0:Calling GetDiskFreeSpace().\n"
              "0:Calling GetDiskFreeSpace().\n0:GetDiskFreeSpace(): Invalid argument\n");
}

}  // namespace
