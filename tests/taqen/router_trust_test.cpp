// What the router lets a peer do, judged by the peer's socket: the
// administrator's and root's local processes and connections from listed
// hosts are trusted; others never see a password, never replace an account
// record, never speak for another address or a daemon, and never stop it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/scramble.h"
#include "daemon_fixture.h"
#include "svc/adminrec.h"
#include "vm_fixture.h"

namespace {

using vm_fixture::Answer;
using vm_fixture::Peer;
using vm_fixture::serve;

// Calls the router's functions under chosen identities: each Peer states a user id, an IP address
// or neither, so one test can speak as administrator, root, another user or a remote host. The
// fixture boots the libraries for each test in a new home, and its small helpers pass every
// request through serve. Account records are posted scrambled; the two functions here convert
// them, so that tests can compare a whole record or look at its parts.
std::string scramble(std::string plain) {
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    // Encoded text may be longer than the plain text, so the buffer has twice the room: 10
    // characters get 20 bytes. length goes in as the plain size and comes out as the encoded size,
    // where the result is cut.
    std::string block(plain.size() * 2, '\0');
    block.replace(0, plain.size(), plain);
    std::size_t length = plain.size();
    EXPECT_TRUE(Crypt_Encode(ctx.get(), block.data(), &length, block.size()));
    return block.substr(0, length);
}

std::string unscramble(std::string letters) {
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    // Decoding overwrites the by-value copy, so the caller's text stays as it was; length then
    // marks the end of the plain text.
    std::size_t length = letters.size();
    EXPECT_TRUE(Crypt_Decode(ctx.get(), letters.data(), &length, letters.size()));
    return letters.substr(0, length);
}

class RouterTrust : public ::testing::Test {
protected:
    // home_ is a member and so exists before SetUp runs: KIV_HOME already names the private home
    // when the libraries boot.
    void SetUp() override { vm_fixture::boot({"rfclib.a", "libAPItq.a"}); }

    bool post(const Peer& p, const char* name, const std::string& text) {
        return serve(p, BT_BOOLEAN, "router", "post_message",
                     {CrfcArg::string(name), CrfcArg::string(text), CrfcArg::integer(3)})
            .yes();
    }
    // Returns the whole answer, not just a text, because callers must tell a missing post from an
    // empty one.
    Answer get(const Peer& p, const char* name) {
        return serve(p, BT_STRING, "router", "get_message",
                     {CrfcArg::string(name), CrfcArg::integer(1)});
    }
    bool del(const Peer& p, const char* name) {
        return serve(p, BT_BOOLEAN, "router", "del_message",
                     {CrfcArg::string(name), CrfcArg::integer(1)})
            .yes();
    }
    bool register_as(const Peer& p, const char* process, const std::string& addr) {
        // Attributes travel as a flat list of name and value in turn, here a single pair.
        const std::string_view list[] = {"process", process};
        return serve(p, BT_BOOLEAN, "router", "register_new",
                     {CrfcArg::strings(list), CrfcArg::string(addr)})
            .yes();
    }

    daemon_fixture::Home home_;
    // The home belongs to this process's user: its administrator.
    Peer admin_{getuid(), "127.0.0.1"};
    Peer root_{0, "127.0.0.1"};
    // Must be neither root nor the administrator, or it would be trusted: user 1, or 2 when the
    // tests themselves run as user 1.
    Peer other_{getuid() == 1 ? 2u : 1u, "127.0.0.1"};
};

TEST_F(RouterTrust, AnswersTheTypeAskedForAndNothingForAMissingPost) {
    ASSERT_TRUE(post(other_, "note", "text"));
    Answer a = get(other_, "note");
    EXPECT_EQ(a.type, BT_STRING);
    EXPECT_EQ(a.text, "text");
    a = get(other_, "missing");
    // Served without a value: the request was handled and found nothing, which differs from a call
    // that failed.
    EXPECT_TRUE(a.served);
    EXPECT_FALSE(a.has_value);
}

TEST_F(RouterTrust, AccountRecordsKeepTheirPasswordsFromUntrustedPeers) {
    // The password holds a space on purpose. Were the record cut at its last space, "pass" would
    // still be shown to others.
    const std::string admin = scramble("CORP\\admin1 pass word");
    const std::string change = scramble("tracker secret");
    ASSERT_TRUE(post(admin_, "admin_user_info", admin));
    ASSERT_TRUE(post(root_, "change_user_info2", change));

    EXPECT_EQ(get(admin_, "admin_user_info").text, admin);
    EXPECT_EQ(get(root_, "change_user_info2").text, change);

    // Others read the names with an empty password.
    AdminUserInfo seen =
        prodadm_SplitAdminUserInfo(unscramble(get(other_, "admin_user_info").text));
    EXPECT_EQ(seen.domain, "CORP");
    EXPECT_EQ(seen.user, "admin1");
    EXPECT_EQ(seen.password, "");
    // Only what follows the space is removed; the space itself stays, so "tracker secret" reads as
    // "tracker ".
    EXPECT_EQ(unscramble(get(other_, "change_user_info2").text), "tracker ");

    // ... and can neither replace nor delete them.
    EXPECT_FALSE(post(other_, "admin_user_info", scramble("\\evil pw")));
    EXPECT_FALSE(del(other_, "change_user_info2"));
    EXPECT_EQ(get(admin_, "admin_user_info").text, admin);
    EXPECT_EQ(get(admin_, "change_user_info2").text, change);

    // So are the other posts that the tools read as configuration.
    for (const char* name : {"user_domains_info", "Braidwell Server for /srv/db1"}) {
        // Tried before the post exists, so the refusal comes from the name and not from an earlier
        // writer. The third attempt then shows that an existing value is kept too.
        EXPECT_FALSE(post(other_, name, "CORP")) << name;
        EXPECT_TRUE(post(admin_, name, "CORP")) << name;
        EXPECT_FALSE(post(other_, name, "EVIL")) << name;
        EXPECT_FALSE(del(other_, name)) << name;
        EXPECT_EQ(get(other_, name).text, "CORP") << name;
    }
}

// Any other post belongs to the user who wrote it first: only that user or
// a trusted peer replaces or deletes it. A caller the kernel names nobody
// writes nothing, and a post has a bound.
TEST_F(RouterTrust, APostIsItsWritersAndHasABound) {
    // A third ordinary user, distinct from other_ (1 or 2), root and the administrator: 3, or 4
    // when the tests run as user 3.
    Peer second{getuid() == 3 ? 4u : 3u, "127.0.0.1"};
    ASSERT_TRUE(post(other_, "note", "mine"));
    EXPECT_TRUE(post(other_, "note", "mine again"));
    EXPECT_FALSE(post(second, "note", "theirs"));
    EXPECT_FALSE(del(second, "note"));
    EXPECT_EQ(get(second, "note").text, "mine again");
    // A trusted peer's change does not take the post over: other_ can still delete it below, and
    // only then is the name free for second.
    EXPECT_TRUE(post(admin_, "note", "corrected"));
    EXPECT_EQ(get(other_, "note").text, "corrected");
    EXPECT_TRUE(del(other_, "note"));
    EXPECT_TRUE(post(second, "note", "free again"));

    Peer nobody{std::nullopt, ""};
    EXPECT_FALSE(post(nobody, "anonymous", "text"));
    EXPECT_FALSE(get(admin_, "anonymous").has_value);

    // The bound is inclusive: 65536 bytes are stored, 65537 are refused outright and not cut to
    // fit.
    EXPECT_TRUE(post(other_, "full", std::string(64 * 1024, 'x')));
    EXPECT_FALSE(post(other_, "too_long", std::string(64 * 1024 + 1, 'x')));
    EXPECT_FALSE(get(admin_, "too_long").has_value);
}

TEST_F(RouterTrust, UntrustedPeersSpeakOnlyForThemselvesAndNotAsDaemons) {
    const std::string own = other_.addr;
    // The address is the peer's own here, so it can only be the daemon's name that is refused.
    for (const char* daemon : {"kiv_ess", "router", "objreg"})
        EXPECT_FALSE(register_as(other_, daemon, own)) << daemon;
    EXPECT_TRUE(register_as(other_, "tool", own));
    EXPECT_FALSE(register_as(other_, "tool", "elsewhere:5000:10.9.9.9"));
    const std::string_view keys[] = {"process"};
    // Trusted peers may use both a daemon's name and a foreign address. This record is also the
    // target of the two attempts below.
    EXPECT_TRUE(register_as(admin_, "kiv_ess", "elsewhere:5000:10.9.9.9"));
    // Not even from that address may others replace what a trusted peer made.
    Peer claimant = other_;
    // With the address now matching, the rule on speaking for oneself is met, and the refusal must
    // come from who made the record.
    claimant.addr = "elsewhere:5000:10.9.9.9";
    EXPECT_FALSE(register_as(claimant, "tool", claimant.addr));
    EXPECT_TRUE(serve(other_, BT_BOOLEAN, "router", "delete_attrs",
                      {CrfcArg::strings(keys), CrfcArg::string("elsewhere:5000:10.9.9.9")})
                    .no());
}

TEST_F(RouterTrust, ListedHostsAreTrustedOverConnectionsOnly) {
    const std::string list = home_.file("etc/trusted_hosts");
    testkit::write_file(list, "# administration hosts\n192.0.2.10 localhost\n");
    // Set explicitly because the umask shapes a new file's mode, and the list counts only while
    // others may not write it.
    chmod(list.c_str(), 0644);
    const std::string admin = scramble("\\admin1 pw");
    ASSERT_TRUE(post(admin_, "admin_user_info", admin));

    struct Case {
        const char* what;
        std::string ip;
        mode_t mode;
        bool trusted;
    } cases[] = {
        {"listed IP", "192.0.2.10", 0644, true},
        {"listed name", "127.0.0.1", 0644, true},
        {"unlisted", "192.0.2.11", 0644, false},
        {"datagram", "", 0644, false},
        {"list others may write", "192.0.2.10", 0666, false},
    };
    // The remote peers have no user id, so trust can come only from the IP address and the list.
    // The last case repeats the first one's address and changes just the file mode.
    for (const Case& c : cases) {
        chmod(list.c_str(), c.mode);
        Peer remote{std::nullopt, c.ip};
        // An untrusted peer still gets a record, but with the password removed, so equality with
        // the full text is what shows trust.
        EXPECT_EQ(get(remote, "admin_user_info").text == admin, c.trusted) << c.what;
    }
}

TEST_F(RouterTrust, StopRequestsOfUntrustedPeersAreRefused) {
    // A void call returns no value that could tell refusal from success, so the message on
    // standard output is the evidence.
    testkit::CaptureFd out(1);
    serve(other_, BT_VOID, "router", "router_stop", {});
    std::string text = out.finish();
    EXPECT_NE(text.find("refused a stop request"), std::string::npos) << text;
}

}  // namespace
