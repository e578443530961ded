// The code generator's view of the object image it builds: records appended
// and patched as rows of 32-bit words in field order (the names segment:
// texts), held in the image library's in-memory form, so that the library's
// own codecs and writer give the file its bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tqc/image/oimg.h"
#include "tqc/image/oseg.h"
#include "util/mtx.h"

// A segment reached its element limit, or memory ran out.
struct ObjImageFull : std::runtime_error {
    ObjImageFull() : std::runtime_error("module too large for an object image") {}
};

class ObjImage {
public:
    // An empty image named module, the empty name at names offset 0.
    // Throws ObjImageFull without memory.
    explicit ObjImage(const std::string& module);
    ~ObjImage();
    ObjImage(ObjImage&& other) noexcept;
    ObjImage& operator=(ObjImage&& other) noexcept;
    ObjImage(const ObjImage&) = delete;
    ObjImage& operator=(const ObjImage&) = delete;

    // Appends one record (its words in file field order); its oseg index.
    // Throws ObjImageFull when the segment is full.
    OSEGINX add(int segid, std::initializer_list<std::int32_t> words);
    OSEGINX add(int segid, const std::vector<std::int32_t>& words);
    // Word k of an element, rewritten or read.
    void set(OSEGINX index, int k, std::int32_t word);
    std::int32_t get(OSEGINX index, int k) const;
    // Element count of a segment.
    int count(int segid) const;
    // Offset of a text in the names segment (each text stored once).
    std::int32_t name(std::string_view text);
    // An index list ended by the bad index; an empty list shares one entry.
    OSEGINX list(const std::vector<OSEGINX>& entries);

    // The image in the library's form; it stays owned by this builder.
    OIMG* oimg() const { return oimg_; }

private:
    OSEG* seg(int segid) const { return oimg_get_segment(oimg_, segid); }
    void release();

    MTXID mtx_ = MTXID_BAD;  // owns the image and its segments
    OIMG* oimg_ = nullptr;
    std::map<std::string, std::int32_t, std::less<>> name_pos_;
    OSEGINX empty_list_ = OSEGINX_BAD;
};
