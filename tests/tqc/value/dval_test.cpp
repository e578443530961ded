// Value cells: type words, generic cells, temporaries, names and file form.
#include "tqc/value/dval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tqc/value/dval_hooks.h"

namespace {

// Checks single cells: the packed type word, the naming of types and flags, the pool of
// temporaries, and the 12-byte file form. The low 16 bits of the type word belong to none of the
// setters, so the tests plant this pattern there and expect it back after each rewrite and in the
// encoded bytes.
constexpr std::uint32_t kFiller = 0xBEEF;

TEST(DvalTest, GenericPatternAndMarker) {
    DVAL c{};
    dval_set(&c, BT_GENERIC, F_INIT, 5, 0);
    EXPECT_EQ(dval_get_basetype(&c), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&c), BT_VOID);
    EXPECT_TRUE(is_init(&c));

    // Sets only the type held inside; the cell itself stays generic until dval_set_basetype
    // replaces the whole pattern below.
    dval_set_gnrcbt(&c, BT_STRING);
    EXPECT_EQ(dval_get_basetype(&c), BT_GENERIC);
    dval_set_generic(&c, true);
    EXPECT_EQ(dval_get_gnrcbt(&c), BT_STRING);
    dval_set_basetype(&c, BT_STRING);
    EXPECT_FALSE(dval_is_generic(&c));
    EXPECT_EQ(dval_get_basetype(&c), BT_STRING);
}

TEST(DvalTest, FillerSurvivesEveryRewrite) {
    DVAL c{};
    c.type = kFiller;
    dval_set(&c, BT_INTEGER, F_INIT | F_ABSP, MTXID_BAD, 7);
    dval_set_basetype(&c, BT_TIME);
    // Replaces the flags instead of adding to them, so INIT and ABSP from the first call are gone
    // and F_SINX alone remains.
    dval_set_flags(&c, F_SINX);
    dval_set_generic(&c, true);
    dval_set_gnrcbt(&c, BT_FLOAT);
    EXPECT_EQ(c.type & 0xFFFF, kFiller);
    EXPECT_EQ(dval_get_flags(&c), F_SINX);
    EXPECT_EQ(dval_get_ival(&c), 7);
}

TEST(DvalTest, BaseTypeNames) {
    EXPECT_STREQ(decl_basetype_name(BT_COMP), "*composite*");
    EXPECT_STREQ(decl_basetype_name(BT_BINARY), "binary");
    // Starts at 1 because code 0 is the answer for a name that is not a type. Names are matched
    // with case, so Integer gives 0.
    for (int bt = 1; bt <= BT_LAST; ++bt) EXPECT_EQ(decl_basetype_code(decl_basetype_name(bt)), bt);
    EXPECT_EQ(decl_basetype_code("Integer"), 0);
    EXPECT_EQ(decl_basetype_code("*bad*"), 0);
    EXPECT_FALSE(decl_is_basetype_name("*bad*"));
    EXPECT_TRUE(decl_is_basetype_name("float"));
}

TEST(DvalTest, FlagText) {
    DVAL c{};
    dval_set(&c, BT_STRING, F_INIT | F_ABSP, MTXID_BAD, 0);
    EXPECT_EQ(dval_flags2str(&c), "INIT ABSP ");
    dval_set_flags(&c, 0);
    EXPECT_EQ(dval_flags2str(&c), "(none)");
}

TEST(DvalTest, FileFormIsBigEndianWordByWord) {
    DVAL c{};
    c.type = kFiller;
    dval_set(&c, BT_INTEGER, F_INIT, 3, -2);
    unsigned char bytes[DVAL_FILE_SIZE];
    dval_encode(&c, bytes);
    const unsigned char want[] = {0x01, 0x01, 0xBE, 0xEF, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);
    DVAL back{};
    back.ptrval.word = 0x1234567800000000;  // stale high bits must not survive
    dval_decode(bytes, &back);
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.utlval, 3);
    // The file holds only 32 bits, FF FF FF FE, which must be sign-extended over the full 64-bit
    // word to compare equal to -2.
    EXPECT_EQ(back.ptrval.word, -2);
}

TEST(DvalTest, TemporariesAreTen) {
    // The pool is shared state, so temporaries left by an earlier test would make it run out too
    // soon. The loop then fills it exactly, and one further request is fatal.
    dval_reset_tmps();
    DVAL c = dval_scalar(BT_INTEGER, 4);
    for (int i = 0; i < MAX_TMP_DVALS; ++i) EXPECT_EQ(dval_get_ival(dval_tmp(&c)), 4);
    EXPECT_DEATH(dval_tmp(&c), "Assertion failed");
    dval_reset_tmps();
    EXPECT_EQ(dval_tmps_in_use(), 0);
}

TEST(DvalTest, MisuseIsFatal) {
    DVAL c{};
    EXPECT_DEATH(dval_set_utlval(&c, -1), "Assertion failed");
    EXPECT_DEATH(decl_basetype_name(BT_LAST + 1), "Assertion failed");
    EXPECT_DEATH(dval_set(nullptr, BT_INTEGER, 0, MTXID_BAD, 0), "Illegal nil pointer");
}

TEST(DvalTest, DumpLine) {
    DVAL c{};
    dval_set(&c, BT_GENERIC, F_INIT, MTXID_BAD, 0);
    dval_set_gnrcbt(&c, BT_INTEGER);
    std::string out;
    dval_dump(&c, 1, out);
    // A generic cell is shown with the type it holds after the word generic.
    EXPECT_NE(out.find("bt = generic integer"), std::string::npos) << out;
    EXPECT_NE(out.find("flags = INIT "), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 3), "   ");
    EXPECT_EQ(out.back(), '\n');
}

TEST(DvalTest, NarrowingRoundsToNearest) {
    // This double lies just above the largest float, as its 16-digit decimal form is rounded up.
    // Rounding to nearest brings it back, whereas a plain test against the maximum would turn it
    // into infinity. 1e39 is truly out of range and becomes infinite with its sign kept.
    EXPECT_EQ(dval_narrow_float(3.402823466385289e+38), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isinf(dval_narrow_float(1e39)));
    EXPECT_EQ(dval_narrow_float(-1e39), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(dval_narrow_float(std::nan(""))));
}

}  // namespace
