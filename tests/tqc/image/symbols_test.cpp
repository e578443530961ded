#include "tqc/image/symbols.h"

#include <gtest/gtest.h>

#include "image_fixture.h"
#include "tqc/image/decl.h"

using namespace fixture;

namespace {

class SymbolsTest : public testing::Test {
protected:
    MtxScope ctx_{MTX_OPEN()};
    OIMG* demo_ = make_demo(ctx_.id());
    OSEG* seg(int id) { return oimg_get_segment(demo_, id); }
};

TEST(DeclTest, FlavourTexts) {
    EXPECT_EQ(decl_flavor_text(0xD9), "glob private const ref");
    EXPECT_EQ(decl_flavor_text(0), "ext   ");
    EXPECT_EQ(decl_flavor_text(decl_flavor(SC_MEMB, DV_PUBLIC, DK_VARIABLE, DP_VALUE)),
              "memb public var val");
    EXPECT_STREQ(decl_kind_name(0xD9), "constant");
    EXPECT_STREQ(decl_passing_name(0xD9), "reference");
    EXPECT_STREQ(decl_visibility_name(0xD9), "private");
    EXPECT_STREQ(decl_scope_name(7 << 6), "");
}

TEST_F(SymbolsTest, FunctionLookupHonoursVisibility) {
    OSEG* names = seg(OSID_NAMES);
    const FSYM* main = fsym_find_byname(seg(OSID_FSYM), names, "main", false);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(fsym_find_byinst(seg(OSID_FSYM), main->inst), main);
    EXPECT_EQ(fsym_find_byname(seg(OSID_FSYM), names, "put", false), nullptr)
        << "an import is no public global";
    EXPECT_NE(fsym_find_byname(seg(OSID_FSYM), names, "put", true), nullptr);
    EXPECT_EQ(fsym_find_byname(seg(OSID_FSYM), names, "mai", true), nullptr);

    // Private or local functions are found only with all.
    FSYM* f = oseg_data<FSYM>(seg(OSID_FSYM));
    for (std::int32_t flavor :
         {decl_flavor(SC_GLOB, DV_PRIVATE, 0, 0), decl_flavor(SC_LOC, DV_PUBLIC, 0, 0)}) {
        f[0].flavor = flavor;
        EXPECT_EQ(fsym_find_byname(seg(OSID_FSYM), names, "main", false), nullptr);
        EXPECT_EQ(fsym_find_byname(seg(OSID_FSYM), names, "main", true), &f[0]);
    }
    const DSYM* x = dsym_find_global(seg(OSID_DSYM), names, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->loc, oseg_mkinx(OSID_DVAL, 0)) << "the global, not the parameter of that name";
}

TEST_F(SymbolsTest, SourceReferenceOfAnInstruction) {
    OSEG* sref = oseg_create(ctx_.id(), OSID_SREF);
    EXPECT_EQ(sref_find_byinstoff(sref, 0), nullptr);
    SREF refs[] = {{0, 10, 0}, {0, 20, 5}, {0, 30, 9}};
    oseg_append(sref, refs, 3);
    EXPECT_EQ(sref_find_byinstoff(sref, 7)->line, 20);
    EXPECT_EQ(sref_find_byinstoff(sref, 12)->line, 30);
    EXPECT_EQ(sref_find_byinstoff(sref, 9)->line, 30);
    oseg_data<SREF>(sref)[0].instoff = 2;
    EXPECT_EQ(sref_find_byinstoff(sref, 0)->line, 10) << "the first when all start later";
}

TEST_F(SymbolsTest, ListsAndNames) {
    OSEG* ilst = seg(OSID_ILST);
    auto list = ilst_list(ilst, oseg_mkinx(OSID_ILST, 0));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], oseg_mkinx(OSID_FSYM, 0));
    EXPECT_TRUE(ilst_list(ilst, OSEGINX_BAD).empty());
    EXPECT_TRUE(ilst_list(ilst, oseg_mkinx(OSID_ILST, 1)).empty()) << "a list holding -1";
    EXPECT_TRUE(ilst_list(ilst, oseg_mkinx(OSID_DVAL, 0)).empty());

    // An empty source list shares the target's -1; anything else is appended.
    OSEG* empty = oseg_create(ctx_.id(), OSID_ILST);
    ilst_append(empty, OSEGINX_BAD);
    EXPECT_EQ(ilst_concat(ilst, empty), oseg_mkinx(OSID_ILST, 1));
    EXPECT_EQ(ilst->numused, 4);
    OSEG* two = oseg_create(ctx_.id(), OSID_ILST);
    ilst_append(two, oseg_mkinx(OSID_DSYM, 0));
    ilst_append(two, OSEGINX_BAD);
    EXPECT_EQ(ilst_concat(ilst, two), oseg_mkinx(OSID_ILST, 4));
    EXPECT_EQ(ilst->numused, 6);

    OSEG* names = seg(OSID_NAMES);
    EXPECT_STREQ(names_get(names, kHello), "hello");
    EXPECT_STREQ(names_get(names, 0x00060000 | kHello), "hello") << "low 16 bits";
    EXPECT_EQ(names_get(names, 0xFFFF), nullptr);
    EXPECT_EQ(names_get(names, names->numused), nullptr);
    oseg_data<char>(names)[names->numused - 1] = 'x';
    EXPECT_EQ(names_get(names, kIo), nullptr) << "no NUL before the end";
}

TEST_F(SymbolsTest, LinksComeFromFilesUnresolved) {
    LINK resolved = link_make(LT_FUNC, 3, 4);
    resolved.linked = 1;
    resolved.modid = 7;
    resolved.inx = oseg_mkinx(OSID_INST, 2);
    resolved.mname = "m";
    std::uint8_t file[36];
    link_hton(&resolved, file);
    for (int i = 12; i < 36; i++) EXPECT_EQ(file[i], 0) << "byte " << i;
    LINK back{};
    back.linked = 1;
    link_ntoh(file, &back);
    EXPECT_EQ(back.linktype, LT_FUNC);
    EXPECT_EQ(back.msym, 3);
    EXPECT_EQ(back.lsym, 4);
    EXPECT_FALSE(link_is_linked(&back));
    EXPECT_EQ(back.modid, -1);
    EXPECT_EQ(back.inx, OSEGINX_BAD);
    EXPECT_EQ(back.cfunc, nullptr);
    EXPECT_EQ(back.mname, nullptr);
}

TEST_F(SymbolsTest, Dumps) {
    EXPECT_EQ(ilst_dump(seg(OSID_ILST)),
              "  Dump of ILST segment (7):\n"
              "    ilst(0): segid: 3  index: 0  \n"
              "    ilst(1): (bad index)\n"
              "    ilst(2): segid: 2  index: 1  \n"
              "    ilst(3): (bad index)\n");
    EXPECT_EQ(fsym_dump(seg(OSID_FSYM), seg(OSID_NAMES)),
              "  Dump of FSYM segment (3):\n"
              "    fsym(0): main       tspec: 0   inst: 0   flst: 2   llst: (bad) flavor: glob "
              "public var val\n"
              "    fsym(1): put        tspec: (bad) inst: (bad) flst: (bad) llst: (bad) flavor: "
              "ext   \n");
    EXPECT_EQ(link_dump(seg(OSID_LINK)),
              "  Dump of LINK segment (10):\n    link(0): CFUNC msym: 0x1 lsym: 0x1\n");
    EXPECT_EQ(sref_dump(seg(OSID_SREF), seg(OSID_NAMES)),
              "  Dump of SREF segment (11):\n"
              "    sref(0x0): file = demo.tq          line = 1 instoff = 0\n"
              "    sref(0x1): file = demo.tq          line = 2 instoff = 3\n");
    EXPECT_EQ(tspc_dump(seg(OSID_TSPC), seg(OSID_NAMES)),
              "  Dump of TSPC segment (5):\n"
              "    tspc(0):            alst: (bad) builtin: yes dvalinx: 0  \n");
}

}  // namespace
