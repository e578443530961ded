// The remote file copy between this process and a scripted host on loopback
// whose server side is the module's own server entries.
#include "client/rcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "svc/netpass.h"
#include "testkit.h"

namespace {

using namespace std::string_literals;
using testkit::read_file;
using testkit::write_file;

// The scripted host, ended when the object goes: it ends by itself once
// its standard input closes.
class Peer {
public:
    Peer()
        : password_("KIV_PEER_PASSWORD", "pw"),
          log_("KIV_PEER_LOG", dir_.sub("log").c_str()),
          process_(KIV_RCP_PEER, {dir_.path(), false}),
          port_(std::atoi(process_.first_line().c_str())) {}
    int port() const { return port_; }
    std::string log() const { return read_file(dir_.sub("log")); }
    // The peer's current directory.
    const testkit::TempDir& home() const { return dir_; }

private:
    testkit::TempDir dir_;
    testkit::ScopedEnv password_;
    testkit::ScopedEnv log_;
    testkit::PeerProcess process_;
    int port_ = 0;
};

class RcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        Net_ClearPasswords();
        ASSERT_TRUE(Net_AddPassword("pw"));
        opt.port = peer.port();
    }
    void TearDown() override { Net_ClearPasswords(); }

    int copy(std::vector<std::string> args) {
        testkit::CaptureFd err(2);
        int rc = rcp_copy(opt, args, &last);
        shown = err.finish();
        return rc;
    }
    std::string remote(const std::string& path) const { return "127.0.0.1:" + path; }

    Peer peer;
    RcpOptions opt;
    testkit::TempDir here;
    testkit::TempDir there;
    std::string last;
    std::string shown;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(RcpTest, UploadsSeveralFilesIntoARemoteDirectoryWithTimesAndModes) {
    write_file(here.sub("a"), "alpha");
    write_file(here.sub("b"), std::string(1500, 'b'));  // more than one piece
    chmod(here.sub("b").c_str(), 0640);
    timeval tv[2] = {{1000000001, 0}, {1000000001, 0}};
    utimes(here.sub("a").c_str(), tv);
    opt.preserve = true;
    EXPECT_EQ(copy({here.sub("a"), here.sub("b"), remote(there.path())}), 0) << shown;
    EXPECT_EQ(read_file(there.sub("a")), "alpha");
    EXPECT_EQ(read_file(there.sub("b")), std::string(1500, 'b'));
    EXPECT_EQ(mode_of(there.sub("b")), 0640u);
    struct stat st {};
    stat(there.sub("a").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000001);
    // The receiving entry got its one target and the directory flag.
    EXPECT_EQ(peer.log(), "rcp -p -d -t " + there.path() + "\n");
}

TEST_F(RcpTest, TwoSourcesOntoARemoteFileAreRefusedByTheReceiver) {
    write_file(here.sub("a"), "x");
    write_file(there.sub("file"), "keep");
    EXPECT_EQ(copy({here.sub("a"), here.sub("a"), remote(there.sub("file"))}), -1);
    EXPECT_NE(last.find("Not a directory"), std::string::npos) << last;
    EXPECT_EQ(read_file(there.sub("file")), "keep");
}

TEST_F(RcpTest, DownloadsATreeWhoseNameNeedsQuoting) {
    std::string odd = there.sub("it's $x; y");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((odd + "/sub").c_str(), 0700), 0);
    write_file(odd + "/one", "1");
    write_file(odd + "/sub/two", "22");
    opt.recursive = true;
    EXPECT_EQ(copy({remote(odd), here.path()}), 0) << shown;
    EXPECT_EQ(read_file(here.sub("it's $x; y/one")), "1");
    EXPECT_EQ(read_file(here.sub("it's $x; y/sub/two")), "22");
    EXPECT_EQ(mode_of(here.sub("it's $x; y/sub")) & 0700, 0700u);
    // Without -r a directory is refused by the sender.
    opt.recursive = false;
    EXPECT_EQ(copy({remote(odd), here.sub("again")}), 1);
    EXPECT_NE(last.find("not a plain file"), std::string::npos) << last;
}

TEST_F(RcpTest, DryRunCountsFilesAndWritesNothing) {
    ASSERT_EQ(mkdir(there.sub("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(there.sub("t/d").c_str(), 0755), 0);
    write_file(there.sub("t/x"), "x");
    write_file(there.sub("t/d/y"), "y");
    opt.recursive = true;
    opt.dry_run = true;
    EXPECT_EQ(copy({remote(there.sub("t")), here.path()}), 2) << shown;
    EXPECT_FALSE(std::ifstream(here.sub("t")).good());
    // Uploading in dry-run mode opens no connection at all.
    EXPECT_EQ(copy({there.sub("t"), remote(here.path())}), 2);
    EXPECT_EQ(peer.log().find("-t"), std::string::npos);
}

TEST_F(RcpTest, SkipModeLeavesAMatchingFileAlone) {
    write_file(there.sub("f"), "new!");
    write_file(here.sub("f"), "old!");
    timeval tv[2] = {{1001, 0}, {1001, 0}};
    utimes(there.sub("f").c_str(), tv);
    timeval local[2] = {{1000, 0}, {1000, 0}};
    utimes(here.sub("f").c_str(), local);
    opt.preserve = true;
    opt.skip_same = true;
    EXPECT_EQ(copy({remote(there.sub("f")), here.sub("f")}), 0) << shown;
    EXPECT_EQ(read_file(here.sub("f")), "old!");
    opt.skip_same = false;
    EXPECT_EQ(copy({remote(there.sub("f")), here.sub("f")}), 0) << shown;
    EXPECT_EQ(read_file(here.sub("f")), "new!");
}

TEST_F(RcpTest, AHostileSenderStaysInsideTheTargetAndGetsNoSetIdBits) {
    struct {
        std::string records;
        const char* made;  // relative to the target; empty: nothing
        mode_t mode;
    } cases[] = {
        {"C0644 3 ../evil\nabc\0"s, "", 0},
        {"C0644 3 a/b\nabc\0"s, "", 0},
        {"D0755 0 ..\nE\n"s, "", 0},
        {"C4755 3 tool\nabc\0"s, "tool", 0755},
        {"C2644 3 data\nabc\0"s, "data", 0644},
    };
    for (auto& c : cases) {
        testkit::TempDir target;
        std::string script = here.sub("script");
        write_file(script, c.records);
        testkit::ScopedEnv env("KIV_PEER_SCRIPT", script.c_str());
        Peer hostile;
        opt.port = hostile.port();
        opt.preserve = true;
        copy({remote("anything"), target.path()});
        EXPECT_FALSE(std::ifstream(target.sub("../evil")).good()) << c.records;
        if (*c.made) {
            EXPECT_EQ(read_file(target.sub(c.made)), "abc") << c.records;
            EXPECT_EQ(mode_of(target.sub(c.made)), c.mode) << c.records;
        } else {
            EXPECT_NE(last.find("invalid protocol"), std::string::npos) << c.records << last;
        }
    }
}

// Links in the target, to a file and to a directory outside it: the sender's
// file and directory records are refused there, and what the links point to
// keeps its data and its mode.
TEST_F(RcpTest, TheReceiverNeverWritesOrChangesModesThroughALink) {
    const std::string cases[] = {
        "C0777 3 tool\nabc\0"s,
        "D0777 0 dir\nC0777 3 f\nabc\0E\n"s,
        "T1000 0 1000 0\nC0777 3 tool\nabc\0"s,
    };
    for (const std::string& records : cases) {
        testkit::TempDir target, away;
        write_file(away.sub("file"), "mine");
        chmod(away.sub("file").c_str(), 0600);
        chmod(away.path().c_str(), 0700);
        ASSERT_EQ(symlink(away.sub("file").c_str(), target.sub("tool").c_str()), 0);
        ASSERT_EQ(symlink(away.path().c_str(), target.sub("dir").c_str()), 0);
        std::string script = here.sub("script");
        write_file(script, records);
        testkit::ScopedEnv env("KIV_PEER_SCRIPT", script.c_str());
        Peer hostile;
        opt.port = hostile.port();
        opt.preserve = true;
        EXPECT_NE(copy({remote("anything"), target.path()}), 0) << records;  // reported
        EXPECT_EQ(read_file(away.sub("file")), "mine") << records;
        EXPECT_EQ(mode_of(away.sub("file")), 0600u) << records;
        EXPECT_EQ(mode_of(away.path()), 0700u) << records;
        EXPECT_FALSE(std::ifstream(away.sub("f")).good()) << records;
    }
}

TEST_F(RcpTest, LocalCopies) {
    write_file(here.sub("f"), "data");
    EXPECT_EQ(copy({here.sub("f"), here.sub("f")}), 1);
    EXPECT_EQ(read_file(here.sub("f")), "data");  // not truncated
    ASSERT_EQ(link(here.sub("f").c_str(), here.sub("g").c_str()), 0);
    EXPECT_EQ(copy({here.sub("f"), here.sub("g")}), 1);
    EXPECT_EQ(read_file(here.sub("f")), "data");
    EXPECT_EQ(copy({here.sub("f"), there.path()}), 0);
    EXPECT_EQ(read_file(there.sub("f")), "data");
    EXPECT_EQ(copy({here.sub("none"), there.sub("x")}), 1);
    EXPECT_EQ(last, "rcp: source cannot be opened\n");
}

// A local copy replaces its target by a new file renamed over it: a link
// there is refused, not followed, and a copy cut short leaves the old file.
TEST_F(RcpTest, ALocalCopyNeverWritesThroughALinkOrLeavesATargetCut) {
    testkit::TempDir away;
    write_file(away.sub("victim"), "theirs");
    write_file(here.sub("f"), std::string(64 * 1024, 'x'));
    ASSERT_EQ(symlink(away.sub("victim").c_str(), there.sub("to_file").c_str()), 0);
    ASSERT_EQ(symlink(away.sub("new").c_str(), there.sub("dangling").c_str()), 0);
    for (const char* name : {"to_file", "dangling"}) {
        EXPECT_EQ(copy({here.sub("f"), there.sub(name)}), 1) << name;
        EXPECT_EQ(last, "rcp: "s + there.sub(name) + ": not a plain file\n") << name;
    }
    EXPECT_EQ(read_file(away.sub("victim")), "theirs");
    EXPECT_FALSE(std::ifstream(away.sub("new")).good());

    // The old target keeps its mode when replaced; the source's is not taken.
    write_file(there.sub("old"), "old");
    ASSERT_EQ(chmod(there.sub("old").c_str(), 0640), 0);
    EXPECT_EQ(copy({here.sub("f"), there.sub("old")}), 0);
    EXPECT_EQ(read_file(there.sub("old")), read_file(here.sub("f")));
    EXPECT_EQ(mode_of(there.sub("old")), 0640u);

    // A write that fails (the file-size limit of the copying child) leaves
    // the target as it was and nothing beside it.
    write_file(there.sub("old"), "old");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit lim{4096, 4096};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string ignored;
        _exit(rcp_copy(opt, {here.sub("f"), there.sub("old")}, &ignored) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(read_file(there.sub("old")), "old");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(there.path()))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "old", "to_file"}));
}

TEST_F(RcpTest, AnUnreachableSourceIsCountedAndTheOthersGoOn) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);  // nothing listens there now
    write_file(here.sub("f"), "data");
    opt.port = ntohs(sa.sin_port);
    EXPECT_EQ(copy({remote("/x"), here.sub("f"), there.path()}), 1);
    EXPECT_EQ(last, "rcp: rcmd: 127.0.0.1\n");
    EXPECT_EQ(read_file(there.sub("f")), "data");
}

TEST_F(RcpTest, ANameWithALineEndIsNotSent) {
    std::string name = here.sub("x\nC0644 1 y");
    write_file(name, "z");
    EXPECT_EQ(copy({name, remote(there.path())}), 1);
    EXPECT_NE(last.find("line end"), std::string::npos);
    EXPECT_FALSE(std::ifstream(there.sub("y")).good());
}

TEST_F(RcpTest, ThirdPartyCopyRunsOnTheSourceHostWithQuotedPaths) {
    EXPECT_EQ(copy({remote("/a b/*.c"), "bob@far:/in$"}), 1);  // the peer's answer is shown
    EXPECT_EQ(last, "rcp: done\n");
    EXPECT_EQ(peer.log(), "rcp /a\\ b/*.c bob@far:/in\\$\n");
}

TEST(RcpPieces, Rules) {
    EXPECT_TRUE(rcp_same_time(10, 1000, 10, 1001));
    EXPECT_FALSE(rcp_same_time(10, 1000, 10, 1002));
    EXPECT_FALSE(rcp_same_time(11, 1001, 10, 1001));
    EXPECT_EQ(rcp_find_host_separator("host:/p", ':'), 4u);
    EXPECT_EQ(rcp_find_host_separator("./a:b", ':'), std::string::npos);
    EXPECT_EQ(rcp_find_host_separator(":p", ':'), std::string::npos);
    EXPECT_EQ(rcp_find_host_separator("h#p", '#'), 1u);
    EXPECT_EQ(rcp_remote_quote("a b;$`'\"\n*?[x]"), "a\\ b\\;\\$\\`\\'\\\"'\n'*?[x]");
    testkit::CaptureFd err(2);
    EXPECT_TRUE(rcp_check_user_name("ann_b-2"));
    EXPECT_FALSE(rcp_check_user_name("ann.b"));
    EXPECT_EQ(err.finish(), "rcp: invalid user name ann.b\n");
}

TEST(RcpSetup, TooFewArgumentsShowTheUsage) {
    std::string last;
    testkit::CaptureFd err(2);
    EXPECT_EQ(rcp_copy({}, {"one"}, &last), -1);
    err.finish();
    EXPECT_EQ(last, "use: rcp [-psnb] f1 f2\n     rcp [-rbpsn] f1 ... fn directory\n");
}

TEST_F(RcpTest, AnEmptyRemotePathIsTheRemoteCurrentDirectory) {
    write_file(here.sub("a"), "x");
    copy({here.sub("a"), "127.0.0.1:"});
    EXPECT_EQ(peer.log(), "rcp -t .\n");
    EXPECT_EQ(read_file(peer.home().sub("a")), "x");
}

}  // namespace
