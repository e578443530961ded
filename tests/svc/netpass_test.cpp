// Service ports, host and user names, the password store and ".netrc".
#include "svc/netpass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "svc_testkit.h"

TEST(NetPassword, ScrambledWithItsTerminator) {
    auto letters = Net_EncodePassword("abc");
    ASSERT_TRUE(letters);
    EXPECT_EQ(letters->size(), 8u);
    EXPECT_EQ(letters->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_EQ(Net_DecodePassword(*letters), "abc");
    EXPECT_EQ(Net_EncodePassword("")->size(), 2u);
    EXPECT_EQ(Net_DecodePassword(*Net_EncodePassword("")), "");
    EXPECT_EQ(Net_DecodePassword(""), std::nullopt);
    EXPECT_EQ(Net_DecodePassword("abc"), std::nullopt);  // not letters of the scheme

    // Installed functions replace either direction until they are removed.
    Net_SetEncodeFunc(
        [](std::string_view p) { return std::optional<std::string>("<" + std::string(p) + ">"); });
    Net_SetDecodeFunc([](std::string_view s) {
        return std::optional<std::string>(std::string(s.substr(1, s.size() - 2)));
    });
    EXPECT_EQ(Net_EncodePassword("pw"), "<pw>");
    EXPECT_EQ(Net_DecodePassword("<pw>"), "pw");
    Net_SetEncodeFunc(nullptr);
    Net_SetDecodeFunc(nullptr);
    EXPECT_EQ(Net_DecodePassword(*Net_EncodePassword("pw")), "pw");
}

TEST(NetPassword, StoreHoldsTenInOrder) {
    Net_ClearPasswords();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Net_AddPassword("pw" + std::to_string(i)));
    errno = 0;
    EXPECT_FALSE(Net_AddPassword("eleventh"));
    EXPECT_FALSE(Net_AddEncodedPassword("AAAA"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Net_CountPasswords(), 10u);
    EXPECT_EQ(Net_DecodePassword(*Net_GetEncodedPassword(0)), "pw0");
    EXPECT_EQ(Net_DecodePassword(*Net_GetEncodedPassword(9)), "pw9");
    EXPECT_EQ(Net_GetEncodedPassword(10), std::nullopt);
    EXPECT_TRUE(Net_ClearPasswords());
    EXPECT_EQ(Net_GetEncodedPassword(0), std::nullopt);
    ASSERT_TRUE(Net_AddEncodedPassword(*Net_EncodePassword("again")));
    EXPECT_EQ(Net_DecodePassword(*Net_GetEncodedPassword(0)), "again");
    Net_ClearPasswords();
}

TEST(NetHost, PortsOfTheServices) {
    EXPECT_EQ(Net_GetPort("exec", "tcp"), 512);
    EXPECT_EQ(Net_GetPort("shell", "tcp"), 514);
    EXPECT_GE(Net_GetPort("turbo", "tcp"), 0);
    errno = 0;
    EXPECT_EQ(Net_GetPort("exec", "udp"), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Net_GetPort("telnet", "tcp"), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST(NetHost, HostsAndUsers) {
    // "localhost" and no host at all mean this machine.
    auto local = Net_GetHostName(nullptr);
    if (!local) GTEST_SKIP() << "this machine's own name does not resolve here";
    EXPECT_EQ(Net_GetHostName("localhost"), local);
    EXPECT_TRUE(Net_IsHostKnown("localhost"));
    EXPECT_TRUE(Net_IsHostKnown("127.0.0.1"));
    // A dotted address is named by its host entry alone: with none it has
    // no name (the address itself is no name).
    EXPECT_EQ(Net_GetHostName("127.0.0.1"), "localhost");
    EXPECT_EQ(Net_GetHostName("192.0.2.1"), std::nullopt);
    EXPECT_FALSE(Net_IsHostKnown(""));

    EXPECT_EQ(Net_GetUser("bob"), "bob");
    auto me = Net_GetUser(nullptr);
    ASSERT_TRUE(me);
    EXPECT_FALSE(me->empty());
    EXPECT_EQ(Net_GetUser(""), me);
    EXPECT_TRUE(Net_IsUserKnown(nullptr, "bob"));
    EXPECT_FALSE(Net_IsUserKnown("", "bob"));
}

class Netrc : public ::testing::Test {
protected:
    void write(const std::string& text, mode_t mode = 0600) {
        testkit::write_file(path_, text);
        chmod(path_.c_str(), mode);
    }
    testkit::TempDir home_;
    testkit::ScopedEnv env_{"HOME", home_.path().c_str()};
    std::string path_ = home_.sub(".netrc");
};

TEST_F(Netrc, MachineThenDefault) {
    write(
        "machine alpha login al password a1\n"
        "machine Beta\tlogin be\n  password b2 account ignored\n"
        "default login anon password guest\n");
    struct Case {
        const char* host;
        std::optional<std::string> login, password;
    } cases[] = {
        {"alpha", "al", "a1"},
        {"BETA", "be", "b2"},
        {"gamma", "anon", "guest"},
    };
    for (const auto& c : cases) {
        auto entry = Net_ReadNetrc(c.host);
        ASSERT_TRUE(entry) << c.host;
        EXPECT_EQ(entry->login, c.login) << c.host;
        EXPECT_EQ(entry->password, c.password) << c.host;
    }
    // After a machine that matched, "default" no longer applies.
    write("machine alpha login al\ndefault login anon password guest\n");
    auto entry = Net_ReadNetrc("alpha");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->login, "al");
    EXPECT_EQ(entry->password, std::nullopt);
}

TEST_F(Netrc, RefusedUnlessPrivate) {
    errno = 0;
    EXPECT_EQ(Net_ReadNetrc("alpha"), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    for (mode_t mode : {0644, 0640, 0602, 0660}) {
        write("machine alpha login al password a1\n", mode);
        errno = 0;
        EXPECT_EQ(Net_ReadNetrc("alpha"), std::nullopt) << std::oct << mode;
        EXPECT_EQ(errno, EACCES);
    }
    write("machine alpha login al password a1\n", 0400);
    EXPECT_TRUE(Net_ReadNetrc("alpha"));

    // A link is not followed, even to a private file.
    std::string target = home_.sub("real");
    rename(path_.c_str(), target.c_str());
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    errno = 0;
    EXPECT_EQ(Net_ReadNetrc("alpha"), std::nullopt);
    EXPECT_EQ(errno, EACCES);
}

TEST(NetrcToken, WordsOfAFile) {
    testkit::TempDir dir;
    testkit::write_file(dir.sub("f"), "  one\ttwo\r\n\nthree");
    std::FILE* f = std::fopen(dir.sub("f").c_str(), "r");
    ASSERT_TRUE(f);
    EXPECT_EQ(Net_NetrcToken(f), "one");
    EXPECT_EQ(Net_NetrcToken(f), "two");
    EXPECT_EQ(Net_NetrcToken(f), "three");
    EXPECT_EQ(Net_NetrcToken(f), std::nullopt);
    std::fclose(f);
}
