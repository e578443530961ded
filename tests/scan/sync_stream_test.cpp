// The wire primitives, the listing a daemon writes, and the client's reading
// of it, over a socket pair in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "scan/sync_fileops.h"
#include "scan/sync_pipeline.h"
#include "scan/sync_remote.h"
#include "sync_testkit.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Both ends of a connection; the writing end can be cut.
struct Wire {
    // fd[0] is read and fd[1] written; -1 marks an end that is already closed or was never opened.
    int fd[2] = {-1, -1};
    Wire() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Wire() {
        cut();
        if (fd[0] >= 0) close(fd[0]);
    }
    // May be called more than once: the -1 left behind keeps drain() and the destructor from
    // closing the same number again.
    void cut() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
    // Nothing reads while this writes, so the bytes must fit in the socket's buffer or the test
    // blocks. A failed assertion here returns from send() alone, not from the calling test.
    void send(const Bytes& b) { ASSERT_EQ(write(fd[1], b.data(), b.size()), ssize_t(b.size())); }
    // Cutting first lets the loop end at end of stream; with the writing end open, the last read
    // would wait forever. Nothing can be sent on this Wire afterwards.
    Bytes drain() {
        cut();
        Bytes out;
        unsigned char c;
        while (read(fd[0], &c, 1) == 1) out.push_back(c);
        return out;
    }
};

// The length goes out as a single byte, which is a whole varint only below 128, so longer names
// can't be built with this.
Bytes name(std::string_view n) {
    Bytes b{static_cast<unsigned char>(n.size())};
    b.insert(b.end(), n.begin(), n.end());
    return b;
}
// The size is a one-byte varint too, hence below 128. The mtime is four bytes, high byte first.
Bytes entry(std::string_view n, unsigned char size = 0) {
    Bytes b = name(n);
    b.push_back(size);
    b.insert(b.end(), {0, 0, 0, 0});  // mtime 0
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// An empty name, which closes the latest open entry. Files need one as well as directories: a root
// holding one file takes two entries and two leaves.
const Bytes LEAVE{0};

TEST(SyncWire, VarintsAndStringsEncodeAsSpecified) {
    const std::pair<std::uint32_t, Bytes> cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {300, {0x82, 0x2C}},
        {4294967295u, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    // Seven bits go in each byte, highest group first, with the top bit set on all but the last:
    // 300 = 2 * 128 + 44 gives 0x82, 0x2C.
    for (const auto& [value, bytes] : cases) {
        Wire w;
        SyncSockOut out(w.fd[1]);
        ASSERT_TRUE(sync_write_varint(out, value));
        out.close();
        EXPECT_EQ(w.drain(), bytes) << value;
        Wire r;
        r.send(bytes);
        SyncSockIn in(r.fd[0]);
        // Starts at a value that none of the cases uses, so a read that succeeds without storing
        // anything is noticed.
        std::uint32_t got = 1;
        EXPECT_TRUE(sync_read_varint(in, got));
        EXPECT_EQ(got, value);
    }
    Wire w;
    SyncSockOut out(w.fd[1]);
    // The name length 200 = 1 * 128 + 72 takes two bytes, 0x81 and 0x48, which gives the 2 + 200 +
    // 1 + 4 bytes checked below.
    ASSERT_TRUE(sync_write_entry(out, {std::string(200, 'n'), 3, 0x01020304}));
    out.close();
    Bytes b = w.drain();
    ASSERT_EQ(b.size(), 2 + 200 + 1 + 4u);
    EXPECT_EQ(b[0], 0x81);
    EXPECT_EQ(b[1], 0x48);
    EXPECT_EQ(Bytes(b.end() - 5, b.end()), (Bytes{3, 1, 2, 3, 4}));
}

TEST(SyncWire, MalformedAndCutInputIsRefused) {
    struct Case {
        Bytes bytes;
        int err;
    } cases[] = {
        {{0x81, 0x81, 0x81, 0x81, 0x81, 0x00}, EPROTO},  // six bytes
        {{0x90, 0x80, 0x80, 0x80, 0x00}, EPROTO},        // beyond 32 bits
        {{0x81, 0x00}, EPROTO},                          // a 128-byte name, longer than allowed
        {{0x05, 'a', 'b'}, EPIPE},                       // cut inside the name
    };
    for (const Case& c : cases) {
        Wire w;
        w.send(c.bytes);
        w.cut();
        SyncSockIn in(w.fd[0]);
        SyncWireEntry e;
        // Cleared so that the previous case's errno can't pass for this one's.
        errno = 0;
        // Names may have at most 100 bytes here. The 128-byte one must be refused on its length
        // alone: going on to read the name would meet the cut and give EPIPE.
        EXPECT_FALSE(sync_read_entry(in, e, 100));
        EXPECT_EQ(errno, c.err);
    }
}

TEST(SyncWire, TheDaemonListsTheTreeInPreOrder) {
    testkit::TempDir dir;
    std::string root = dir.sub("D");
    synctest::put(root + "/s/b", "bb", 77);
    Wire w;
    SyncSockOut out(w.fd[1]);
    SyncStreamWriter writer(out);
    auto scanner = sync_scanner_new(root, writer);
    auto sink = sync_null_sink_new();
    ASSERT_EQ(sync_pump(*scanner, *sink), 0);
    out.close();
    // Directories are listed with size 0 and mtime 0 whatever they have on disk; only the file
    // carries its 2 bytes and mtime 77. The three leaves close b, s and D.
    Bytes want = cat({entry("D"), entry("s"), name("b"), {2, 0, 0, 0, 77}, LEAVE, LEAVE, LEAVE});
    EXPECT_EQ(w.drain(), want);
}

// A listing read back against a destination tree.
class RemoteListing : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::string s = dir.sub("s"), d = dir.sub("d");
    Wire w;

    int pump() {
        SyncSockIn in(w.fd[0]);
        auto remover = sync_deleter_new();
        auto tracker = sync_dest_tracker_new(d, *remover);
        auto source = sync_remote_source_new(in, s, *tracker);
        auto sink = sync_comparator_new(s, d, SyncCompare::Attributes, true);
        int rc = sync_pump(*source, *sink);
        // Saved before the pipeline objects are destroyed, since their cleanup may change errno.
        err = errno;
        return rc;
    }
    // Means something only after pump() has returned -1.
    int err = 0;
};

TEST_F(RemoteListing, ACompleteListingCopiesAndDeletes) {
    synctest::put(s + "/a", "x");
    synctest::put(d + "/extra", "e");
    // The root's listed name is not used to find anything: its contents map straight onto s and d.
    // The writing end stays open, so the pump has to stop at the root's leave, not at end of
    // stream.
    w.send(cat({entry("whatever"), entry("a", 1), LEAVE, LEAVE}));
    ASSERT_EQ(pump(), 0);
    EXPECT_EQ(synctest::tree(d), synctest::tree(s));
}

// The local source root may be a link to the directory, as named.
TEST_F(RemoteListing, TheLocalSourceRootMayBeALink) {
    synctest::put(dir.sub("real/a"), "x");
    symlink(dir.sub("real").c_str(), s.c_str());
    w.send(cat({entry("whatever"), entry("a", 1), LEAVE, LEAVE}));
    ASSERT_EQ(pump(), 0);
    EXPECT_EQ(testkit::read_file(d + "/a"), "x");
}

TEST_F(RemoteListing, WireSizesCompareByTheirLow32Bits) {
    // A sparse destination file of 4 GiB + 5 bytes; the listing carries only
    // the low 32 bits of its source's size. (The local source is small, so
    // that a wrong copy stays cheap.)
    synctest::put(s + "/big", "12345", 1000);
    synctest::put(d + "/big", "", 1000);
    ASSERT_EQ(truncate((d + "/big").c_str(), (1LL << 32) + 5), 0);
    // truncate() has just changed the mtime, so it is put back to 1000, the 0x03E8 in the listing.
    // Size 5 then equals the low 32 bits of 4 GiB + 5, and the file counts as unchanged.
    timespec t[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, (d + "/big").c_str(), t, 0);
    struct stat before {
    }, after{};
    stat((d + "/big").c_str(), &before);
    w.send(cat({entry("root"), name("big"), {5, 0, 0, 0x03, 0xE8}, LEAVE, LEAVE}));
    ASSERT_EQ(pump(), 0);
    stat((d + "/big").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);  // left alone, not replaced
    EXPECT_EQ(after.st_size, (1LL << 32) + 5);
}

TEST_F(RemoteListing, ACutConnectionFailsAndDeletesNothingMore) {
    synctest::put(s + "/sub/a", "x");
    synctest::put(d + "/sub/unlisted", "u");
    synctest::put(d + "/later", "l");
    // No leave for sub arrives, so nothing yet says that "unlisted" is absent from the source; the
    // same holds for "later" in the root.
    w.send(cat({entry("root"), entry("sub"), entry("a", 1)}));
    w.cut();
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(err, EPIPE);
    EXPECT_EQ(testkit::read_file(d + "/sub/unlisted"), "u");
    EXPECT_EQ(testkit::read_file(d + "/later"), "l");
}

TEST_F(RemoteListing, NamesThatLeaveTheDestinationAreRefused) {
    synctest::put(dir.sub("victim"), "v");
    mkdir(s.c_str(), 0755);
    const Bytes listings[] = {
        cat({entry("root"), entry(".."), LEAVE, LEAVE}),
        cat({entry("root"), entry("."), LEAVE, LEAVE}),
        cat({entry("root"), entry("x/../../victim"), LEAVE, LEAVE}),
        cat({entry("root"), entry(std::string_view("a\0b", 3)), LEAVE, LEAVE}),
        LEAVE,  // a leave marker before any entry
    };
    // The victim lies beside d, where d/x/../../victim would lead: x/.. is d again, and the second
    // .. is its parent.
    for (const Bytes& listing : listings) {
        Wire fresh;
        // Each listing gets its own connection, as a refused one may leave unread bytes. fresh
        // takes over the old pair and closes it at the end of the round.
        std::swap(w.fd, fresh.fd);
        w.send(listing);
        w.cut();
        EXPECT_EQ(pump(), -1);
        EXPECT_EQ(err, EPROTO);
        EXPECT_EQ(testkit::read_file(dir.sub("victim")), "v");
        EXPECT_TRUE(synctest::tree(d).empty());
    }
}

// The daemon lists a directory "l" with contents, but here "l" is a link
// in the source and the destination: its contents are passed over, the
// rest of the listing still counts, and nothing is written through a link.
TEST_F(RemoteListing, ContentsUnderANameThatIsALinkHereAreNotFollowed) {
    std::string away = dir.sub("away");
    synctest::put(away + "/f", "outside");
    synctest::put(s + "/after", "a");
    mkdir(d.c_str(), 0755);
    symlink(away.c_str(), (s + "/l").c_str());
    symlink(away.c_str(), (d + "/l").c_str());
    auto before = synctest::tree(away);
    // Below l come f and sub/g. The three leaves after g close g, sub and l, so skipping must
    // count levels: stopping at the first leave would misplace "after".
    w.send(cat({entry("root"), entry("l"), entry("f", 1), LEAVE, entry("sub"), entry("g", 1), LEAVE,
                LEAVE, LEAVE, entry("after", 1), LEAVE, LEAVE}));
    ASSERT_EQ(pump(), 0);
    EXPECT_EQ(synctest::tree(away), before);
    EXPECT_EQ(synctest::tree(d), synctest::tree(s));
}

TEST_F(RemoteListing, NestingIsBounded) {
    std::string local = s;
    // Makes s and SYNC_MAX_DEPTH + 2 levels of n below it, as many as the listing names, so the
    // refusal can't come from a directory that does not exist here.
    for (int i = 0; i <= SYNC_MAX_DEPTH + 2; ++i, local += "/n") mkdir(local.c_str(), 0755);
    Bytes deep = entry("root");
    for (int i = 0; i <= SYNC_MAX_DEPTH + 1; ++i) deep = cat({deep, entry("n")});
    w.send(deep);
    w.cut();
    EXPECT_EQ(pump(), -1);
    // EPROTO rather than EPIPE shows that the depth limit was met before the cut end of the
    // listing.
    EXPECT_EQ(err, EPROTO);
}

// Trailing slashes don't count as an empty last component, joining leaves one slash between the
// parts, and trimming never turns the root into an empty path.
TEST(SyncFileops, PathHelpers) {
    EXPECT_EQ(sync_path_dirname("/a/b/"), "/a");
    EXPECT_EQ(sync_path_dirname("/a"), "/");
    EXPECT_EQ(sync_path_dirname("a"), ".");
    EXPECT_EQ(sync_path_basename("/a/b/"), "b");
    EXPECT_EQ(sync_path_join("a/", "/b"), "a/b");
    EXPECT_EQ(sync_path_join("/", "b"), "/b");
    EXPECT_EQ(sync_path_trim("s//"), "s");
    EXPECT_EQ(sync_path_trim("/"), "/");
}

}  // namespace
