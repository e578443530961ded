#include "svc/crypter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "java_fixture.h"
#include "platform/fs.h"
#include "svc/dbpath.h"
#include "testkit.h"

namespace {

// What a descriptor of an unnamed file holds, read from its start.
std::string contents(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    return fs_read_all(fd).value_or("<unreadable>");
}

Fd file_with(std::string_view bytes) {
    Fd fd(plat_temp_file());
    EXPECT_TRUE(fs_write_all(fd.get(), bytes));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

}  // namespace

TEST(CrypterFrames, WriteFramesUpToTheLimitAndRefusesLarger) {
    Fd fd(plat_temp_file());
    ASSERT_TRUE(crypter_write_msg(fd.get(), std::string(99999, 'x')));
    std::string written = contents(fd.get());
    EXPECT_EQ(written.size(), 5u + 99999u);
    EXPECT_EQ(written.substr(0, 5), "99999");

    Fd big(plat_temp_file());
    EXPECT_FALSE(crypter_write_msg(big.get(), std::string(100000, 'x')));
    EXPECT_EQ(contents(big.get()), "");

    Fd empty(plat_temp_file());
    ASSERT_TRUE(crypter_write_msg(empty.get(), ""));
    EXPECT_EQ(contents(empty.get()), "00000");
}

TEST(CrypterFrames, ReadChecksTheLengthAgainstTheMaximumAndTheInput) {
    struct Case {
        std::string bytes;
        std::size_t max;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {"00003abc", 39, "abc"},
        {"00000", 39, ""},
        {"00039" + std::string(39, 'p'), 39, std::string(39, 'p')},
        {"00040" + std::string(40, 'p'), 39, std::nullopt},  // above the reader's maximum
        {"00005abc", 39, std::nullopt},                      // input ends inside the payload
        {"0x003abc", 39, std::nullopt},                      // not a decimal length
        {"-0003abc", 39, std::nullopt},
        {"000", 39, std::nullopt},
        {"", 39, std::nullopt},
    };
    for (const Case& c : cases) {
        Fd fd = file_with(c.bytes);
        EXPECT_EQ(crypter_read_msg(fd.get(), c.max), c.payload) << c.bytes;
    }
}

TEST(CrypterLaunch, CommandKeepsEveryPathOneWord) {
    testkit::TempDir dir;
    std::string home = dir.sub("my home \"x\"");
    testkit::ScopedEnv env("KIV_HOME", home.c_str());
    auto argv = crypter_command("com.marrowind.cm.util.TQNP", {"0", "makekey"});
    std::vector<std::string> expected{
        home + "/jre/bin/java",       "-cp", home + "/etc:" + home + "/lib/kivjava.jar",
        "com.marrowind.cm.util.TQNP", "0",   "makekey"};
    EXPECT_EQ(argv, expected);
}

TEST(CrypterLaunch, MissingRuntimeFailsEveryServiceAtOnce) {
    testkit::TempDir dir;
    testkit::ScopedEnv env("KIV_HOME", dir.path().c_str());
    testkit::CaptureFd err(2);
    EXPECT_FALSE(crypter_make_keys());
    EXPECT_FALSE(crypter_kivrc_write("host", "secret"));
    EXPECT_FALSE(crypter_kivrc_read("host"));
    EXPECT_FALSE(crypter_create_signed_message("key", "text", 4096));
    std::string out = err.finish();
    EXPECT_NE(out.find("failed to launch key generator"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

TEST(CrypterKeys, KeyFilesOfWrongSizeAreRefused) {
    testkit::TempDir dir;
    testkit::CaptureFd err(2);
    testkit::write_file(dir.sub("small"), std::string(11, 'k'));
    EXPECT_FALSE(crypter_read_key_file(dir.sub("small")));
    EXPECT_FALSE(crypter_read_key_file(dir.sub("missing")));
    std::string out = err.finish();
    EXPECT_NE(out.find("File too small"), std::string::npos) << out;
}

TEST(CrypterSigned, ScrambleIsReversibleAndLeavesControlBytes) {
    const std::string texts[] = {"", "a", "MAC:message", std::string("tab\there\n\x01\x7f\xff", 12),
                                 std::string(300, '~')};
    for (const std::string& t : texts) {
        std::string s = crypter_scramble_signed(t);
        EXPECT_EQ(s.size(), t.size());
        EXPECT_EQ(crypter_unscramble_signed(s), t);
        for (std::size_t i = 0; i < t.size(); ++i) {
            auto c = static_cast<unsigned char>(t[t.size() - 1 - i]);
            if (c < 0x20 || c > 0x7e)
                EXPECT_EQ(static_cast<unsigned char>(s[i]), c);
            else
                EXPECT_TRUE(s[i] >= 0x20 && s[i] <= 0x7e);
        }
    }
    EXPECT_NE(crypter_scramble_signed("abcabc"), "cbacba");
}

// ---- with the Java helpers -------------------------------------------------------

class CrypterJava : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_JDK();
        home_ = std::make_unique<javatest::Home>();
    }
    void TearDown() override {
        crypter_stop_signers();
        crypter_clear_keys();
    }
    std::unique_ptr<javatest::Home> home_;
};

TEST_F(CrypterJava, KeyPairFitsTheFramesAndSurvivesTheKeyFile) {
    ASSERT_TRUE(crypter_make_keys());
    std::string pub = crypter_public_key();
    EXPECT_GT(pub.size(), 0u);
    EXPECT_LE(pub.size(), CRYPTER_KEY_MAX);

    std::string file = home_->sub("var/keys");
    ASSERT_TRUE(crypter_write_key_file(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testkit::read_file(file).find(pub), std::string::npos);  // masked on disk

    crypter_clear_keys();
    EXPECT_FALSE(crypter_have_keys());
    ASSERT_TRUE(crypter_read_key_file(file));
    EXPECT_EQ(crypter_public_key(), pub);

    testkit::CaptureFd err(2);
    testkit::write_file(file, testkit::read_file(file) + "x");
    EXPECT_FALSE(crypter_read_key_file(file));
    EXPECT_NE(err.finish().find("Invalid data"), std::string::npos);
}

TEST_F(CrypterJava, PasswordCrossesTheConnectionSealed) {
    ASSERT_TRUE(crypter_make_keys());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd client(sv[0]), service(sv[1]);

    std::optional<std::string> received;
    std::thread side([&] { received = crypter_decrypt_password(service.get(), 513); });
    const std::string password = "pa ss:word\xc3\xa9";
    bool sent = crypter_encrypt_password(client.get(), password);
    side.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(received, password);
}

TEST_F(CrypterJava, ServiceRefusesAPasswordThatDoesNotFit) {
    ASSERT_TRUE(crypter_make_keys());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd client(sv[0]), service(sv[1]);
    std::optional<std::string> first;
    std::thread side([&] { first = crypter_decrypt_password(service.get(), 8); });
    bool sent = crypter_encrypt_password(client.get(), "much too long");
    side.join();
    EXPECT_TRUE(sent);
    EXPECT_FALSE(first) << "a password that doesn't fit is refused";
}

TEST_F(CrypterJava, ReplayedPasswordFailsOnTheNonce) {
    ASSERT_TRUE(crypter_make_keys());
    // Record what a real client sends in one exchange ...
    int a[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    Fd client(a[0]), service(a[1]);
    std::optional<std::string> first;
    std::thread side([&] { first = crypter_decrypt_password(service.get(), 64); });
    ASSERT_TRUE(crypter_encrypt_password(client.get(), "secret"));
    side.join();
    ASSERT_EQ(first, "secret");
    // ... capturing the client's frames by running it against a recorder.
    int b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    Fd rec_client(b[0]), recorder(b[1]);
    std::string sealed_frame;
    std::thread rec([&] {
        char head[17] = {};
        ASSERT_EQ(::read(recorder.get(), head, 16), 16);  // client's key frame header
        std::size_t n = std::stoul(std::string(head + 8, 8));
        std::string key(n, '\0');
        ASSERT_EQ(::read(recorder.get(), key.data(), n), static_cast<ssize_t>(n));
        std::string reply = "NNNN" + crypter_public_key();
        char out[17];
        std::snprintf(out, sizeof out, "!WEBUIE!%08zu", reply.size());
        fs_write_all(recorder.get(), std::string(out) + reply);
        sealed_frame = fs_read_all(recorder.get()).value_or("");
    });
    ASSERT_TRUE(crypter_encrypt_password(rec_client.get(), "secret"));
    rec_client.reset();
    rec.join();
    ASSERT_GT(sealed_frame.size(), 16u);
    // A service with its own fresh nonce must refuse the recorded frame.
    int c[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
    Fd attacker(c[0]), victim(c[1]);
    std::optional<std::string> replayed = std::string("unset");
    testkit::CaptureFd err(2);
    std::thread svc([&] { replayed = crypter_decrypt_password(victim.get(), 64); });
    char head[17];
    std::snprintf(head, sizeof head, "!WEBUIE!%08zu", crypter_public_key().size());
    fs_write_all(attacker.get(), std::string(head) + crypter_public_key());
    std::string skip(16, '\0');
    ASSERT_EQ(::read(attacker.get(), skip.data(), 16), 16);
    std::size_t n = std::stoul(skip.substr(8));
    std::string body(n, '\0');
    ASSERT_EQ(::read(attacker.get(), body.data(), n), static_cast<ssize_t>(n));
    fs_write_all(attacker.get(), sealed_frame);
    svc.join();
    EXPECT_FALSE(replayed);
    EXPECT_NE(err.finish().find("the returned nonce did not match"), std::string::npos);
}

TEST_F(CrypterJava, PasswordFileKeepsHostPasswordsSealedAndPrivate) {
    ASSERT_TRUE(crypter_kivrc_write("alpha", "first secret"));
    ASSERT_TRUE(crypter_kivrc_write("beta", "second"));
    ASSERT_TRUE(crypter_kivrc_write("alpha", "replaced"));
    EXPECT_EQ(crypter_kivrc_read("alpha"), "replaced");
    EXPECT_EQ(crypter_kivrc_read("beta"), "second");
    EXPECT_FALSE(crypter_kivrc_read("gamma"));

    std::string file = std::string(getenv("HOME")) + "/.kivrc";
    std::string text = testkit::read_file(file);
    EXPECT_NE(text.find("alpha\t"), std::string::npos);
    EXPECT_EQ(text.find("replaced"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A password longer than the file holds makes the helper fail, and that
    // failure is reported.
    testkit::CaptureFd err(2);
    EXPECT_FALSE(crypter_kivrc_write("alpha", std::string(40, 'p')));
    err.finish();
    EXPECT_EQ(crypter_kivrc_read("alpha"), "replaced");
}

TEST_F(CrypterJava, SignedMessagesVerifyOnlyWithTheirKeyAndLength) {
    auto signed_form = crypter_create_signed_message("k1", "hello world", 4096);
    ASSERT_TRUE(signed_form);
    EXPECT_EQ(signed_form->find("hello world"), std::string::npos);
    EXPECT_EQ(crypter_read_signed_message("k1", *signed_form, 4096, 100), "hello world");
    // The helpers stay running: a second round works as well.
    auto empty_form = crypter_create_signed_message("k1", "", 4096);
    ASSERT_TRUE(empty_form);
    EXPECT_EQ(crypter_read_signed_message("k1", *empty_form, 4096, 100), "");

    EXPECT_FALSE(crypter_read_signed_message("k2", *signed_form, 4096, 100));
    EXPECT_FALSE(crypter_read_signed_message("k1", *signed_form, 4096, 5));
    EXPECT_FALSE(crypter_read_signed_message("k1", *signed_form, 8, 100));
    std::string altered = *signed_form;
    altered.back() = altered.back() == 'a' ? 'b' : 'a';
    EXPECT_FALSE(crypter_read_signed_message("k1", altered, 4096, 100));
    // An answer that doesn't fit the caller's size is refused, not cut.
    testkit::CaptureFd err(2);
    EXPECT_FALSE(crypter_create_signed_message("k1", "hello world", 16));
    err.finish();
    EXPECT_EQ(crypter_read_signed_message("k1", *signed_form, 4096, 100), "hello world");
}

// ---- the web server's settings helper ----------------------------------------------

TEST(ServerHelperJava, ProtocolComesFromTheHomesSettings) {
    REQUIRE_JDK();
    javatest::Home home;
    // The helper's output leaves no named file in the temporary directory.
    testkit::TempDir temp;
    testkit::ScopedEnv in_temp("TEMP", temp.path().c_str());
    EXPECT_EQ(dbutils_GetServerProtocol(), "http");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    testkit::write_file(home.sub("etc/server.properties"), "protocol = https\n");
    EXPECT_EQ(dbutils_GetServerProtocol(), "https");
    // A word the server doesn't speak is no answer; the caller falls back.
    testkit::write_file(home.sub("etc/server.properties"), "protocol=gopher\n");
    EXPECT_FALSE(dbutils_GetServerProtocol());
}
