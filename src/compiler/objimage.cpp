#include "compiler/objimage.h"

#include <cstddef>
#include <utility>

#include "platform/assert.h"
#include "tqc/image/bytes.h"

namespace {

constexpr int kMaxWords = 9;  // the widest record, a LINK

// One element in file form, converted by its kind's codec.
struct FileRow {
    std::uint8_t bytes[4 * kMaxWords] = {};
};

// Words per record of a segment in file form (not for the names).
int words_per_element(int segid) {
    KIV_ASSERT(segid != OSID_NAMES && oseg_kind(segid).file_size <= 4 * kMaxWords);
    return oseg_kind(segid).file_size / 4;
}

}  // namespace

ObjImage::ObjImage(const std::string& module) {
    mtx_ = MTX_OPEN();
    if (mtx_ != MTXID_BAD) oimg_ = oimg_create(mtx_, module.c_str());
    bool ok = oimg_ != nullptr;
    for (int id = OSID_MIN; ok && id <= OSID_MAX; ++id) {
        OSEG* s = oseg_create(mtx_, id);
        ok = s != nullptr && oimg_add_segment(oimg_, s);
    }
    if (!ok) {
        release();
        throw ObjImageFull();
    }
    name("");
}

ObjImage::~ObjImage() {
    release();
}

void ObjImage::release() {
    // The segments live in mtx_ beside the image's own context.
    if (oimg_ != nullptr) oimg_free(oimg_);
    if (mtx_ != MTXID_BAD) mtx_close(mtx_);
    oimg_ = nullptr;
    mtx_ = MTXID_BAD;
}

ObjImage::ObjImage(ObjImage&& other) noexcept
    : mtx_(std::exchange(other.mtx_, MTXID_BAD)),
      oimg_(std::exchange(other.oimg_, nullptr)),
      name_pos_(std::move(other.name_pos_)),
      empty_list_(other.empty_list_) {}

ObjImage& ObjImage::operator=(ObjImage&& other) noexcept {
    if (this != &other) {
        release();
        mtx_ = std::exchange(other.mtx_, MTXID_BAD);
        oimg_ = std::exchange(other.oimg_, nullptr);
        name_pos_ = std::move(other.name_pos_);
        empty_list_ = other.empty_list_;
    }
    return *this;
}

OSEGINX ObjImage::add(int segid, std::initializer_list<std::int32_t> words) {
    return add(segid, std::vector<std::int32_t>(words));
}

OSEGINX ObjImage::add(int segid, const std::vector<std::int32_t>& words) {
    KIV_ASSERT(segid != OSID_NAMES && static_cast<int>(words.size()) == words_per_element(segid));
    FileRow row;
    for (std::size_t k = 0; k < words.size() && k < kMaxWords; ++k)
        be32_put(row.bytes + 4 * k, static_cast<std::uint32_t>(words[k]));
    const OsegKind& kind = oseg_kind(segid);
    alignas(std::max_align_t) std::uint8_t mem[64];
    KIV_ASSERT(kind.mem_size <= static_cast<int>(sizeof mem));
    kind.decode(row.bytes, mem);
    OSEGINX i = oseg_append(seg(segid), mem, 1);
    if (i < 0) throw ObjImageFull();
    return i;
}

void ObjImage::set(OSEGINX index, int k, std::int32_t word) {
    int segid = oseg_inx2id(index);
    KIV_ASSERT(segid != OSID_NAMES && k >= 0 && k < words_per_element(segid));
    const OsegKind& kind = oseg_kind(segid);
    void* mem = oseg_inx2ptr(seg(segid), index);
    FileRow row;
    kind.encode(mem, row.bytes);
    be32_put(row.bytes + 4 * k, static_cast<std::uint32_t>(word));
    kind.decode(row.bytes, mem);
}

std::int32_t ObjImage::get(OSEGINX index, int k) const {
    int segid = oseg_inx2id(index);
    KIV_ASSERT(segid != OSID_NAMES && k >= 0 && k < words_per_element(segid));
    FileRow row;
    oseg_kind(segid).encode(oseg_inx2ptr(seg(segid), index), row.bytes);
    return static_cast<std::int32_t>(be32_get(row.bytes + 4 * k));
}

int ObjImage::count(int segid) const {
    return oseg_get_numused(seg(segid));
}

std::int32_t ObjImage::name(std::string_view text) {
    if (auto it = name_pos_.find(text); it != name_pos_.end()) return it->second;
    std::string bytes(text);
    bytes.push_back('\0');
    OSEGINX i = oseg_append(seg(OSID_NAMES), bytes.data(), static_cast<int>(bytes.size()));
    if (i < 0) throw ObjImageFull();
    // A name field is the offset itself, not an oseg index.
    std::int32_t pos = oseg_inx2elmt(i);
    name_pos_.emplace(std::string(text), pos);
    return pos;
}

OSEGINX ObjImage::list(const std::vector<OSEGINX>& entries) {
    if (entries.empty()) {
        if (empty_list_ == OSEGINX_BAD) empty_list_ = add(OSID_ILST, {OSEGINX_BAD});
        return empty_list_;
    }
    OSEGINX first = add(OSID_ILST, {entries[0]});
    for (std::size_t i = 1; i < entries.size(); ++i) add(OSID_ILST, {entries[i]});
    add(OSID_ILST, {OSEGINX_BAD});
    return first;
}
