/*
 * Tests the preference store: how text becomes sections and keys, how values are read by type,
 * which keys are written back and how the file is replaced. The helpers load and save pass through
 * real temporary files, so the tests of a single PREF object share nothing. ProductPrefTest works
 * on the product's own store instead, which pref_Init builds from defaults, the caller's entries,
 * the system file and the user's file. A write flag on each key links the halves: setting and
 * loading decide it, saving obeys it.
 */
#include "base/pref.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/product.h"
#include "platform/host.h"
#include "pref_home.h"
#include "testkit.h"

namespace {

using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// The default mode 1 flags the loaded keys for writing, so that saving the result gives their text
// again. A null default_section leaves keys before the first header without a home.
PREF load(const std::string& text, const char* default_section = "Options", int mode = 1) {
    TempDir dir;
    write_file(dir.sub("f.ini"), text);
    PREF pref;
    EXPECT_TRUE(Pref_Load(pref, dir.sub("f.ini").c_str(), default_section, mode));
    return pref;
}

std::string save(const PREF& pref) {
    TempDir dir;
    EXPECT_TRUE(Pref_Save(pref, dir.sub("out.ini").c_str()));
    return read_file(dir.sub("out.ini"));
}

TEST(PrefLoad, LinesBecomeSectionsKeysAndComments) {
    // An indented line continues the one before it, even across an empty line, so "long" collects
    // "one two three". A line is split at its first "=" or ":", and later ones belong to the
    // value. Headers without a name are ignored, which is why "kept" still lands in Colours.
    PREF pref = load(
        "database = /dbs/test1\n"  // before any header: the default section
        "# a comment\n"
        "\n"
        "[ Colours ]\n"
        "fore: red\n"
        "no separator here\n"
        "back =blue = dark\n"
        "long = one\n"
        "   two\n"
        "\n"
        "\tthree\n"
        "[]\n"
        "[ ]\n"
        "kept = in Colours\n"
        "[Joined]\n"
        "  x = 1\n"
        "[Open\n"
        "; last\n");
    EXPECT_EQ(Pref_Get(pref, "options", "DATABASE"), "/dbs/test1");
    // A comment is stored as a key named "#Comment" in its place among the others: offset 0 is the
    // database, offset 1 this comment.
    EXPECT_EQ(Pref_GetOffset(pref, "Options", 1), "#Comment=# a comment");
    EXPECT_EQ(Pref_Get(pref, "Colours", "fore"), "red");
    EXPECT_EQ(Pref_Get(pref, "Colours", "back"), "blue = dark");
    EXPECT_EQ(Pref_Get(pref, "Colours", "long"), "one two three");
    EXPECT_EQ(Pref_Get(pref, "Colours", "kept"), "in Colours");
    EXPECT_FALSE(Pref_IsThere(pref, "Colours", "no separator here"));
    // The six are fore, back, long, kept, "[Joined] x" and the last comment. Lines without a
    // separator, including "[Open", are dropped.
    EXPECT_EQ(Pref_GetCount(pref, "Colours"), 6);
    // A header joined with the indented line after it no longer ends in "]":
    // it is a key line of the section before.
    EXPECT_FALSE(Pref_IsSection(pref, "Joined"));
    EXPECT_EQ(Pref_Get(pref, "Colours", "[Joined] x"), "1");
    EXPECT_EQ(Pref_Get(pref, "Colours", "#Comment"), "; last");
    EXPECT_FALSE(Pref_IsSection(pref, ""));

    // Without a default section, keys before the first header are dropped.
    PREF bare = load("a = 1\n[S]\nb = 2\n", nullptr);
    EXPECT_EQ(bare.sections.size(), 1u);
    EXPECT_EQ(Pref_Get(bare, "S", "b"), "2");
}

TEST(PrefLoad, LongLinesComeInPiecesAndMissingFilesChangeNothing) {
    std::string value(5000, 'v');
    PREF pref = load("[S]\nk = " + value + "\n");
    // The first 4096 characters form one line; the rest starts a line of its own.
    EXPECT_EQ(Pref_Get(pref, "S", "k"), value.substr(0, 4096 - 4));
    EXPECT_EQ(Pref_GetCount(pref, "S"), 1);

    // A second key that is not in any file shows that the failed load neither clears nor reduces
    // what is there.
    Pref_Set(pref, "S", "extra", "1", 0);
    errno = 0;
    EXPECT_FALSE(Pref_Load(pref, "/nonexistent/dir/f.ini", "Options", 1));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Pref_GetCount(pref, "S"), 2);
}

TEST(PrefSet, ModesDecideTheWriteFlagAndASetKeyMovesToTheEnd) {
    // Mode 0 clears the flag and 1 sets it. Mode 2 sets it when the value changes and otherwise
    // keeps it as it was, so an equal value does not clear it. Mode 7, standing for other numbers,
    // keeps it in either case.
    struct Case {
        const char* value;
        int mode;
        bool was_flagged;
        bool flagged;
    } cases[] = {
        {"same", 0, true, false},   {"other", 1, false, true}, {"same", 2, false, false},
        {"same", 2, true, true},    {"other", 2, false, true}, {"other", 7, true, true},
        {"other", 7, false, false},
    };
    for (const auto& c : cases) {
        PREF pref;
        Pref_Create(pref, {{"S", "k", "same"}, {"S", "after", "x"}});
        // Brings the flag into its starting state by way of modes 1 and 0. This moves "k" to the
        // end, so "after" is set again to put "k" first; only then can the tested call be seen to
        // move it.
        Pref_Set(pref, "S", "k", "same", c.was_flagged ? 1 : 0);
        Pref_Set(pref, "S", "after", "x", 0);
        ASSERT_TRUE(Pref_Set(pref, "s", "K", c.value, c.mode));
        EXPECT_EQ(Pref_GetOffsetName(pref, "S", 1), "k") << c.mode;  // keeps its name
        EXPECT_EQ(Pref_GetOffsetValue(pref, "S", 1), c.value);
        EXPECT_EQ(pref.sections[0].keys[1].write, c.flagged) << c.value << " " << c.mode;
    }
    // A new key gets no flag from modes 2 and others; comments always add.
    PREF pref;
    Pref_Set(pref, "S", "n2", "v", 2);
    Pref_Set(pref, "S", "n7", "v", 7);
    Pref_Set(pref, "S", "#Comment", "# one", 1);
    Pref_Set(pref, "S", "#Comment", "# two", 1);
    EXPECT_FALSE(pref.sections[0].keys[0].write);
    EXPECT_FALSE(pref.sections[0].keys[1].write);
    // Two new keys and two comments: the second comment does not replace the first, although both
    // have the same key name.
    EXPECT_EQ(Pref_GetCount(pref, "S"), 4);
    // A null value creates only the section.
    Pref_Set(pref, "Empty", "k", nullptr, 1);
    EXPECT_TRUE(Pref_IsSection(pref, "empty"));
    EXPECT_EQ(Pref_GetCount(pref, "Empty"), 0);
}

TEST(PrefQuery, TypedReadsAndTypes) {
    PREF pref;
    Pref_Create(pref, {{"S", "f", "false"},
                       {"S", "t", "True"},
                       {"S", "half", "0.5"},
                       {"S", "n", "-12"},
                       {"S", "e", "1e3"},
                       {"S", "text", "abc"},
                       {"S", "empty", ""},
                       {"S", "hex", "0x1A"},
                       {"S", "inf", "inf"},
                       {"S", "big", "99999999999"}});
    // The types are stricter than the C number parser, which would accept "0x1A" and "inf"; here
    // both are text. "1e3" is real because of its exponent, though its value is whole.
    struct Case {
        const char* key;
        PrefType type;
    } types[] = {{"f", PREF_TYPE_BOOLEAN},      {"t", PREF_TYPE_BOOLEAN}, {"half", PREF_TYPE_REAL},
                 {"n", PREF_TYPE_INTEGER},      {"e", PREF_TYPE_REAL},    {"text", PREF_TYPE_TEXT},
                 {"empty", PREF_TYPE_TEXT},     {"hex", PREF_TYPE_TEXT},  {"inf", PREF_TYPE_TEXT},
                 {"missing", PREF_TYPE_MISSING}};
    for (const auto& c : types) EXPECT_EQ(Pref_GetType(pref, "S", c.key), c.type) << c.key;

    EXPECT_TRUE(Pref_GetBoolean(pref, "S", "t"));
    EXPECT_FALSE(Pref_GetBoolean(pref, "S", "text"));
    EXPECT_TRUE(Pref_GetBooleanDflt(pref, "S", "missing", true));
    EXPECT_EQ(Pref_GetInteger(pref, "S", "n"), -12);
    // Text that is no number reads as 0, while the default of the Dflt variant is for a missing
    // key.
    EXPECT_EQ(Pref_GetInteger(pref, "S", "text"), 0);
    // A number too large for an int is held at the largest one instead of wrapping round.
    EXPECT_EQ(Pref_GetInteger(pref, "S", "big"), 2147483647);
    EXPECT_EQ(Pref_GetIntegerDflt(pref, "S", "missing", 7), 7);
    EXPECT_DOUBLE_EQ(Pref_GetReal(pref, "S", "half", 2), 0.5);
    EXPECT_DOUBLE_EQ(Pref_GetReal(pref, "S", "missing", 2), 2);
    EXPECT_EQ(Pref_GetDflt(pref, "S", "missing", "d"), "d");
    EXPECT_FALSE(Pref_Get(pref, "Nowhere", "f"));

    Pref_SetBoolean(pref, "S", "b", true, 0);
    Pref_SetInteger(pref, "S", "i", -5, 0);
    Pref_SetReal(pref, "S", "r", 1.5, 0);
    EXPECT_EQ(Pref_Get(pref, "S", "b"), "TRUE");
    EXPECT_EQ(Pref_Get(pref, "S", "i"), "-5");
    EXPECT_EQ(Pref_Get(pref, "S", "r"), "1.500000");

    EXPECT_TRUE(Pref_GetSection(pref, "Nowhere").empty());
    auto lines = Pref_GetSection(pref, "S");
    // Ten keys from Pref_Create and three from the typed setters. Offsets start at 0, so 13 is
    // already one past the end.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "f=false");
    EXPECT_FALSE(Pref_GetOffset(pref, "S", 13));
    EXPECT_FALSE(Pref_GetOffset(pref, "S", -1));
    Pref_RemoveKey(pref, "S", "F");
    EXPECT_FALSE(Pref_IsThere(pref, "S", "f"));
    // Removing a key that is gone already counts as success.
    EXPECT_TRUE(Pref_RemoveKey(pref, "S", "f"));
}

TEST(PrefSave, OnlyFlaggedKeysAreWritten) {
    PREF pref;
    Pref_Create(pref, {{"First", "a", "1"}, {"Second", "b", "2"}, {"Third", "c", "3"}});
    EXPECT_EQ(save(pref), "");  // nothing flagged: an empty file
    Pref_Set(pref, "Second", "b", "2", 1);
    // A section without a flagged key loses its header as well, so neither First nor Third leaves
    // a trace.
    EXPECT_EQ(save(pref), "[Second]\nb = 2\n");
    Pref_Set(pref, "Third", "#Comment", "; note", 1);
    // Setting "c" again moves it behind the comment just added; otherwise the comment would be
    // written below it.
    Pref_Set(pref, "Third", "c", "3", 1);
    EXPECT_EQ(save(pref), "[Second]\nb = 2\n\n[Third]\n; note\nc = 3\n");

    // What was saved reads back the same.
    PREF back = load(save(pref), nullptr);
    EXPECT_EQ(save(back), save(pref));

    PREF merged;
    Pref_Create(merged, {{"Second", "b", "old"}, {"Second", "z", "9"}});
    // The merged value of "b" replaces "old" and brings its flag along. "z" was never flagged and
    // stays out of the file.
    Pref_Merge(merged, pref);
    EXPECT_EQ(save(merged), "[Second]\nb = 2\n\n[Third]\n; note\nc = 3\n");
}

TEST(PrefSave, TheDatabaseOptionIsWrittenWithoutItsDbName) {
    // The ending "/db" is cut off only as a whole last name, so "/dbs/mydb" stays, and only in
    // Options: the same value under Other is written in full. "/db" alone leaves an empty value.
    struct Case {
        const char* memory;
        const char* file;
    } cases[] = {
        {"D:\\dbs\\test1/db", "D:\\dbs\\test1"},
        {"/dbs/test1/db", "/dbs/test1"},
        {"db", "db"},  // no name before it: written as it stands
        {"/db", ""},
        {"/dbs/mydb", "/dbs/mydb"},
    };
    for (const auto& c : cases) {
        PREF pref;
        Pref_Set(pref, "Options", "database", c.memory, 1);
        Pref_Set(pref, "Other", "database", c.memory, 1);
        EXPECT_EQ(save(pref), std::string("[Options]\ndatabase = ") + c.file +
                                  "\n\n[Other]\ndatabase = " + c.memory + "\n");
    }
}

TEST(PrefSave, TheFileIsReplacedWholeOrNotAtAll) {
    TempDir dir;
    PREF pref;
    Pref_Set(pref, "S", "k", "v", 1);

    // A failed save leaves the old file as it was and nothing beside it.
    std::string locked = dir.sub("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/kiv.ini", "old");
    // The superuser may write into a read-only directory, so the failure cannot be brought about
    // for that user.
    if (geteuid() != 0) {
        // Only the directory is locked, not the file in it. That the save fails shows it needs to
        // make a new entry beside the old file instead of writing into it.
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
        EXPECT_FALSE(Pref_Save(pref, (locked + "/kiv.ini").c_str()));
        EXPECT_EQ(read_file(locked + "/kiv.ini"), "old");
        ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    }
    EXPECT_FALSE(Pref_Save(pref, dir.sub("missing/kiv.ini").c_str()));

    // The mode stays, and a link keeps pointing at the file it names.
    std::string target = dir.sub("real.ini");
    write_file(target, "old");
    // An unusual mode on purpose: a replacement created with ordinary permissions would not come
    // out as 0640.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.sub("link.ini").c_str()), 0);
    ASSERT_TRUE(Pref_Save(pref, dir.sub("link.ini").c_str()));
    EXPECT_EQ(read_file(target), "[S]\nk = v\n");
    struct stat st;
    ASSERT_EQ(lstat(dir.sub("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing is left beside the files.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename());
    // The iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.ini", "locked", "real.ini"}));
}

TEST(PrefSave, AFileThatHoldsTheTextAlreadyIsLeftAlone) {
    TempDir dir;
    std::string file = dir.sub("kiv.ini");
    // The inode number shows whether the file was replaced, even when the text is the same: a new
    // file put in its place while the old one exists has another number.
    auto inode = [&file] {
        struct stat st {};
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    PREF pref;
    Pref_Set(pref, "S", "k", "v", 1);
    ASSERT_TRUE(Pref_Save(pref, file.c_str()));
    auto first = inode();
    ASSERT_TRUE(Pref_Save(pref, file.c_str()));
    EXPECT_EQ(inode(), first);

    // Text of the same length that differs is replaced; so is a longer file
    // that begins with the text.
    write_file(file, "[S]\nk = w\n");
    ASSERT_TRUE(Pref_Save(pref, file.c_str()));
    EXPECT_EQ(read_file(file), "[S]\nk = v\n");
    write_file(file, "[S]\nk = v\nz = 1\n");
    ASSERT_TRUE(Pref_Save(pref, file.c_str()));
    EXPECT_EQ(read_file(file), "[S]\nk = v\n");
}

// The product preferences, built in a private home for a private user.
class ProductPrefTest : public preftest::PrefHomeTest {};

TEST_F(ProductPrefTest, DefaultsSystemFileAndUserFileBuildTheStore) {
    EXPECT_EQ(pref_GetFileName(), user.sub("kiv.ini"));
    // The chosen name is also placed in the environment, where child processes inherit it.
    EXPECT_STREQ(std::getenv("KIV_PREF_FILE"), user.sub("kiv.ini").c_str());
    // Both files begin with a key before any header, so verbosity and database belong to Options,
    // the default section.
    write_file(home.sub("etc/kiv.ini"), "verbosity = 2\n[Site]\nname = main\n");
    write_file(user.sub("kiv.ini"), "database = D:\\dbs\\test1\n[Colours]\nfore = red\n");
    ASSERT_TRUE(pref_Init({{"Host", "caller", "yes"}}));

    EXPECT_EQ(pref_Get("Options", "engine_host"), host_name()->substr(0, 63));
    EXPECT_EQ(pref_Get("Options", "make_format"), "nmake");
    // Stored as it stands: neither the variable nor the "%s" places are filled in on reading.
    EXPECT_EQ(pref_Get("Startup information", "Command"),
              "${KIV_HOME}/bin/util/kiv_seng %s %s %s %s");
    // The home goes in whole: nothing is taken for a drive letter.
    EXPECT_EQ(pref_Get("Engine environment variables", "KIV_HOME"), home.path());
    EXPECT_EQ(pref_Get("UNIX information", "Home"), user.path());
    EXPECT_EQ(pref_Get("Host", "caller"), "yes");
    EXPECT_EQ(pref_Get("Options", "verbosity"), "2");
    EXPECT_EQ(pref_Get("Site", "name"), "main");
    EXPECT_EQ(pref_Get("Options", "database"), "D:\\dbs\\test1");

    // Only what came from the user's file, or was set to be saved, goes back.
    ASSERT_TRUE(pref_FixDatabaseOption());
    EXPECT_EQ(pref_Get("Options", "database"), "D:\\dbs\\test1/db");
    EXPECT_TRUE(pref_FixDatabaseOption());
    EXPECT_EQ(pref_Get("Options", "database"), "D:\\dbs\\test1/db");
    // Of these two only Proj.width reaches the file: PREF_SAVE_IF_CHANGED flags a key whose value
    // changes, and the set of Hist.width leaves it unflagged.
    pref_Set("Options", "Proj.width", "700", PREF_SAVE_IF_CHANGED);
    pref_SetInteger("Options", "Hist.width", 600, PREF_SAVE_IF_CHANGED);
    ASSERT_TRUE(pref_Write(nullptr));
    EXPECT_EQ(read_file(user.sub("kiv.ini")),
              "[Options]\ndatabase = D:\\dbs\\test1\nProj.width = 700\n\n"
              "[Colours]\nfore = red\n");
    ASSERT_TRUE(pref_Write(user.sub("copy.ini").c_str()));
    EXPECT_EQ(read_file(user.sub("copy.ini")), read_file(user.sub("kiv.ini")));

    // Built afresh by the next pref_Init.
    ASSERT_TRUE(pref_Init());
    EXPECT_FALSE(pref_IsThere("Host", "caller"));
    EXPECT_EQ(pref_Get("Options", "Proj.width"), "700");
}

TEST_F(ProductPrefTest, TerminalModePrefersCliKeys) {
    write_file(user.sub("kiv.ini"), "[Tools]\neditor = gui\nCli.editor = vi\nviewer = less\n");
    ASSERT_TRUE(pref_Init());
    EXPECT_EQ(pref_Get("Tools", "editor"), "gui");
    // In terminal mode a key is looked up with "Cli." before its name first. "viewer" has no such
    // twin, so its plain value is used.
    prod_SetModeTty(1);
    EXPECT_EQ(pref_Get("Tools", "editor"), "vi");
    EXPECT_EQ(pref_Get("Tools", "viewer"), "less");
    // The mode outlives the test object, so it is switched back here.
    prod_SetModeTty(0);
}

TEST_F(ProductPrefTest, TheUserFileCanBeNamed) {
    TempDir cwd;
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    // A relative name is reported as an absolute one below the current directory.
    ASSERT_TRUE(pref_SetFileName("mine.ini"));
    EXPECT_EQ(pref_GetFileName(), cwd.sub("mine.ini"));
    write_file(cwd.sub("mine.ini"), "[S]\nk = v\n");
    ASSERT_TRUE(pref_Init());
    EXPECT_EQ(pref_Get("S", "k"), "v");
    // Leaves the temporary directory before cwd is destroyed, so that the process does not stand
    // in it.
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
