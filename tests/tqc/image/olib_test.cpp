#include "tqc/image/olib.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image_fixture.h"
#include "platform/fs.h"
#include "testkit.h"

extern char** environ;

using namespace fixture;

namespace {

class OlibTest : public testing::Test {
protected:
    ~OlibTest() override {
        emi_clear(0);
        mfil_clear_all();
    }

    // The bytes of the demo module's object file under another name.
    std::string object_file(const char* module) {
        const char* name = "$_754_$:olib:object";
        EXPECT_TRUE(olib_write(make_demo(ctx_.id(), module), name));
        return memfile_bytes(name);
    }

    struct Walked {
        std::vector<std::string> names;
        OlibNext end;
    };
    // Walks a library, reading every module at the offset handed back.
    Walked walk(const char* path) {
        Walked w{{}, OlibNext::Failed};
        OLIB* lib = olib_open(ctx_.id(), path);
        if (lib == nullptr) return w;
        OlibMember m{};
        while ((w.end = olib_next(lib, &m)) == OlibNext::Member) {
            OIMG* img = Oimg_read(ctx_.id(), m.stream, true);
            EXPECT_NE(img, nullptr) << m.name;
            if (img != nullptr) {
                EXPECT_STREQ(oimg_get_name(img), m.name);
                EXPECT_EQ(img->start, m.offset) << "the module is read where the walk stopped";
            }
            w.names.emplace_back(m.name);
        }
        return w;
    }

    // A plain archive member by hand: header, data, padding.
    static std::string ar_member(const std::string& name, const std::string& data) {
        char h[61];
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0",
                      "644", data.size());
        return std::string(h, 60) + data + (data.size() % 2 ? "\n" : "");
    }

    MtxScope ctx_{MTX_OPEN()};
};

using Names = std::vector<std::string>;

TEST_F(OlibTest, ArchiveWrittenByUsFindsEveryMember) {
    OIMG* imgs[] = {make_demo(ctx_.id(), "a"), make_demo(ctx_.id(), "bb"),
                    make_demo(ctx_.id(), "a_module_with_a_long_name")};
    const char* lib = "$_754_$:lib.a";
    ASSERT_TRUE(olib_write_archive(imgs, lib));
    EXPECT_EQ(memfile_bytes(lib).substr(0, 8), "!<arch>\n");
    Walked w = walk(lib);
    EXPECT_EQ(w.names, (Names{"a", "bb", "a_module_with_a_long_name"}));
    EXPECT_EQ(w.end, OlibNext::End);
}

TEST_F(OlibTest, HandMadeArchiveSkipsTablesAndPadding) {
    std::string odd = object_file("odd");  // name length 4: an odd-sized member
    ASSERT_EQ(odd.size() % 2, 1u);
    std::string bytes = "!<arch>\n" + ar_member("//", "a_long_member_name.tqo/\n") +
                        ar_member("/", std::string(4, '\0')) + ar_member("odd.tqo/", odd) +
                        ar_member("/0", object_file("even"));
    const char* lib = "$_754_$:hand.a";
    ASSERT_TRUE(mfil_put(lib, bytes.data(), bytes.size()));
    Walked w = walk(lib);
    EXPECT_EQ(w.names, (Names{"odd", "even"}));
    EXPECT_EQ(w.end, OlibNext::End);
}

TEST_F(OlibTest, ArchiveOfTheSystemArchiver) {
    if (access("/usr/bin/ar", X_OK) != 0) GTEST_SKIP() << "no archiver";
    testkit::TempDir dir;
    std::string first = dir.sub("first_module_object.tqo"), second = dir.sub("m2.tqo");
    ASSERT_TRUE(olib_write(make_demo(ctx_.id(), "first"), first.c_str()));
    ASSERT_TRUE(olib_write(make_demo(ctx_.id(), "second"), second.c_str()));
    std::string lib = dir.sub("lib.a");
    const char* argv[] = {"ar", "rcs", lib.c_str(), first.c_str(), second.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/ar", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Walked w = walk(lib.c_str());
    EXPECT_EQ(w.names, (Names{"first", "second"}));
    EXPECT_EQ(w.end, OlibNext::End);
}

// AIX small format: a 68-byte file header with the first member's offset in
// bytes 32-43; members of an 88-byte header (next member in bytes 12-23, name
// length in 84-87), the name, padding to even, "`\n" and the data.
TEST_F(OlibTest, AixArchive) {
    std::string one = object_file("one"), two = object_file("two");
    auto member = [](const std::string& name, const std::string& data, long next) {
        char h[128];
        std::snprintf(h, sizeof h, "%-12zu%-12ld%-12s%-12s%-12s%-12s%-12s%-4zu", data.size(), next,
                      "0", "0", "0", "0", "644", name.size());
        std::string m = std::string(h, 88) + name;
        if (m.size() % 2) m += '\0';
        return m + "`\n" + data;
    };
    std::string m1 = member("one.o", one, 0);
    long second = 68 + static_cast<long>(m1.size());
    if (second % 2) second++;
    m1 = member("one.o", one, second);
    std::string bytes = "<aiaff>\n" + std::string(24, ' ');
    char first[13];
    std::snprintf(first, sizeof first, "%-12d", 68);
    bytes += first;
    bytes.resize(68, ' ');
    bytes += m1;
    if (bytes.size() % 2) bytes += '\0';
    bytes += member("two.o", two, 0);
    const char* lib = "$_754_$:aix.a";
    ASSERT_TRUE(mfil_put(lib, bytes.data(), bytes.size()));
    Walked w = walk(lib);
    EXPECT_EQ(w.names, (Names{"one", "two"}));
    EXPECT_EQ(w.end, OlibNext::End);
}

TEST_F(OlibTest, SingleObjectFile) {
    testkit::TempDir dir;
    std::string path = dir.sub("m.tqo");
    ASSERT_TRUE(olib_write(make_demo(ctx_.id(), "single"), path.c_str()));
    std::string bytes = testkit::read_file(path);
    EXPECT_EQ(bytes.substr(0, 16), "!<oimg>\nstd3.0  ");
    EXPECT_EQ(get_word(bytes, 16), 7u);
    EXPECT_EQ(bytes.substr(27, 4), "OIMG");
    Walked w = walk(path.c_str());
    EXPECT_EQ(w.names, Names{"single"});
    EXPECT_EQ(w.end, OlibNext::End);
}

TEST_F(OlibTest, WhatIsNoLibrary) {
    testkit::TempDir dir;
    std::string text = dir.sub("notes.txt");
    testkit::write_file(text, "just some text\n");
    EXPECT_EQ(olib_open(ctx_.id(), text.c_str()), nullptr);
    EXPECT_EQ(emi_gettop(0), "File " + text + " does not contain Taqen object code");
    {
        testkit::CaptureFd err(2);
        EXPECT_EQ(olib_open(ctx_.id(), dir.sub("missing.a").c_str()), nullptr);
    }
    EXPECT_EQ(emi_top(0), MSG_OLIB_CANNOT_OPEN);
    EXPECT_EQ(olib_open(ctx_.id(), "$_754_$:missing"), nullptr);
    EXPECT_EQ(emi_top(0), MSG_OLIB_CANNOT_OPEN);
}

TEST_F(OlibTest, BadMembersFailTheWalk) {
    std::string good = object_file("good");
    std::string other_tag = good;
    other_tag.replace(8, 8, "std9.9  ");
    std::string cut = "!<arch>\n" + ar_member("good.tqo/", good);
    cut.resize(cut.size() - 100);
    struct Case {
        const char* what;
        std::string bytes;
        int msgno;
    } cases[] = {
        {"a text member", "!<arch>\n" + ar_member("good/", good) + ar_member("t/", "text\n"), 1502},
        {"another format", "!<arch>\n" + ar_member("x/", other_tag), 1503},
        {"a member cut short", cut, 1502},
        {"a header without its terminator",
         "!<arch>\n" + ar_member("good/", good) + std::string(60, ' '), 1502},
        {"a name without its NUL",
         [&] {
             std::string b = good;
             b[20 + 4] = 'x';
             return std::string("!<arch>\n") + ar_member("n/", b);
         }(),
         1502},
    };
    for (const Case& c : cases) {
        const char* lib = "$_754_$:bad.a";
        ASSERT_TRUE(mfil_put(lib, c.bytes.data(), c.bytes.size()));
        Walked w = walk(lib);
        EXPECT_EQ(w.end, OlibNext::Failed) << c.what;
        EXPECT_EQ(emi_top(0), c.msgno) << c.what;
        emi_clear(0);
    }
    ASSERT_TRUE(mfil_put("$_754_$:tag", other_tag.data(), other_tag.size()));
    walk("$_754_$:tag");
    EXPECT_EQ(emi_gettop(0),
              "Taqen object code format mismatch, file $_754_$:tag contains std9.9  , expected "
              "std3.0  ");
}

TEST_F(OlibTest, WritingReplacesTheFileWhole) {
    testkit::TempDir dir;
    std::string path = dir.sub("lib.a");
    OIMG* imgs[] = {make_demo(ctx_.id(), "v1")};
    ASSERT_TRUE(olib_write_archive(imgs, path.c_str()));
    MFIL* old = mfil_open(path.c_str(), "rb");
    MfilIdentity before = *mfil_identity(old);
    imgs[0] = make_demo(ctx_.id(), "v2");
    ASSERT_TRUE(olib_write_archive(imgs, path.c_str()));
    EXPECT_EQ(*mfil_identity(old), before) << "a reader keeps the file it opened";
    mfil_close(old);
    EXPECT_EQ(walk(path.c_str()).names, Names{"v2"});
    EXPECT_EQ(fs_readdir(dir.path().c_str())->size(), 1u) << "no temporary file is left";

    EXPECT_FALSE(olib_write(imgs[0], dir.sub("no/such/dir.a").c_str()));
    EXPECT_EQ(emi_top(0), MSG_OLIB_CANNOT_OPEN);
}

// A library replaced after it was opened is noticed by its identity; the
// process cannot go on with half a module.
TEST_F(OlibTest, ReplacedLibraryEndsTheProcess) {
    testkit::TempDir dir;
    std::string path = dir.sub("lib.a");
    OIMG* imgs[] = {make_demo(ctx_.id(), "m")};
    ASSERT_TRUE(olib_write_archive(imgs, path.c_str()));
    OLIB* lib = olib_open(ctx_.id(), path.c_str());
    MfilIdentity identity = olib_identity(lib);
    OlibMember m{};
    ASSERT_EQ(olib_next(lib, &m), OlibNext::Member);
    long offset = m.offset;
    OIMG* dir_read = Oimg_read(ctx_.id(), m.stream, false, &identity);
    ASSERT_NE(dir_read, nullptr);
    olib_close(lib);

    imgs[0] = make_demo(ctx_.id(), "m");
    ASSERT_TRUE(olib_write_archive(imgs, path.c_str()));  // same bytes, another file
    auto reopen = [&] {
        MFIL* s = mfil_open(path.c_str(), "rb");
        mfil_seek(s, offset, 0);
        return s;
    };
    const char* text = "Cannot read Taqen library.\nLibrary file was probably updated";
    EXPECT_EXIT(Oimg_read(ctx_.id(), reopen(), false, &identity), testing::ExitedWithCode(1), text);
    EXPECT_EXIT(Oimg_readseg(ctx_.id(), dir_read, reopen(), OSID_INST), testing::ExitedWithCode(1),
                text);
}

}  // namespace
