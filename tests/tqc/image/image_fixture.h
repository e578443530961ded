// A small but complete module built in memory, and byte helpers for images
// written by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emi/emi.h"
#include "tqc/image/decl.h"
#include "tqc/image/inst.h"
#include "tqc/image/mfil.h"
#include "tqc/image/oimg.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dval.h"

namespace fixture {

// Names of the demo module: offsets 0 "demo", 5 "main", 10 "x", 12 "demo.tq",
// 20 "hello", 26 "put", 30 "io".
inline constexpr std::int32_t kDemo = 0, kMain = 5, kX = 10, kFile = 12, kHello = 20, kPut = 26,
                              kIo = 30;
// The offsets above are positions in this literal, so both must change together. The literal's own
// closing NUL ends "io", which makes its size 33.
inline constexpr char kNames[] = "demo\0main\0x\0demo.tq\0hello\0put\0io";

inline DVAL cell(int bt, std::uint32_t flags, std::int32_t value) {
    DVAL d{};
    d.type = (static_cast<std::uint32_t>(bt) << 24) | flags;
    d.utlval = MTXID_BAD;
    d.ptrval.word = 0;
    d.ptrval.ival = value;
    return d;
}

template <class T>
OSEG* segment(MTXID mtx, int segid, const std::vector<T>& elements) {
    OSEG* seg = oseg_create(mtx, segid);
    if (!elements.empty()) oseg_append(seg, elements.data(), static_cast<int>(elements.size()));
    return seg;
}

// The demo module: a public function main(x) that pushes module cells, calls
// the C function io:put and returns; one global, one string constant.
inline OIMG* make_demo(MTXID mtx, const char* name = "demo") {
    OIMG* img = oimg_create(mtx, name);
    const std::int32_t glob_pub_var = decl_flavor(SC_GLOB, DV_PUBLIC, DK_VARIABLE, DP_VALUE);
    const std::int32_t frml = decl_flavor(SC_FRML, 0, DK_VARIABLE, DP_VALUE);
    // Lists are runs of indexes ended by OSEGINX_BAD. The ILST segment below holds two: entry 0
    // starts the module's list with function 0, entry 2 starts main's list with its parameter,
    // DSYM 1.
    const OSEGINX ilst0 = oseg_mkinx(OSID_ILST, 0), ilst2 = oseg_mkinx(OSID_ILST, 2);
    oimg_add_segment(img,
                     segment<MSYM>(mtx, OSID_MSYM,
                                   {{kDemo, OSEGINX_BAD, OSEGINX_BAD, ilst0, OSEGINX_BAD},
                                    {kIo, OSEGINX_BAD, OSEGINX_BAD, OSEGINX_BAD, OSEGINX_BAD}}));
    oimg_add_segment(
        img, segment<DSYM>(mtx, OSID_DSYM,
                           {{glob_pub_var, kX, oseg_mkinx(OSID_TSPC, 0), oseg_mkinx(OSID_DVAL, 0)},
                            {frml, kX, oseg_mkinx(OSID_TSPC, 0), 0}}));
    // put is external and so has no entry instruction; the C link further down reaches it as FSYM
    // 1 of module symbol 1.
    oimg_add_segment(img, segment<FSYM>(mtx, OSID_FSYM,
                                        {{glob_pub_var, kMain, oseg_mkinx(OSID_TSPC, 0),
                                          oseg_mkinx(OSID_INST, 0), ilst2, OSEGINX_BAD},
                                         {decl_flavor(SC_EXT, 0, 0, 0), kPut, OSEGINX_BAD,
                                          OSEGINX_BAD, OSEGINX_BAD, OSEGINX_BAD}}));
    oimg_add_segment(img, segment<TSYM>(mtx, OSID_TSYM, std::vector<TSYM>{}));
    oimg_add_segment(img, segment<TSPC>(mtx, OSID_TSPC,
                                        {{1, OSEGINX_BAD, OSEGINX_BAD, oseg_mkinx(OSID_DVAL, 0)}}));
    std::vector<char> names(kNames, kNames + sizeof kNames);
    oimg_add_segment(img, segment<char>(mtx, OSID_NAMES, names));
    oimg_add_segment(img, segment<ILST>(mtx, OSID_ILST,
                                        {oseg_mkinx(OSID_FSYM, 0), OSEGINX_BAD,
                                         oseg_mkinx(OSID_DSYM, 1), OSEGINX_BAD}));
    // Element numbers matter, since other segments and the damage tests refer to them. The array
    // at 2 has cell 0 as its template; the composite at 3 points 1 ahead to its count at 4, and
    // that count of 2 covers itself plus the member at 5.
    oimg_add_segment(
        img,
        segment<DVAL>(mtx, OSID_DVAL,
                      {cell(BT_INTEGER, DVAL_INIT, 42),
                       cell(BT_STRING, DVAL_INIT | DVAL_SINX, kHello), cell(BT_ARRAY, DVAL_SINX, 0),
                       // A composite {9} stored inline: header, count, member.
                       cell(BT_COMP, DVAL_INIT | DVAL_RELP, 1), cell(BT_INTEGER, DVAL_INIT, 2),
                       cell(BT_INTEGER, DVAL_INIT, 9)}));
    const int seg = AMT_SEGMENT << 4, rel = AMT_RELATIVE << 4;
    // A relative target is the operand added to the instruction's own number: the jump at 3 with
    // operand 1 lands on FRET at 4.
    oimg_add_segment(img, segment<INST>(mtx, OSID_INST,
                                        {{OP_SPUSH, 0, 0, 0, 1},
                                         {OP_FPUSH, 1, seg, 0, oseg_mkinx(OSID_DVAL, 0)},
                                         {OP_PCCALL, 2, seg, BT_VOID, oseg_mkinx(OSID_LINK, 0)},
                                         {OP_JUMP, 0, rel, 0, 1},
                                         {OP_FRET, 0, 0, 0, 0}}));
    oimg_add_segment(img, segment<LINK>(mtx, OSID_LINK, {link_make(LT_CFUNC, 1, 1)}));
    oimg_add_segment(img, segment<SREF>(mtx, OSID_SREF, {{kFile, 1, 0}, {kFile, 2, 3}}));
    return img;
}

// The bytes of a whole memory file.
inline std::string memfile_bytes(const char* name) {
    MFIL* s = mfil_open(name, "r");
    if (s == nullptr) return {};
    const std::uint8_t* block = mfil_export(s);
    // The exported block opens with its length in four big-endian bytes, so 00 00 01 02 means 258
    // bytes from block + 4. They are copied out before the stream is closed.
    std::uint32_t n = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                      (std::uint32_t{block[2]} << 8) | block[3];
    std::string bytes(reinterpret_cast<const char*>(block + 4), n);
    mfil_close(s);
    return bytes;
}

// The image written into a fresh memory file, as bytes.
inline std::string image_bytes(OIMG* img) {
    const char* name = "$_754_$:fixture:image";
    MFIL* s = mfil_open(name, "w");
    oimg_write(img, s);
    // Closed before reading back, since memfile_bytes opens the same name anew; removing the file
    // afterwards lets each call start fresh.
    mfil_close(s);
    std::string bytes = memfile_bytes(name);
    mfil_remove(name);
    return bytes;
}

// Builds big-endian bytes by hand.
class Bytes {
public:
    Bytes& word(std::uint32_t v) {
        // Highest byte first: 0x00030000 goes out as 00 03 00 00.
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
        return *this;
    }
    Bytes& text(std::string_view t) {
        out_.append(t);
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        out_.append(n, '\0');
        return *this;
    }
    std::size_t size() const { return out_.size(); }
    const std::string& str() const { return out_; }

private:
    std::string out_;
};

// Overwrites four bytes in place and never extends the string, so at + 4 must not exceed its size.
inline void put_word(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline std::uint32_t get_word(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // The cast comes before the OR because a char may be signed: 0xFF would otherwise widen to all
    // ones and wipe out the bytes already gathered.
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Loads bytes as an image (every segment) from a memory file; nullptr with
// the message number in *msgno when it fails.
inline OIMG* load(MTXID mtx, const std::string& bytes, int* msgno = nullptr) {
    const char* name = "$_754_$:fixture:load";
    mfil_put(name, bytes.data(), bytes.size());
    MFIL* s = mfil_open(name, "r");
    // A tag of its own picks out the messages of this load. The number is read before emi_clear
    // discards them, and is 0 on success.
    int tag = etag_new();
    // Reading every segment right away lets the file be closed and removed while the image stays
    // usable.
    OIMG* img = Oimg_read(mtx, s, true);
    if (msgno != nullptr) *msgno = img == nullptr ? emi_top(tag) : 0;
    emi_clear(tag);
    etag_delete(tag);
    mfil_close(s);
    mfil_remove(name);
    return img;
}

}  // namespace fixture
