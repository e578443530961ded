#include "tqc/image/mfil.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

class MfilTest : public testing::Test {
protected:
    ~MfilTest() override { mfil_clear_all(); }
};

std::string read_all(const char* name) {
    MFIL* s = mfil_open(name, "r");
    if (s == nullptr) return "<none>";
    std::string out;
    char c;
    while (mfil_read(&c, 1, 1, s) == 1) out += c;
    mfil_close(s);
    return out;
}

TEST_F(MfilTest, GrowsByteByByteAndReadsBackThroughAnotherStream) {
    const char* name = "$_754_$:attr:1";
    MFIL* w = mfil_open(name, "w");
    ASSERT_NE(w, nullptr);
    std::string written;
    for (int i = 0; i < 3000; i++) {
        char c = static_cast<char>('a' + i % 26);
        ASSERT_EQ(mfil_write(&c, 1, 1, w), 1u);
        written += c;
    }
    EXPECT_EQ(mfil_tell(w), 3000);
    EXPECT_EQ(read_all(name), written);
    mfil_close(w);
}

TEST_F(MfilTest, ModesCreateEmptyAndRefuse) {
    const char* name = "$_754_$:modes";
    EXPECT_EQ(mfil_open(name, "r"), nullptr) << "a missing file is not created for reading";
    EXPECT_EQ(mfil_open(name, "r+"), nullptr);
    EXPECT_EQ(mfil_open(name, "a"), nullptr) << "memory files take no other modes";
    ASSERT_TRUE(mfil_put(name, "hello", 5));
    EXPECT_EQ(read_all(name), "hello");

    MFIL* r = mfil_open(name, "rb");
    EXPECT_EQ(mfil_write("x", 1, 1, r), 0u) << "a read stream does not write";
    mfil_close(r);
    MFIL* w = mfil_open(name, "w");  // empties
    char c;
    EXPECT_EQ(mfil_read(&c, 1, 1, w), 0u) << "a write stream does not read";
    mfil_close(w);
    EXPECT_EQ(read_all(name), "");

    EXPECT_FALSE(mfil_put("plain-name", "x", 1));
    EXPECT_TRUE(mfil_is_memfile("$_754_$"));
    EXPECT_FALSE(mfil_is_memfile("$_754_"));
}

TEST_F(MfilTest, SeekPastTheEndLeavesZerosOnceWritten) {
    const char* name = "$_754_$:seek";
    MFIL* s = mfil_open(name, "w+");
    ASSERT_EQ(mfil_write("0123456789", 10, 1, s), 1u);
    ASSERT_TRUE(mfil_seek(s, 100, 1));
    EXPECT_EQ(mfil_size(s), 10) << "seeking alone does not lengthen the file";
    ASSERT_EQ(mfil_write("!", 1, 1, s), 1u);
    EXPECT_EQ(mfil_size(s), 111);
    ASSERT_TRUE(mfil_seek(s, 0, 0));
    char buf[111];
    ASSERT_EQ(mfil_read(buf, 111, 1, s), 1u);
    EXPECT_EQ(std::string(buf + 10, 100), std::string(100, '\0'));
    EXPECT_EQ(buf[110], '!');
    EXPECT_EQ(mfil_read(buf, 1, 1, s), 0u) << "nothing left at the end";
    EXPECT_FALSE(mfil_seek(s, -1, 0));
    EXPECT_FALSE(mfil_seek(s, 0, 7));
    ASSERT_TRUE(mfil_seek(s, -1, 2));
    EXPECT_EQ(mfil_tell(s), 110);
    mfil_close(s);
}

TEST_F(MfilTest, ExportPutsTheLengthInFront) {
    const char* name = "$_754_$:export";
    ASSERT_TRUE(mfil_put(name, "abcde", 5));
    MFIL* s = mfil_open(name, "r");
    const std::uint8_t* block = mfil_export(s);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 9),
              std::string("\0\0\0\5abcde", 9));
    mfil_close(s);
}

TEST_F(MfilTest, IdentityChangesWithEveryWriteAndReplacement) {
    const char* name = "$_754_$:identity";
    ASSERT_TRUE(mfil_put(name, "abc", 3));
    MFIL* s = mfil_open(name, "r");
    MfilIdentity before = *mfil_identity(s);
    EXPECT_EQ(*mfil_identity(s), before);
    mfil_close(s);
    ASSERT_TRUE(mfil_put(name, "abc", 3));  // same bytes, but written again
    s = mfil_open(name, "r");
    EXPECT_NE(*mfil_identity(s), before);
    mfil_close(s);
    ASSERT_TRUE(mfil_remove(name));
    EXPECT_FALSE(mfil_remove(name));
    EXPECT_EQ(mfil_open(name, "r"), nullptr);
}

TEST_F(MfilTest, DiskFilesBehaveAsStandardStreams) {
    testkit::TempDir dir;
    std::string path = dir.sub("lib.a");
    MFIL* w = mfil_open(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mfil_write("abcdef", 2, 3, w), 3u);
    EXPECT_EQ(mfil_export(w), nullptr);
    EXPECT_TRUE(mfil_close(w));
    EXPECT_EQ(testkit::read_file(path), "abcdef");

    MFIL* r = mfil_open(path.c_str(), "rb");
    EXPECT_EQ(mfil_size(r), 6);
    ASSERT_TRUE(mfil_seek(r, -2, 2));
    char buf[4] = {};
    EXPECT_EQ(mfil_read(buf, 1, 4, r), 2u);
    EXPECT_STREQ(buf, "ef");
    MfilIdentity id = *mfil_identity(r);
    mfil_close(r);

    // A file renamed into place is another file, even with the same bytes.
    testkit::write_file(path + ".new", "abcdef");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    r = mfil_open(path.c_str(), "rb");
    EXPECT_NE(*mfil_identity(r), id);
    mfil_close(r);

    testkit::CaptureFd err(2);
    EXPECT_EQ(mfil_open(dir.sub("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(err.finish(), "open file failed 2\n");
}

}  // namespace
