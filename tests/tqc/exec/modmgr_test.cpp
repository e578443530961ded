// The module manager: libraries, lazy segments, relocation, removal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "testkit.h"
#include "tqc/image/olib.h"
#include "xtest.h"

using namespace xtest;

namespace {

// Sets live as long as the process: keep every one reachable.
OSET* new_set() {
    // The vector is allocated and never deleted, so no static destructor runs at exit and each set
    // stays reachable from it until the process ends.
    static auto* sets = new std::vector<OSET*>;
    sets->push_back(omgr_create(MTXID_BAD));
    return sets->back();
}

class ModmgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests compare the whole message list, so anything left over from an earlier test
        // has to go first.
        emi_clear(0);
        oset_ = new_set();
        ASSERT_NE(oset_, OBJSET_BAD);
    }
    void TearDown() override { mtx_close(mtx_); }

    // A module with one string constant and a function returning it.
    OIMG* image(const char* name, const char* text = "hello") {
        ModBuilder b(name);
        // The text becomes element 0 of the DVAL segment, which is the index the tests fetch to
        // see which image they got.
        OSEGINX s = b.str_const(text);
        b.func("f");
        b.emit(OP_FPUSH, 0, SEG, 0, s, 1);
        b.emit(OP_FRET, 0, STK, 0, 0);
        return b.build(mtx_);
    }
    std::string library(const char* file, std::initializer_list<OIMG*> images) {
        // The path depends only on the file name, so a second call with the same name within one
        // test overwrites the earlier archive.
        std::string path = dir_.path() + "/" + file;
        std::vector<OIMG*> v(images);
        EXPECT_TRUE(olib_write_archive(v, path.c_str()));
        return path;
    }
    // Looks at the flag in the set's own entry instead of going through omgr_get_elmt, which would
    // load the segment being asked about. Neither index is checked, so id must come from a
    // successful lookup.
    bool loaded(int id, int segid) {
        return oset_->entries[static_cast<std::size_t>(id)]
            ->segs[static_cast<std::size_t>(segid)]
            .loaded;
    }

    testkit::TempDir dir_;
    // Opened by the member initialiser, before SetUp runs; gtest makes a new fixture object for
    // each test, so no context is shared between tests.
    MTXID mtx_ = MTX_OPEN();
    OSET* oset_ = OBJSET_BAD;
};

TEST_F(ModmgrTest, LibraryModulesAreReadLazily) {
    std::string lib = library("one.a", {image("m1"), image("m2")});
    ASSERT_TRUE(omgr_load_library(oset_, lib.c_str()));
    int id = omgr_find_module(oset_, "m2");
    ASSERT_GE(id, 0);
    EXPECT_TRUE(omgr_have_library(oset_, lib.c_str()));
    EXPECT_EQ(omgr_list_modules(oset_), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(omgr_list_libraries(oset_), (std::vector<std::string>{lib}));
    // Loading the library has registered both names, yet no segment of m2 has been read so far.
    for (int s = OSID_MIN; s <= OSID_MAX; ++s) EXPECT_FALSE(loaded(id, s));

    // An instruction reads the directory and the INST segment only.
    ASSERT_NE(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_INST, 0)), nullptr);
    for (int s = OSID_MIN; s <= OSID_MAX; ++s) EXPECT_EQ(loaded(id, s), s == OSID_INST) << s;

    // The constants bring the names along, and strings become values of
    // the module's context.
    auto* c = static_cast<DVAL*>(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_DVAL, 0)));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(loaded(id, OSID_NAMES));
    EXPECT_TRUE(is_init(c) && is_absp(c) && !is_sinx(c));
    EXPECT_STREQ(dstr_getstr(c), "hello");
    EXPECT_EQ(c->utlval, oset_->entries[static_cast<std::size_t>(id)]->context);

    // An element past the end of its segment is refused, not read.
    EXPECT_EQ(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_DVAL, 5)), nullptr);
    // The exact list also proves that the earlier lookups raised nothing.
    EXPECT_EQ(messages(), std::vector<int>{1405});
}

TEST_F(ModmgrTest, FirstModuleOfANameWins) {
    std::string one = library("one.a", {image("m", "first")});
    // The second library mixes a duplicate with a new name: m must be passed over while n is still
    // added, and the load as a whole succeeds.
    std::string two = library("two.a", {image("m", "second"), image("n")});
    ASSERT_TRUE(omgr_load_library(oset_, one.c_str()));
    // Loading the same library again is no error and leaves the module list unchanged.
    ASSERT_TRUE(omgr_load_library(oset_, one.c_str()));
    ASSERT_TRUE(omgr_load_library(oset_, two.c_str()));
    EXPECT_EQ(omgr_list_modules(oset_), (std::vector<std::string>{"m", "n"}));
    int id = omgr_find_module(oset_, "m");
    EXPECT_EQ(std::string(omgr_module_libpath(oset_, id)), one);
    auto* c = static_cast<DVAL*>(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_DVAL, 0)));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(dstr_getstr(c), "first");
}

TEST_F(ModmgrTest, RemovedIdIsReused) {
    ASSERT_TRUE(omgr_add_module(oset_, image("a"), nullptr, nullptr, 0, false));
    ASSERT_TRUE(omgr_add_module(oset_, image("b"), nullptr, nullptr, 0, false));
    int a = omgr_find_module(oset_, "a");
    omgr_remove_module(oset_, a);
    EXPECT_EQ(omgr_find_module(oset_, "a"), -1);
    // The id freed by removing a goes to the next module added, so c must answer to it while the
    // name a stays unknown.
    ASSERT_TRUE(omgr_add_module(oset_, image("c"), nullptr, nullptr, 0, false));
    EXPECT_EQ(omgr_find_module(oset_, "c"), a);
    EXPECT_EQ(omgr_find_module(oset_, "a"), -1);
    // A name found before and removed is found again where it was added anew.
    omgr_remove_module(oset_, a);
    // b2 takes the id that c has just given up, so c lands on another one. A lookup that still
    // remembered c under its old id would return b2 here.
    ASSERT_TRUE(omgr_add_module(oset_, image("b2"), nullptr, nullptr, 0, false));
    ASSERT_TRUE(omgr_add_module(oset_, image("c"), nullptr, nullptr, 0, false));
    EXPECT_NE(omgr_find_module(oset_, "c"), a);
    EXPECT_GE(omgr_find_module(oset_, "c"), 0);
}

TEST_F(ModmgrTest, DamagedLibrariesFailWithAMessage) {
    std::string good = library("good.a", {image("d1"), image("d2")});
    std::string bytes = testkit::read_file(good);
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"text file", "just some text\n"},
        {"cut in the second member", bytes.substr(0, bytes.size() - 40)},
        {"member header damaged",
         [&] {
             std::string b = bytes;
             // The archive starts with 8 bytes of magic and the terminator sits 58 bytes into the
             // member header, so the byte overwritten is number 66 of the file.
             b[8 + 58] = 'X';  // the first member header's terminator
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh set for each case keeps one case's modules out of the next one's list; the file
        // bad.a is simply overwritten.
        OSET* oset = new_set();
        std::string path = dir_.path() + "/bad.a";
        testkit::write_file(path, c.content);
        EXPECT_FALSE(omgr_load_library(oset, path.c_str()));
        EXPECT_FALSE(messages().empty());
        // This matters most for the cut file: its first member is intact and could have been added
        // before the damage in the second was met.
        EXPECT_TRUE(omgr_list_modules(oset).empty());  // nothing of it stays
    }
}

TEST_F(ModmgrTest, DamagedSegmentIsRefusedAtLoad) {
    // An image whose code jumps outside its segment: the segment is checked
    // when it is read, and refused.
    ModBuilder b("badjump");
    b.func("f");
    // The function has just two instructions, so a relative jump of 100 lands well beyond the end
    // of the segment.
    b.emit(OP_JUMP, 0, REL, 0, 100, 1);
    b.emit(OP_FRET, 0, 0, 0, 0);
    std::string lib = library("bad.a", {b.build(mtx_)});
    // The load succeeds because the code has not been read yet; the damage shows only when the
    // first instruction is asked for.
    ASSERT_TRUE(omgr_load_library(oset_, lib.c_str()));
    int id = omgr_find_module(oset_, "badjump");
    EXPECT_EQ(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_INST, 0)), nullptr);
    std::vector<int> msgs = messages();
    // Searches the list instead of comparing it, so further messages beside this one are allowed.
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), MSG_OIMG_BAD_FORMAT), msgs.end());
}

TEST_F(ModmgrTest, MissingLibraryAtSegmentLoad) {
    std::string lib = library("gone.a", {image("g")});
    ASSERT_TRUE(omgr_load_library(oset_, lib.c_str()));
    // The module is known but none of its segments are in memory, so the next access has to go
    // back to the file. A file that is gone gives a null result and message 2500, and the process
    // goes on.
    ASSERT_EQ(::unlink(lib.c_str()), 0);
    int id = omgr_find_module(oset_, "g");
    EXPECT_EQ(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_INST, 0)), nullptr);
    EXPECT_EQ(messages(), std::vector<int>{2500});
}

using ModmgrDeathTest = ModmgrTest;

TEST_F(ModmgrDeathTest, ReplacedLibraryEndsTheProcess) {
    // In this style gtest starts the test program again for the death check, and the child runs
    // the test from its beginning, so the setup steps below happen there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string lib = library("lib.a", {image("r")});
    ASSERT_TRUE(omgr_load_library(oset_, lib.c_str()));
    int id = omgr_find_module(oset_, "r");
    // Reading an instruction first makes the set take the directory from the old file; the
    // constants stay unread.
    ASSERT_NE(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_INST, 0)), nullptr);
    // The longer text gives the new file different content under the same path, so what was read
    // before no longer describes it.
    library("lib.a", {image("r", "a longer text in the new file")});
    // The DVAL segment was not loaded, so this access must read the replaced file. Mixing old and
    // new segments is not an option, and the process ends with the message on standard error.
    EXPECT_DEATH(omgr_get_elmt(oset_, id, oseg_mkinx(OSID_DVAL, 0)), "Cannot read Taqen library");
}

TEST_F(ModmgrDeathTest, UnlockWithoutLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string lib = library("lib.a", {image("u")});
    ASSERT_TRUE(omgr_load_library(oset_, lib.c_str()));
    int id = omgr_find_module(oset_, "u");
    ASSERT_NE(omgr_lock_segment(oset_, id, OSID_INST), nullptr);
    omgr_unlock_segment(oset_, id, OSID_INST);
    // The single lock was already given back by the call above, so this one has nothing to
    // release.
    EXPECT_DEATH(omgr_unlock_segment(oset_, id, OSID_INST), "Assertion failed");
}

}  // namespace
