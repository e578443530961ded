#include "compiler/objimage.h"

#include "platform/assert.h"
#include "tqc/image/bytes.h"

namespace {

constexpr int kWords[OSID_MAX + 1] = {0, 5, 4, 6, 3, 4, 0, 1, 3, 2, 9, 3};

void put(std::string& out, std::uint32_t w) {
    std::uint8_t b[4];
    be32_put(b, w);
    out.append(reinterpret_cast<const char*>(b), 4);
}

}  // namespace

int ObjImage::words_per_element(int segid) {
    return kWords[segid];
}

ObjImage::ObjImage(std::string module) : module_(std::move(module)) {
    // Element 0 of the names is the empty name.
    names_.push_back('\0');
    name_pos_.emplace("", 0);
}

OSEGINX ObjImage::add(int segid, std::initializer_list<std::int32_t> words) {
    return add(segid, std::vector<std::int32_t>(words));
}

OSEGINX ObjImage::add(int segid, const std::vector<std::int32_t>& words) {
    KIV_ASSERT(segid != OSID_NAMES && static_cast<int>(words.size()) == kWords[segid]);
    int n = count(segid);
    words_[segid].insert(words_[segid].end(), words.begin(), words.end());
    return (segid << 16) | (n & 0xFFFF);
}

void ObjImage::set(OSEGINX index, int k, std::int32_t word) {
    int segid = index >> 16;
    words_[segid][static_cast<std::size_t>((index & 0xFFFF) * kWords[segid] + k)] = word;
}

std::int32_t ObjImage::get(OSEGINX index, int k) const {
    int segid = index >> 16;
    return words_[segid][static_cast<std::size_t>((index & 0xFFFF) * kWords[segid] + k)];
}

int ObjImage::count(int segid) const {
    if (segid == OSID_NAMES) return static_cast<int>(names_.size());
    return static_cast<int>(words_[segid].size()) / kWords[segid];
}

std::int32_t ObjImage::name(std::string_view text) {
    if (auto it = name_pos_.find(text); it != name_pos_.end()) return it->second;
    auto pos = static_cast<std::int32_t>(names_.size());
    names_.append(text);
    names_.push_back('\0');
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

bool ObjImage::fits() const {
    for (int id = OSID_MIN; id <= OSID_MAX; ++id)
        if (count(id) >= OSEG_LIMIT) return false;
    return true;
}

std::string ObjImage::object_file() const {
    std::string out = "!<oimg>\nstd3.0  ";
    auto name_len = static_cast<std::uint32_t>(module_.size() + 1);
    put(out, name_len);
    out.append(module_);
    out.push_back('\0');

    std::string img;
    put(img, 0x4F494D47);  // "OIMG"
    put(img, name_len);
    img.append(module_);
    img.push_back('\0');
    put(img, OSID_MAX + 1);
    std::size_t dir = img.size();
    img.append(16 * (OSID_MAX + 1), '\0');
    for (int id = OSID_MIN; id <= OSID_MAX; ++id) {
        std::uint8_t slot[16] = {};
        be32_put(slot + 4, static_cast<std::uint32_t>(id));
        be32_put(slot + 12, static_cast<std::uint32_t>(img.size()));
        img.replace(dir + 16 * static_cast<std::size_t>(id), 16,
                    reinterpret_cast<const char*>(slot), 16);
        int n = count(id);
        int elmtsize = id == OSID_NAMES ? 1 : 4 * kWords[id];
        put(img, 0);  // context: meaningless in a file
        put(img, static_cast<std::uint32_t>(id));
        put(img, static_cast<std::uint32_t>(elmtsize));
        put(img, 0);  // capacity: readers take numused
        put(img, static_cast<std::uint32_t>(n));
        put(img, 0);  // data address: meaningless in a file
        put(img, OSEG_SIGNATURE);
        if (id == OSID_NAMES) {
            img.append(names_);
        } else {
            for (std::int32_t w : words_[id]) put(img, static_cast<std::uint32_t>(w));
        }
    }
    return out + img;
}
