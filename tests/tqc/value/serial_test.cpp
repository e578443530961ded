// The serialised form: round trips of every kind, the reader's errors and
// its bounds on hostile input.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tqc/value/bnry.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dstr.h"
#include "tqc/value/tabl.h"
#include "tqc/value/tmpl.h"
#include "value_fixture.h"

namespace {

using namespace std::string_literals;
using SerialTest = ValueTest;

// Texts that read back and write out unchanged, one per kind and shape.
TEST_F(SerialTest, TextFormsRoundTrip) {
    const char* texts[] = {
        "a42",
        "a-7",
        "a-2147483648",
        "b1",
        "b0",
        "c3",
        "d4",
        "e5",
        "f6",
        "g7",
        "h8",
        "i9",
        "j0",
        "A",
        "B",
        "J",
        "K",
        "L",
        "Q",
        "q",
        "O",
        "S",
        "k1.5",
        "k-0",
        "kinf",
        "k-inf",
        "knan",
        "l0,",
        "l4,it'Gs",
        "l3,x` 'B",  // escapes after and between plain runs
        "s0,",
        "s2,01AB",
        "oa5",
        "ol2,ab",
        "oq",
        "oA",
        "m1,1A",
        "m3,1Aa1a2",
        "MA",
        "MMl1,x",
        "m3,1MAm2,1Aa1m1,1A",
        "m3,1Ooa1ol1,x",
        "m2,4p2ALp2a1l1,x",
        "n0,-1Qm2,1Ll1,xm2,1Aa1",
        "n2,1a0m2,1Ll1,am2,1Aa5",
        "NLA",
        "Np1AL",
        "n0,-1Qm1,1Lm1,1MA",
        "p0",
        "p2a1l1,a",
        "p6a1p2a2a3l1,x",
        "p4p0p0",
        "p3m2,1Aa1s1,FFoa1",
        "p4n0,-1Qm2,1Aa1m2,1Kk2.5a1a2a3",
    };
    for (const char* t : texts) {
        DVAL d = read(t);
        EXPECT_EQ(text(d), t);
    }
}

// Floats read back to the same bits, whatever "%.16g" printed for them, and
// the text after a number is the next value.
TEST_F(SerialTest, FloatsReadBackWhole) {
    const float values[] = {1e-05f,
                            1e+20f,
                            2.75f,
                            -0.0f,
                            3.4028235e38f,
                            1.4e-45f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float f : values) {
        DVAL d = dval_float(f);
        DVAL back = read(text(d));
        EXPECT_EQ(dval_get_ival(&back), dval_get_ival(&d)) << text(d);
    }
    DVAL nan = read(text(dval_float(std::nanf(""))));
    EXPECT_TRUE(std::isnan(dval_get_float(&nan)));

    DVAL c = read("p3k1e-05k1E+20a3");
    DVAL* m = cpst_first(&c);
    EXPECT_FLOAT_EQ(dval_get_float(m), 1e-05f);
    EXPECT_FLOAT_EQ(dval_get_float(m + 1), 1e+20f);
    EXPECT_EQ(dval_get_ival(m + 2), 3);
    // Too large for single precision saturates rather than failing.
    DVAL big = read("k1e400");
    EXPECT_TRUE(std::isinf(dval_get_float(&big)));
}

// An initialised collector ("e" and digits) right after a float number would
// read as its exponent: the writer closes such a number with one.
TEST_F(SerialTest, FloatBeforeCollectorStaysTwoValues) {
    DVAL f = dval_float(5.0f), e = dval_scalar(BT_COLL, 5), g = read("ok5"), c{};
    ASSERT_TRUE(cpst_new_value(ctx.id(), &c, {&f, &e, &g, &e, &e}));
    EXPECT_EQ(text(c), "p5k5e+00e5ok5e+00e5e5");
    EXPECT_EQ(text(read(text(c))), text(c));
    // Found by fuzzing: a table whose key template ends with a float and
    // whose value template is a collector.
    DVAL t = read("NMk5556e5e556");
    EXPECT_EQ(text(t), "NMk555600000e+00e556");
    EXPECT_EQ(text(read(text(t))), text(t));
    // Numbers that already carry an exponent, infinities and NaNs need nothing.
    DVAL big = dval_float(1e20f), inf = dval_float(std::numeric_limits<float>::infinity()), d{};
    ASSERT_TRUE(cpst_new_value(ctx.id(), &d, {&big, &e, &inf, &e}));
    EXPECT_EQ(text(d), "p4k1.000000020040877e+20e5kinfe5");
}

TEST_F(SerialTest, StringEscapesKeepEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::string s : {std::string("a\0b\t'\"`\x85\xe9", 9), all}) {
        DVAL d = str(s);
        std::string t = text(d);
        for (unsigned char c : t) EXPECT_TRUE(c >= 0x20 && c <= 0x7F) << int(c);
        DVAL back = read(t);
        EXPECT_EQ(dstr_view(dstr_block(&back)), s);
    }
    EXPECT_EQ(text(str(std::string_view("\x80", 1))), "l1,\"`");
}

// A text written and read without a cell takes the bytes a string cell's
// raw form has, and reads back what a cell would hold; a cut or malformed
// form fails with the string's message.
TEST_F(SerialTest, TextsWithoutACellMatchTheCellsRawForm) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Texts longer than a string holds in place, at either side of the
    // length a short text is written at once, and with an escape at each
    // place of an eight-byte word and straddling one.
    std::vector<std::string> texts = {std::string(),
                                      std::string("bench"),
                                      std::string("a\0b,'\"`\x85", 8),
                                      all,
                                      std::string("0123456789abcdef"),
                                      std::string(48, '\xe9'),
                                      std::string(49, '\xe9')};
    for (int at = 0; at < 17; ++at)
        for (char c : {'\'', '"', '`', '\xe9', '\x01', '\x1f', ' ', '\x7f', '\x80'}) {
            std::string t(20, 'x');
            t[at] = c;
            texts.push_back(t);
        }
    // The form byte by byte: the characters 0x20 to 0x7F but the three that
    // open an escape stand for themselves.
    auto escaped = [](std::string_view s) {
        std::string out = "l" + std::to_string(s.size()) + ",";
        for (unsigned char b : s) {
            if (b < 0x20 || b == '\'' || b == '"')
                out += {'\'', static_cast<char>(b + 32)};
            else if (b == '`' || (b >= 0x80 && b <= 0x9F))
                out += {'"', static_cast<char>(b - 32)};
            else if (b >= 0xA0)
                out += {'`', static_cast<char>(b - 128)};
            else
                out += static_cast<char>(b);
        }
        return out;
    };
    for (const std::string& s : texts) {
        DVAL d = str(s);
        DSTR* raw = dutl_dval2raw(ctx.id(), nullptr, &d);
        ASSERT_NE(raw, nullptr);
        std::string written = "x";
        dutl_string2raw(written, s);
        EXPECT_EQ(written.substr(1), escaped(s));
        EXPECT_EQ(written.substr(1), dstr_view(raw));
        std::string back = "old";
        std::string tail = written.substr(1) + "i7";
        EXPECT_EQ(dutl_raw2string(tail, &back), tail.data() + tail.size() - 2);
        EXPECT_EQ(back, s);
    }
    for (std::string_view bad :
         {"l", "l3,ab", "l2ab", "lx,", "l2,a'", "l17,0123456789abcdef", "l99999999999999999999,a",
          "l9223372036854775808,", "l18446744073709551619,abc"}) {
        EmiTag tag;
        std::string out;
        EXPECT_EQ(dutl_raw2string(bad, &out), nullptr) << bad;
        EXPECT_EQ(emi_top(tag), MSG_STRING_FORMAT) << bad;
        emi_clear(tag);
    }
}

// The count bounds a string; one-letter values take one character.
TEST_F(SerialTest, ReadersStopAtTheirValue) {
    DVAL d{};
    std::string_view t = "l2,aba5";
    const char* next = dutl_asc2dval(ctx.id(), t, &d);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(dstr_view(dstr_block(&d)), "ab");
    EXPECT_EQ(next, t.data() + 5);
    for (std::string_view one : {"La", "Qa", "Ka", "Oa", "Sa"}) {
        EXPECT_EQ(dutl_asc2dval(ctx.id(), one, &d), one.data() + 1) << one;
        EXPECT_FALSE(is_init(&d));
    }
    EXPECT_EQ(dval_get_basetype(&d), BT_BINARY);
}

// Binaries: hexadecimal in the text form, the bytes themselves in the raw
// form, and every container writes its members in the same form.
TEST_F(SerialTest, BinariesInBothForms) {
    DVAL b{};
    ASSERT_TRUE(bnry_new_value(ctx.id(), &b, std::string_view("a\0\xff", 3)));
    EXPECT_EQ(text(b), "s3,6100FF");
    EXPECT_EQ(raw(b), "s3,a\0\xff"s);
    DVAL back = read(raw(b), true);
    EXPECT_EQ(bnry_view(bnry_dval_block(&back)), std::string_view("a\0\xff", 3));
    EXPECT_EQ(text(read(text(b))), "s3,6100FF");

    DVAL c{};
    ASSERT_TRUE(cpst_new_value(ctx.id(), &c, {&b, &b}));
    EXPECT_EQ(raw(c), "p2s3,a\0\xffs3,a\0\xff"s);
    EXPECT_EQ(text(read(raw(c), true)), "p2s3,6100FFs3,6100FF");
}

TEST_F(SerialTest, RawTableWithBinaryKeysFindsThem) {
    DVAL t = read("n0,-1Qm3,1Ss2,\0\1s1,\xffm3,1Aa1a2"s, true);
    ASSERT_EQ(tabl_size(&t), 2);
    DVAL k{};
    ASSERT_TRUE(bnry_new_value(ctx.id(), &k, std::string_view("\xff", 1)));
    DVAL* v = tabl_lookup(&t, &k, false);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(dval_get_ival(v), 2);
}

TEST_F(SerialTest, AppendsToAGivenBuffer) {
    DSTR* d = dstr_create(ctx.id(), "x=");
    DVAL n = num(42);
    d = dutl_dval2asc(ctx.id(), d, &n);
    EXPECT_EQ(dstr_view(d), "x=a42");
}

struct BadText {
    std::string text;
    int msgno;
    bool raw = false;
};

// Every reader error, and hostile input that must fail rather than trust a
// count, a type or the end of the text.
TEST_F(SerialTest, MalformedTextsFailWithTheirMessage) {
    const BadText cases[] = {
        {"", 5300},
        {"x5", 5300},  // letter of base type 24
        {"@", 5300},
        {"`", 5300},
        {"R", 5300},  // pointers have no form
        {"P", 5300},  // nor uninitialised composites
        {"-", 5300},  // not a letter at all
        {"a", 5300},
        {"a-", 5300},
        {"a99999999999", 5300},
        {"a2147483648", 5300},
        {"k", 5300},
        {"kx", 5300},
        {"l,x", 5400},
        {"l3x", 5400},
        {"l5,ab", 5400},  // shorter than its count
        {"l12,abc", 5400},
        {"l2,a'", 5400},  // an escape at the end
        {"l99999999999999999999,", 5400},
        {"s2,01A", 5400},
        {"s2,0G1A", 5400},
        {"s1", 5400},
        {"s5,ab", 5400, true},
        {"m,1A", 4404},
        {"m2,1La5", 4404},  // a string array holding an integer
        {"m3,1Aa1l1,x", 4404},
        {"m99999,1A", 4404},  // more slots than characters
        {"m2,99999A", 4404},
        {"m2,1p0p0", 4404},    // a composite in a one-cell slot
        {"m2,5p1Ap1A", 4404},  // cells per slot that the template denies
        {"m2,3p1Ap1L", 4404},
        {"m0,1", 4404},
        {"m3,1Aa1", 5300},      // ends before its last element
        {"m2,1MAMl1,x", 4404},  // nested template of another type
        {"p", 4902},
        {"p3a1", 4902},
        {"p99999", 4902},
        {"p1p5a1a1a1a1a1", 4902},  // a nested body larger than the outer one
        {"pa1", 4902},
        {"oo", 5300},
        {"n0,-1Qm2,1Ll1,xm1,1A", 4504},  // key and value counts differ
        {"n,-1Qm1,1Lm1,1A", 4504},
        {"n0,Qm1,1Lm1,1A", 4504},
        {"n0-1Qm1,1Lm1,1A", 4504},
        {"n0,-5Qm1,1Lm1,1A", 4504},
        {"n0,-1Qa1m1,1A", 4504},                 // the keys are no array
        {"n0,-1Qm3,1Ll1,xl1,xm3,1Aa1a2", 4504},  // a key twice
        {"n0,-1l1,zm2,1Ll1,xm2,1Aa1", 4504},     // a default of another type
    };
    for (const BadText& c : cases) {
        // Exactly sized, unterminated copies: reading past the end is caught.
        std::unique_ptr<char[]> buf(new char[c.text.size() + 1]);
        std::memcpy(buf.get(), c.text.data(), c.text.size());
        EXPECT_EQ(read_error(std::string_view(buf.get(), c.text.size()), c.raw), c.msgno)
            << '"' << c.text << '"';
    }
}

TEST_F(SerialTest, NestingDepthIsBounded) {
    std::string deep(DVAL_SERIAL_MAX_DEPTH + 1, 'M');
    EXPECT_EQ(read_error(deep + "A"), 4404);
    std::string ok(DVAL_SERIAL_MAX_DEPTH - 1, 'M');
    EXPECT_EQ(read_error(ok + "A"), 0);
    std::string composites;
    for (int i = 0; i < 200; ++i) composites += "p" + std::to_string(2 * (200 - i) - 2);
    EXPECT_EQ(read_error(composites), 4902);
}

TEST_F(SerialTest, CompositesUpToTheirLimit) {
    std::string body;
    for (int i = 0; i < CPST_MAX_CELLS - 1; ++i) body += "a1";
    DVAL c = read("p" + std::to_string(CPST_MAX_CELLS - 1) + body);
    EXPECT_EQ(cpst_size(&c), CPST_MAX_CELLS);
    EXPECT_EQ(read_error("p" + std::to_string(CPST_MAX_CELLS) + body + "a1"), 4902);
}

// Uninitialised arrays and tables refer to one shared registry record.
TEST_F(SerialTest, TemplatesAreShared) {
    DVAL a = read("MA");
    DVAL b = read("MA");
    EXPECT_EQ(dary_template(&a), dary_template(&b));
    int records = dutl_tmpl_count();
    DVAL c = read("m3,1Aa1a2");
    DVAL copy{};
    ASSERT_TRUE(dutl_dup(ctx.id(), &c, &copy));
    EXPECT_EQ(dutl_tmpl_count(), records);
    DVAL t = read("NLA");
    const DVAL *k = nullptr, *v = nullptr;
    tabl_templates(&t, &k, &v);
    EXPECT_EQ(dval_get_basetype(k), BT_STRING);
    EXPECT_EQ(dval_get_basetype(v), BT_INTEGER);
}

// A read value owns its storage in the given context only.
TEST_F(SerialTest, ValuesReadSurviveOtherContexts) {
    DVAL kept = read("n0,-1Qm2,1Ll1,xm2,1MLm3,1Ll1,al1,b");
    {
        MtxScope other(MTX_OPEN());
        DVAL d{};
        ASSERT_NE(dutl_asc2dval(other.id(), text(kept), &d), nullptr);
    }
    EXPECT_EQ(text(kept), "n0,-1Qm2,1Ll1,xm2,1MLm3,1Ll1,al1,b");
}

}  // namespace
