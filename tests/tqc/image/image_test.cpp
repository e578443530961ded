/*
 * Checks the binary image format from both sides: images are written to memory files, compared
 * word by word, read back, damaged and verified. Two position helpers walk from the name length
 * through the directory to a segment or an element. The damage table combines such positions with
 * replacement words, applies one change to a copy of a good image and expects a given message and
 * no leftover memory blocks. Other tests cover lazy loading, a hand-written image, empty segments,
 * size limits and growth after reading. Images live in the fixture's memory context, and messages
 * are cleared when a test ends.
 */
#include <gtest/gtest.h>

#include <functional>

#include "image_fixture.h"
#include "testkit.h"
#include "tqc/image/oimg.h"
#include "tqc/image/verify.h"

using namespace fixture;

namespace {

class ImageTest : public testing::Test {
protected:
    ~ImageTest() override { emi_clear(0); }
    MtxScope ctx_{MTX_OPEN()};
};

// Where segment segid starts in the bytes of an image written at offset 0.
std::size_t segment_at(const std::string& bytes, int segid) {
    std::size_t name_len = get_word(bytes, 4);
    // Ahead of the directory come the magic, the name length, the name and the slot count: 12
    // bytes plus the name. Slots take 16 bytes and keep the segment's offset in their last word.
    // In the demo the offset of segment 9 is stored at 12 + 5 + 144 + 12 = 173.
    return get_word(bytes, 12 + name_len + 16 * static_cast<std::size_t>(segid) + 12);
}
// The step is the element's width in the file, which can differ from its size in memory: a DVAL
// takes 12 bytes, so element 1 begins 12 bytes after element 0.
std::size_t element_at(const std::string& bytes, int segid, int element) {
    return segment_at(bytes, segid) + OSEG_HEADER_SIZE +
           static_cast<std::size_t>(element * oseg_kind(segid).file_size);
}

TEST_F(ImageTest, WrittenImageReadsBackByteForByte) {
    std::string bytes = image_bytes(make_demo(ctx_.id()));
    ASSERT_EQ(bytes.substr(0, 4), "OIMG");
    EXPECT_EQ(get_word(bytes, 4), 5u);  // "demo" and its NUL
    EXPECT_EQ(bytes.substr(8, 5), std::string("demo", 5));
    EXPECT_EQ(get_word(bytes, 13), 12u);
    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        std::size_t slot = 17 + 16 * static_cast<std::size_t>(id);
        EXPECT_EQ(get_word(bytes, slot), 0u) << "ignored words are written as 0";
        EXPECT_EQ(get_word(bytes, slot + 4), static_cast<std::uint32_t>(id));
        EXPECT_EQ(get_word(bytes, slot + 8), 0u);
        std::size_t seg = get_word(bytes, slot + 12);
        EXPECT_EQ(get_word(bytes, seg + 4), static_cast<std::uint32_t>(id));
        EXPECT_EQ(bytes.substr(seg + 24, 4), "OSEG");
    }
    // A value cell is three words: type, utlval, ptrval.
    std::size_t hello = element_at(bytes, OSID_DVAL, 1);
    EXPECT_EQ(get_word(bytes, hello), (BT_STRING << 24) | DVAL_INIT | DVAL_SINX);
    EXPECT_EQ(get_word(bytes, hello + 8), static_cast<std::uint32_t>(kHello));

    OIMG* img = load(ctx_.id(), bytes);
    ASSERT_NE(img, nullptr);
    EXPECT_STREQ(oimg_get_name(img), "demo");
    EXPECT_EQ(image_bytes(img), bytes);

    const OSEG* names = oimg_get_segment(img, OSID_NAMES);
    const FSYM* main = fsym_find_byname(oimg_get_segment(img, OSID_FSYM), names, "main", false);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->inst, oseg_mkinx(OSID_INST, 0));
    const DVAL* cells = oseg_data<const DVAL>(oimg_get_segment(img, OSID_DVAL));
    EXPECT_EQ(dval_get_basetype(&cells[0]), BT_INTEGER);
    EXPECT_EQ(cells[0].ptrval.ival, 42);
    EXPECT_STREQ(names_get(names, cells[1].ptrval.ival), "hello");
    const INST* code = oseg_data<const INST>(oimg_get_segment(img, OSID_INST));
    EXPECT_EQ(code[2].opcode, OP_PCCALL);
    EXPECT_EQ(code[2].operand, oseg_mkinx(OSID_LINK, 0));
}

TEST_F(ImageTest, EmptySegmentsLayOutInSteps) {
    OIMG* img = oimg_create(ctx_.id(), "abcde");
    for (int id = OSID_MIN; id <= OSID_MAX; id++)
        ASSERT_TRUE(oimg_add_segment(img, oseg_create(ctx_.id(), id)));
    std::string bytes = image_bytes(img);
    const std::size_t L = 6;
    // 204 is magic, name length and slot count, 4 bytes each, plus 12 slots of 16. With the 6 name
    // bytes and 11 bare headers of 28 the file has 518 bytes.
    EXPECT_EQ(bytes.size(), 204 + L + 11 * 28);
    EXPECT_EQ(img->length, static_cast<long>(bytes.size()));
    // Without elements a segment is just its header, so segment 1 starts at 210, segment 2 at 238
    // and so on.
    for (int id = OSID_MIN; id <= OSID_MAX; id++)
        EXPECT_EQ(segment_at(bytes, id), 204 + L + 28 * static_cast<std::size_t>(id - 1));
    OIMG* back = load(ctx_.id(), bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(oimg_get_segment(back, OSID_INST)->numused, 0);

    EXPECT_FALSE(oimg_add_segment(img, oseg_create(ctx_.id(), OSID_INST)));
    EXPECT_EQ(emi_top(0), MSG_OIMG_DUPLICATE_SEGMENT);
}

TEST_F(ImageTest, SegmentsLoadLazilyAndOnce) {
    const char* lib = "$_754_$:lazy";
    // The image stands 37 bytes into the file: offsets count from its start.
    std::string junk(37, 'j');
    std::string bytes = junk + image_bytes(make_demo(ctx_.id()));
    mfil_put(lib, bytes.data(), bytes.size());

    MFIL* s = mfil_open(lib, "r");
    ASSERT_TRUE(mfil_seek(s, 37, 0));
    // The stream position at this call becomes the image's start, and false leaves the segments in
    // the file.
    OIMG* img = Oimg_read(ctx_.id(), s, false);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->start, 37);
    for (int id = OSID_MIN; id <= OSID_MAX; id++) EXPECT_EQ(oimg_get_segment(img, id), nullptr);
    EXPECT_EQ(oimg_counts(img).n[OSID_INST], 5) << "counts are known before the segments";

    // With no stream an unloaded segment cannot be fetched. The same call succeeds further down,
    // after a load through s, and returns the same pointer: the segment was kept, not read again.
    EXPECT_EQ(Oimg_readseg(ctx_.id(), img, nullptr, OSID_INST), nullptr);
    EXPECT_EQ(emi_top(0), MSG_OIMG_NOT_IN_MEMORY);
    OSEG* code = Oimg_readseg(ctx_.id(), img, s, OSID_INST);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->numused, 5);
    EXPECT_EQ(oimg_get_segment(img, OSID_DVAL), nullptr);
    EXPECT_EQ(Oimg_readseg(ctx_.id(), img, nullptr, OSID_INST), code);
    mfil_close(s);
    mfil_remove(lib);
}

// A module written byte by byte from the documented layout, by no writer of
// ours: "m" with one function "f" that pushes the integer 7 and returns it.
TEST_F(ImageTest, HandMadeImageLoads) {
    const std::string names("m\0f\0", 4);
    Bytes seg[12];
    auto header = [&](int id, int size, int count) {
        // Seven words make 28 bytes. Words 0, 3 and 5 get nonzero filler, so the load succeeds
        // only if the reader ignores them.
        seg[id].word(0xDEAD).word(id).word(size).word(0xBEEF).word(count).word(0xFEED).text("OSEG");
    };
    header(1, 20, 1);
    // An oseg index has the segment id in its upper half and the element in the lower: 0x00070000
    // is the first entry of segment 7, whose list names function 0x00030000 and then ends.
    seg[1].word(0).word(0xFFFFFFFF).word(0xFFFFFFFF).word(0x00070000).word(0xFFFFFFFF);
    header(2, 16, 0);
    header(3, 24, 1);  // glob public const value
    seg[3].word(0xD6).word(2).word(0xFFFFFFFF).word(0x00090000).word(0xFFFFFFFF).word(0xFFFFFFFF);
    header(4, 12, 0);
    header(5, 16, 0);
    header(6, 1, 4);
    seg[6].text(names);
    header(7, 4, 2);
    seg[7].word(0x00030000).word(0xFFFFFFFF);
    header(8, 12, 0);
    header(9, 8, 2);
    // The first word packs opcode, count, admode and type, one byte each: 02, 00, 10, 01. The
    // upper four bits of the admode select the operand kind; the operand itself is the second
    // word.
    seg[9].word(0x02001001).word(7);  // IPUSH IMM integer 7
    seg[9].word(0x35002000).word(0);  // FRET STK depth 0
    header(10, 36, 0);
    header(11, 12, 1);
    seg[11].word(0).word(1).word(0);

    Bytes img;
    img.text("OIMG").word(2).text(std::string("m\0", 2)).word(12);
    std::size_t offset = 204 + 2;
    img.zeros(16);  // slot 0
    for (int id = 1; id <= 11; id++) {
        // Words 0 and 2 of a slot are filler the reader must skip. Offsets accumulate in the order
        // the segments are appended below: segment 1 at 206 takes 28 + 20 bytes, so segment 2
        // starts at 254.
        img.word(0x01010101).word(id).word(0x12345678).word(static_cast<std::uint32_t>(offset));
        offset += seg[id].size();
    }
    for (int id = 1; id <= 11; id++) img.text(seg[id].str());

    int msgno = 0;
    OIMG* back = load(ctx_.id(), img.str(), &msgno);
    ASSERT_NE(back, nullptr) << "message " << msgno;
    EXPECT_STREQ(oimg_get_name(back), "m");
    const OSEG* fsym = oimg_get_segment(back, OSID_FSYM);
    const FSYM* f = fsym_find_byname(fsym, oimg_get_segment(back, OSID_NAMES), "f", false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(decl_flavor_text(f->flavor), "glob public const val");
    const INST* code = oseg_data<const INST>(oimg_get_segment(back, OSID_INST));
    EXPECT_EQ(code[0].opcode, OP_IPUSH);
    EXPECT_EQ(inst_adm_type(code[0].admode), AMT_IMMEDIATE);
    EXPECT_EQ(code[0].type, BT_INTEGER);
    EXPECT_EQ(code[0].operand, 7);
    EXPECT_EQ(code[1].opcode, OP_FRET);
    const OSEG* sref = oimg_get_segment(back, OSID_SREF);
    // Instruction 1 has no record of its own; the one that starts at instruction 0 still covers
    // it.
    EXPECT_EQ(sref_find_byinstoff(sref, 1)->line, 1);
}

// A table row: apply edits a private copy of the good image, and msgno is what loading must then
// report. In the table 1403 goes with bytes that run out and 1405 with content that breaks the
// format.
struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
    int msgno;
};

// Every damaged image fails with a message and leaves nothing behind.
TEST_F(ImageTest, DamagedImagesFailInOrder) {
    const std::string good = image_bytes(make_demo(ctx_.id()));
    auto cut = [](std::size_t n) { return [n](std::string& b) { b.resize(n); }; };
    // The position is passed as a function because it depends on the bytes being patched; at and v
    // are captured by value, as the returned lambda outlives this call.
    auto word_at = [](std::function<std::size_t(const std::string&)> at, std::uint32_t v) {
        return [at, v](std::string& b) { put_word(b, at(b), v); };
    };
    auto slot = [](int id, int word) {
        return [id, word](const std::string& b) {
            return 12 + get_word(b, 4) + 16 * static_cast<std::size_t>(id) + 4 * word;
        };
    };
    auto header = [](int id, int word) {
        return [id, word](const std::string& b) { return segment_at(b, id) + 4 * word; };
    };
    auto elem = [](int id, int e, int word) {
        return [id, e, word](const std::string& b) { return element_at(b, id, e) + 4 * word; };
    };
    // Several rows sit just past a limit of the demo. The jump at 3 with operand 2 aims at 5 where
    // instructions end at 4, and 0xFFFFFFFB is -5, aiming at -2. Composite count 3 at cell 4
    // reaches to 7 with only 6 cells. Overwriting list entry 3 removes the end mark of main's
    // list. A count of 0x10000 is refused for its size, while 0xFFF0 gets past that check and
    // fails for lack of bytes.
    const Damage cases[] = {
        {"empty file", cut(0), 1403},
        {"cut in the magic", cut(3), 1403},
        {"cut in the name", cut(10), 1403},
        {"cut in the directory", cut(100), 1403},
        {"cut in the last segment", cut(good.size() - 1), 1403},
        {"bad magic", [](std::string& b) { b[0] = 'X'; }, 1405},
        {"name length 0", word_at([](auto&) { return 4; }, 0), 1405},
        {"name length past the end", word_at([](auto&) { return 4; }, 0x7FFF), 1403},
        {"name without NUL", [](std::string& b) { b[12] = 'x'; }, 1405},
        {"slot count", word_at([](auto&) { return 13; }, 11), 1405},
        {"slot with another segment id", word_at(slot(3, 1), 4), 1405},
        {"segment offset past the end", word_at(slot(9, 3), 0x00FFFFFF), 1403},
        {"segment offset inside the header", word_at(slot(9, 3), 8), 1405},
        {"segment header with another id", word_at(header(9, 1), 8), 1405},
        {"segment header with a foreign signature", word_at(header(9, 6), 0x4F534548), 1405},
        {"element size", word_at(header(9, 2), 12), 1405},
        {"oversize count", word_at(header(9, 4), 0x10000), 1405},
        {"count past the end of the file", word_at(header(11, 4), 0xFFF0), 1403},
        {"entry instruction out of range", word_at(elem(OSID_FSYM, 0, 3), 0x00090009), 1405},
        {"list index into another segment", word_at(elem(OSID_FSYM, 0, 4), 0x00020000), 1405},
        {"module data without a cell", word_at(elem(OSID_DSYM, 0, 3), 0xFFFFFFFF), 1405},
        {"name offset out of range", word_at(elem(OSID_MSYM, 0, 0), 0x1000), 1405},
        {"list that never ends", word_at(elem(OSID_ILST, 3, 0), 0x00030000), 1405},
        {"link to a missing symbol", word_at(elem(OSID_LINK, 0, 2), 7), 1405},
        {"unknown link type", word_at(elem(OSID_LINK, 0, 0), 9), 1405},
        {"unterminated names",
         [](std::string& b) { b[element_at(b, OSID_NAMES, sizeof kNames - 1)] = 'x'; }, 1405},
        {"string outside the names", word_at(elem(OSID_DVAL, 1, 2), 0x500), 1405},
        {"address in a file", word_at(elem(OSID_DVAL, 0, 0), (BT_STRING << 24) | 0x30000), 1405},
        {"template outside the segment", word_at(elem(OSID_DVAL, 2, 2), 6), 1405},
        {"composite body past the segment", word_at(elem(OSID_DVAL, 4, 2), 3), 1405},
        {"composite without a distance", word_at(elem(OSID_DVAL, 3, 2), 0), 1405},
        {"relative pointer on a string",
         word_at(elem(OSID_DVAL, 1, 0), (BT_STRING << 24) | DVAL_RELP), 1405},
        {"unknown base type", word_at(elem(OSID_DVAL, 0, 0), 20u << 24), 1405},
        {"jump out of range", word_at(elem(OSID_INST, 3, 1), 2), 1405},
        {"jump backwards out of range", word_at(elem(OSID_INST, 3, 1), 0xFFFFFFFB), 1405},
        {"unknown opcode", word_at(elem(OSID_INST, 0, 0), std::uint32_t{OP_LAST + 1} << 24), 1405},
        {"C call without a link", word_at(elem(OSID_INST, 2, 1), 0x00080000), 1405},
        {"pushed cells past the segment", word_at(elem(OSID_INST, 1, 0), 0x03065000), 1405},
        {"code that runs past its end", word_at(elem(OSID_INST, 4, 0), 0), 1405},
    };
    for (const Damage& d : cases) {
        std::string bytes = good;
        d.apply(bytes);
        int msgno = 0;
        // The context already holds the blocks of the demo image, so the baseline is not 0; a
        // failed load must bring the count back to this value.
        std::size_t blocks = mtx_block_count(ctx_.id());
        EXPECT_EQ(load(ctx_.id(), bytes, &msgno), nullptr) << d.what;
        EXPECT_EQ(msgno, d.msgno) << d.what;
        EXPECT_EQ(mtx_block_count(ctx_.id()), blocks) << d.what << ": leaves blocks behind";
    }
}

TEST_F(ImageTest, VerboseReaderSaysWhatIsWrong) {
    std::string bytes = image_bytes(make_demo(ctx_.id()));
    // Skipping 4 bytes reaches the operand word; 3 + 9 = 12 is far outside the five instructions.
    put_word(bytes, element_at(bytes, OSID_INST, 3) + 4, 9);
    oimg_set_verbose(true);
    testkit::CaptureFd err(2);
    EXPECT_EQ(load(ctx_.id(), bytes), nullptr);
    std::string text = err.finish();
    oimg_set_verbose(false);
    EXPECT_NE(text.find("INST element 3: jump target outside the code"), std::string::npos) << text;
}

TEST_F(ImageTest, InMemoryImagesVerifyToo) {
    OIMG* img = make_demo(ctx_.id());
    EXPECT_TRUE(oimg_verify(img));
    // Target 3 - 4 = -1 lies before the code. The edit goes straight into the segment, so
    // verification must look at the current contents rather than rely on its earlier success.
    oseg_data<INST>(oimg_get_segment(img, OSID_INST))[3].operand = -4;
    EXPECT_FALSE(oimg_verify(img));
    EXPECT_EQ(emi_top(0), MSG_OIMG_BAD_FORMAT);
}

TEST_F(ImageTest, SegmentsStopBelowTheirLimit) {
    OSEG* seg = oseg_create(ctx_.id(), OSID_ILST);
    // Exactly 0xFFFE entries fit, numbered 0 to 0xFFFD; the next append is refused and leaves
    // numused alone.
    std::vector<ILST> entries(OSEGINX_MAX, OSEGINX_BAD);
    EXPECT_EQ(oseg_append(seg, entries.data(), OSEGINX_MAX), oseg_mkinx(OSID_ILST, 0));
    EXPECT_EQ(seg->numused, 0xFFFE);
    ILST one = 0;
    EXPECT_EQ(oseg_append(seg, &one, 1), OSEGINX_BAD);
    EXPECT_EQ(emi_top(0), MSG_OSEG_TOO_BIG);
    EXPECT_EQ(seg->numused, 0xFFFE);
    EXPECT_EQ(oseg_inx2elmt(oseg_mkinx(OSID_ILST, 0xFFFE)), 0xFFFE);
    EXPECT_EQ(oseg_inx_text(OSEGINX_BAD), "(bad)");
    EXPECT_EQ(oseg_inx_text(oseg_mkinx(OSID_ILST, 7)), "7  ");
}

TEST_F(ImageTest, SegmentsReadFromFilesStillGrow) {
    // Capacity after reading equals the element count, so the first append already has to grow the
    // block, for n = 0 from nothing.
    for (int n = 0; n <= 3; n++) {
        OSEG* seg = oseg_create(ctx_.id(), OSID_SREF);
        for (int i = 0; i < n; i++) {
            SREF r{0, i, i};
            oseg_append(seg, &r, 1);
        }
        const char* name = "$_754_$:grow";
        MFIL* s = mfil_open(name, "w+");
        ASSERT_TRUE(oseg_write(seg, s));
        ASSERT_TRUE(mfil_seek(s, 0, 0));
        OSEG* back = oseg_read(ctx_.id(), s);
        mfil_close(s);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->capacity, n);
        for (int i = 0; i < 20; i++) {
            SREF r{0, 100 + i, i};
            ASSERT_NE(oseg_append(back, &r, 1), OSEGINX_BAD);
        }
        EXPECT_EQ(back->numused, n + 20);
        EXPECT_EQ(oseg_data<SREF>(back)[n + 19].line, 119);
        mfil_remove(name);
    }
}

}  // namespace
