#include "platform/registry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

using testkit::TempDir;

// A fresh registry under a private state directory, with HKEY_LOCAL_MACHINE open.
struct Registry {
    TempDir dir;
    RegKey hklm = reg_root(dir.path(), HKEY_LOCAL_MACHINE);

    RegKey create(std::string_view path, mode_t mode = REG_DEFAULT_MODE) {
        RegKey key;
        EXPECT_EQ(reg_create(hklm, path, KEY_ALL_ACCESS, mode, key), 0) << path;
        return key;
    }
};

TEST(Registry, ValuesOfEveryTypeSurviveWithTheirBytes) {
    Registry reg;
    RegKey key = reg.create("SOFTWARE\\Test");
    const std::string binary("a\0b \"%\n\r\t\x7f\xff=:", 14);
    struct Case {
        const char* name;
        RegType type;
        std::string data;
    } cases[] = {
        {"Text", REG_SZ, std::string("C:\\a b\0", 7)},
        {"Empty", REG_SZ, ""},
        {"Port", REG_DWORD, std::string("\x90\x1f\0\0", 4)},
        {"Blob", REG_BINARY, binary},
        {"", REG_EXPAND_SZ, "default value"},
        {"odd name \"%\\", static_cast<RegType>(1234), "x"},
    };
    for (const auto& c : cases) ASSERT_EQ(reg_set(key, c.name, c.type, c.data), 0) << c.name;

    // Read through a second handle, as another process would.
    RegKey again;
    ASSERT_EQ(reg_open(reg.hklm, "software\\TEST", KEY_READ, again), 0);
    for (const auto& c : cases) {
        RegValue v;
        ASSERT_EQ(reg_query(again, c.name, v), 0) << c.name;
        EXPECT_EQ(v.type, c.type) << c.name;
        EXPECT_EQ(v.data, c.data) << c.name;
    }
    RegValue v;
    ASSERT_EQ(reg_query(again, "TEXT", v), 0);  // value names ignore case
    EXPECT_EQ(v.type, REG_SZ);
}

TEST(Registry, SettingAValueAgainReplacesIt) {
    Registry reg;
    RegKey key = reg.create("K");
    ASSERT_EQ(reg_set(key, "Host", REG_SZ, "one"), 0);
    ASSERT_EQ(reg_set(key, "HOST", REG_SZ, "two"), 0);
    RegValue v;
    ASSERT_EQ(reg_query(key, "host", v), 0);
    EXPECT_EQ(v.data, "two");
}

TEST(Registry, CreateMakesParentsAndTellsWhetherItMadeTheKey) {
    Registry reg;
    RegKey key;
    bool created = false;
    ASSERT_EQ(reg_create(reg.hklm, "A\\B\\C", KEY_READ, REG_DEFAULT_MODE, key, &created), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(key.path(), "A\\B\\C");
    ASSERT_EQ(reg_create(reg.hklm, "a\\b\\c", KEY_READ, REG_DEFAULT_MODE, key, &created), 0);
    EXPECT_FALSE(created);
    RegKey parent;
    EXPECT_EQ(reg_open(reg.hklm, "A\\B", KEY_READ, parent), 0);
    // A key opened below another is found the same way.
    RegKey child;
    EXPECT_EQ(reg_open(parent, "c", KEY_READ, child), 0);
    EXPECT_EQ(child.dir(), key.dir());
}

TEST(Registry, MissingKeysValuesAndRightsAreRefused) {
    Registry reg;
    RegKey key;
    EXPECT_EQ(reg_open(reg.hklm, "Nowhere", KEY_READ, key), ENOENT);
    RegKey made = reg.create("Here");
    RegValue v;
    EXPECT_EQ(reg_query(made, "absent", v), ENOENT);

    RegKey query_only, set_only;
    ASSERT_EQ(reg_open(reg.hklm, "Here", KEY_QUERY_VALUE, query_only), 0);
    EXPECT_EQ(reg_set(query_only, "x", REG_SZ, "y"), EACCES);
    ASSERT_EQ(reg_open(reg.hklm, "Here", KEY_SET_VALUE, set_only), 0);
    EXPECT_EQ(reg_query(set_only, "x", v), EACCES);
    EXPECT_EQ(reg_query(RegKey{}, "x", v), EINVAL);
    EXPECT_EQ(reg_create(reg.hklm, std::string(256, 'k'), KEY_READ, 0755, key), EINVAL);
}

TEST(Registry, DeleteRefusesAKeyWithSubkeys) {
    Registry reg;
    RegKey key = reg.create("P\\Q");
    ASSERT_EQ(reg_set(key, "v", REG_SZ, "1"), 0);
    EXPECT_EQ(reg_delete(reg.hklm, "P"), ENOTEMPTY);
    EXPECT_EQ(reg_delete(reg.hklm, "p\\q"), 0);
    RegKey gone;
    EXPECT_EQ(reg_open(reg.hklm, "P\\Q", KEY_READ, gone), ENOENT);
    EXPECT_EQ(reg_delete(reg.hklm, "P"), 0);
    EXPECT_EQ(reg_delete(reg.hklm, "P"), ENOENT);
    EXPECT_EQ(reg_delete(reg.hklm, ""), EINVAL);
}

TEST(Registry, KeyNamesNeverLeaveTheTree) {
    Registry reg;
    for (const char* name : {"..", ".", "a/../../..", "%2E%2E"}) {
        RegKey key = reg.create(name);
        ASSERT_TRUE(key.is_open()) << name;
        std::string below = reg.dir.path() + "/registry/HKEY_LOCAL_MACHINE/";
        EXPECT_EQ(key.dir().rfind(below, 0), 0u) << name;
        EXPECT_EQ(key.dir().find('/', below.size()), std::string::npos) << name;
        ASSERT_EQ(reg_set(key, "n", REG_SZ, name), 0);
    }
    // Each name is its own key.
    RegKey dots;
    RegValue v;
    ASSERT_EQ(reg_open(reg.hklm, "..", KEY_READ, dots), 0);
    ASSERT_EQ(reg_query(dots, "n", v), 0);
    EXPECT_EQ(v.data, "..");
}

TEST(Registry, OnlyThisMachineIsReachable) {
    TempDir dir;
    RegKey root;
    EXPECT_EQ(reg_connect("", dir.path(), HKEY_LOCAL_MACHINE, root), 0);
    EXPECT_EQ(reg_connect("localhost", dir.path(), HKEY_LOCAL_MACHINE, root), 0);
    EXPECT_EQ(reg_connect("\\\\LOCALHOST", dir.path(), HKEY_USERS, root), 0);
    EXPECT_EQ(root.root(), HKEY_USERS);
    EXPECT_EQ(reg_connect("elsewhere.invalid", dir.path(), HKEY_LOCAL_MACHINE, root), EHOSTUNREACH);
}

TEST(Registry, ADamagedValueFileIsReportedNotGuessed) {
    Registry reg;
    RegKey key = reg.create("Broken");
    ASSERT_EQ(reg_set(key, "v", REG_SZ, "1"), 0);
    for (const char* text :
         {"", "something else\n", "kiv-registry-key 1\nvalue sz \"v\"\n",
          "kiv-registry-key 1\nvalue sz \"v\" \"%4\"\n", "kiv-registry-key 1\nname \"x\""}) {
        testkit::write_file(key.dir() + "/%values", text);
        RegValue v;
        EXPECT_EQ(reg_query(key, "v", v), EIO) << text;
        EXPECT_EQ(reg_set(key, "w", REG_SZ, "2"), EIO) << text;
    }
}

TEST(Registry, ConcurrentWritersLoseNoValue) {
    Registry reg;
    RegKey key = reg.create("Shared");
    constexpr int kThreads = 8, kValues = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            RegKey mine;
            ASSERT_EQ(reg_open(reg.hklm, "Shared", KEY_ALL_ACCESS, mine), 0);
            for (int i = 0; i < kValues; ++i) {
                std::string name = std::to_string(t) + "." + std::to_string(i);
                ASSERT_EQ(reg_set(mine, name, REG_SZ, name), 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = std::to_string(t) + "." + std::to_string(i);
            RegValue v;
            ASSERT_EQ(reg_query(key, name, v), 0) << name;
            EXPECT_EQ(v.data, name);
        }
    }
}

// Runs check as a user who is not the owner of anything here: the superuser
// runs it in a child that gives its identity up; anybody else runs it as
// itself, after taking the owner's rights away with make_foreign.
template <typename Check, typename Foreign>
bool as_stranger(Check check, Foreign make_foreign) {
    if (geteuid() != 0) {
        make_foreign();
        return check();
    }
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && check();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Registry, AKeysSecurityIsItsDirectory) {
    // Below /tmp itself, so that a stranger can reach the keys.
    testkit::ScopedEnv tmp("TMPDIR", "/tmp");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    RegKey hklm = reg_root(dir.path(), HKEY_LOCAL_MACHINE);
    RegKey secret, open;
    ASSERT_EQ(reg_create(hklm, "Secret", KEY_ALL_ACCESS, 0700, secret), 0);
    ASSERT_EQ(reg_create(hklm, "Open", KEY_ALL_ACCESS, REG_DEFAULT_MODE, open), 0);
    struct stat st;
    ASSERT_EQ(stat(secret.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(open.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, REG_DEFAULT_MODE);

    // Only someone other than the owner is refused the owner's rights.
    bool owner_rights_refused = geteuid() == 0;
    bool refused = as_stranger(
        [&] {
            RegKey key;
            return reg_open(hklm, "Open", KEY_READ, key) == 0 &&
                   reg_open(hklm, "Open", KEY_SET_VALUE, key) == EACCES &&
                   (!owner_rights_refused || reg_open(hklm, "Open", WRITE_DAC, key) == EACCES) &&
                   reg_open(hklm, "Secret", KEY_READ, key) == EACCES;
        },
        [&] {
            chmod(open.dir().c_str(), 0500);
            chmod(secret.dir().c_str(), 0);
        });
    EXPECT_TRUE(refused);
    chmod(secret.dir().c_str(), 0700);
}

}  // namespace
