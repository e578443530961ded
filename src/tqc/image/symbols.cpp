// Symbol records: file codecs, construction and lookups.
#include "tqc/image/symbols.h"

#include <cstring>

#include "platform/assert.h"
#include "tqc/image/bytes.h"
#include "tqc/image/decl.h"

namespace {

// Reads / writes word k of a record.
std::int32_t word(const std::uint8_t* file, int k) {
    // k counts words, not bytes: word 2 starts at byte 8.
    return be32_geti(file + 4 * k);
}
void put(std::uint8_t* file, int k, std::int32_t v) {
    // The conversion to unsigned keeps the bit pattern, so -1 is written as four 0xFF bytes and
    // word reads it back as -1.
    be32_put(file + 4 * k, static_cast<std::uint32_t>(v));
}

template <class T>
std::span<const T> records(const OSEG* seg, int segid) {
    // The view borrows the segment's own storage and covers its numused records, so it must not be
    // used once that storage is gone.
    KIV_NOT_NIL(seg);
    KIV_ASSERT(seg->segid == segid);
    return {oseg_data<const T>(seg), static_cast<std::size_t>(seg->numused)};
}

// Whether the name at field is name. Compared byte by byte within the
// segment: a look-up runs this for every record it passes, and most differ
// in their first byte. A name that runs off the segment's end matches none.
bool name_is(const OSEG* names, std::int32_t field, const char* name) {
    if (names == nullptr) return false;
    KIV_ASSERT(names->segid == OSID_NAMES);
    // Only the low 16 bits are the offset: 0x00060012 and 0x12 name the same text.
    int offset = field & 0xFFFF;
    if (offset >= names->numused) return false;
    const char* text = oseg_data<const char>(names) + offset;
    const auto room = static_cast<std::size_t>(names->numused - offset);
    for (std::size_t i = 0; i < room; ++i) {
        // The mismatch test comes first, so name is never read past its own NUL. Looking for "foo"
        // in "foobar" stops at i = 3, where 'b' differs from the NUL, and a mere prefix does not
        // match.
        if (text[i] != name[i]) return false;
        if (name[i] == '\0') return true;
    }
    return false;
}

// Each record type names its fields once, in file order; both directions of
// its codec come from that one list, so they cannot disagree.
template <class T, std::int32_t T::*... Fields>
struct Codec {
    // The fold over the comma operator runs strictly left to right, so k++ hands out the words in
    // list order. For DSYM, flavor takes word 0, name 1, tspec 2 and loc 3: the 16 bytes its row
    // in the kind table states. Adding a field to a list changes that size too.
    static void ntoh(const std::uint8_t* f, T* r) {
        int k = 0;
        ((r->*Fields = word(f, k++)), ...);
    }
    static void hton(const T* r, std::uint8_t* f) {
        int k = 0;
        (put(f, k++, r->*Fields), ...);
    }
};

using MsymCodec = Codec<MSYM, &MSYM::name, &MSYM::tlst, &MSYM::dlst, &MSYM::flst, &MSYM::mlst>;
using DsymCodec = Codec<DSYM, &DSYM::flavor, &DSYM::name, &DSYM::tspec, &DSYM::loc>;
using FsymCodec =
    Codec<FSYM, &FSYM::flavor, &FSYM::name, &FSYM::tspec, &FSYM::inst, &FSYM::flst, &FSYM::llst>;
using TsymCodec = Codec<TSYM, &TSYM::flavor, &TSYM::name, &TSYM::tspec>;
using TspcCodec = Codec<TSPC, &TSPC::builtin, &TSPC::name, &TSPC::alst, &TSPC::dvalinx>;
using SrefCodec = Codec<SREF, &SREF::file, &SREF::line, &SREF::instoff>;

}  // namespace

// The codecs are local to this file; these plain functions give them the external names that the
// segment kind table takes as template arguments.
void msym_ntoh(const std::uint8_t* f, MSYM* r) {
    MsymCodec::ntoh(f, r);
}
void msym_hton(const MSYM* r, std::uint8_t* f) {
    MsymCodec::hton(r, f);
}
void dsym_ntoh(const std::uint8_t* f, DSYM* r) {
    DsymCodec::ntoh(f, r);
}
void dsym_hton(const DSYM* r, std::uint8_t* f) {
    DsymCodec::hton(r, f);
}
void fsym_ntoh(const std::uint8_t* f, FSYM* r) {
    FsymCodec::ntoh(f, r);
}
void fsym_hton(const FSYM* r, std::uint8_t* f) {
    FsymCodec::hton(r, f);
}
void tsym_ntoh(const std::uint8_t* f, TSYM* r) {
    TsymCodec::ntoh(f, r);
}
void tsym_hton(const TSYM* r, std::uint8_t* f) {
    TsymCodec::hton(r, f);
}
void tspc_ntoh(const std::uint8_t* f, TSPC* r) {
    TspcCodec::ntoh(f, r);
}
void tspc_hton(const TSPC* r, std::uint8_t* f) {
    TspcCodec::hton(r, f);
}
void sref_ntoh(const std::uint8_t* f, SREF* r) {
    SrefCodec::ntoh(f, r);
}
void sref_hton(const SREF* r, std::uint8_t* f) {
    SrefCodec::hton(r, f);
}

// An ILST is a bare index with no members to list, so it reads its single word directly instead of
// through Codec.
void ilst_ntoh(const std::uint8_t* f, ILST* r) {
    *r = word(f, 0);
}
void ilst_hton(const ILST* r, std::uint8_t* f) {
    put(f, 0, *r);
}

// Words 3 to 8 (linked, cfunc, modid, inx, mname, fname) say what one process
// resolved; in another they would be lies, so they are never read.
void link_ntoh(const std::uint8_t* f, LINK* r) {
    *r = link_make(word(f, 0), word(f, 1), word(f, 2));
}
void link_hton(const LINK* r, std::uint8_t* f) {
    // Clears all nine words first, so that words 3 to 8 go out as 0 and no pointer of this process
    // reaches the file.
    std::memset(f, 0, 36);
    put(f, 0, r->linktype);
    put(f, 1, r->msym);
    put(f, 2, r->lsym);
}

LINK link_make(int linktype, std::int32_t msym, std::int32_t lsym) {
    // The values are given by position and must follow the field order of LINK.
    return LINK{linktype, msym, lsym, 0, nullptr, -1, OSEGINX_BAD, nullptr, nullptr};
}

LINK* link_create(MTXID mtx, int linktype, std::int32_t msym, std::int32_t lsym) {
    auto* link = static_cast<LINK*>(mtx_alloc(mtx, sizeof(LINK)));
    // The assignment sets every field, so nothing depends on what the allocated memory held
    // before.
    if (link != nullptr) *link = link_make(linktype, msym, lsym);
    return link;
}

const char* link_type_name(int linktype) {
    static constexpr const char* kNames[] = {"DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"};
    // The names stand at the positions of the LinkType values; the range test keeps an unknown
    // type from indexing past them.
    return linktype >= 0 && linktype <= LT_LAST ? kNames[linktype] : "";
}

const char* names_get(const OSEG* names, std::int32_t field) {
    if (names == nullptr) return nullptr;
    KIV_ASSERT(names->segid == OSID_NAMES);
    int offset = field & 0xFFFF;
    if (offset >= names->numused) return nullptr;
    const char* start = oseg_data<const char>(names) + offset;
    // The search covers just the bytes left in the segment, so callers may treat a non-null result
    // as an ordinary C string.
    if (std::memchr(start, '\0', static_cast<std::size_t>(names->numused - offset)) == nullptr)
        return nullptr;
    return start;
}

std::span<const ILST> ilst_list(const OSEG* ilst, OSEGINX index) {
    std::span<const ILST> all = records<ILST>(ilst, OSID_ILST);
    // The bad index is tested for clarity of meaning; its upper half, 0xFFFF, is no ILST id
    // either.
    if (index == OSEGINX_BAD || (static_cast<std::uint32_t>(index) >> 16) != OSID_ILST) return {};
    std::size_t first = static_cast<std::size_t>(index & 0xFFFF);
    // With entries a, b, -1, c, -1, element 0 gives {a, b}, element 3 gives {c}, and element 2
    // gives the empty list because it is itself an end mark. A list without an end mark stops at
    // the segment's end.
    std::size_t end = first;
    while (end < all.size() && all[end] != OSEGINX_BAD) end++;
    // A start beyond the last entry is answered here, since subspan with an offset past the size
    // is undefined.
    return first < all.size() ? all.subspan(first, end - first) : std::span<const ILST>{};
}

const FSYM* fsym_find_byname(const OSEG* fsym, const OSEG* names, const char* name, bool all) {
    for (const FSYM& f : records<FSYM>(fsym, OSID_FSYM))
        if ((all || decl_is_exported(f.flavor)) && name_is(names, f.name, name)) return &f;
    return nullptr;
}

// Imports carry -1 as their entry, so a call with inst -1 returns the first import rather than
// nullptr.
const FSYM* fsym_find_byinst(const OSEG* fsym, OSEGINX inst) {
    for (const FSYM& f : records<FSYM>(fsym, OSID_FSYM))
        if (f.inst == inst) return &f;
    return nullptr;
}

const DSYM* dsym_find_global(const OSEG* dsym, const OSEG* names, const char* name) {
    for (const DSYM& d : records<DSYM>(dsym, OSID_DSYM))
        if (decl_is_exported(d.flavor) && name_is(names, d.name, name)) return &d;
    return nullptr;
}

const SREF* sref_find_byinstoff(const OSEG* sref, int instoff) {
    std::span<const SREF> refs = records<SREF>(sref, OSID_SREF);
    if (refs.empty()) return nullptr;
    const SREF* found = &refs.front();
    for (const SREF& r : refs) {
        // Stopping at the first later record relies on the instoff order. With records at 0, 4 and
        // 9, instruction 6 gives the one at 4; of several with the same instoff the last wins.
        if (r.instoff > instoff) break;
        found = &r;
    }
    return found;
}

OSEGINX ilst_append(OSEG* ilst, ILST entry) {
    KIV_ASSERT(ilst->segid == OSID_ILST);
    return oseg_append(ilst, &entry, 1);
}

OSEGINX ilst_concat(OSEG* target, const OSEG* source) {
    std::span<const ILST> src = records<ILST>(source, OSID_ILST);
    std::span<const ILST> dst = records<ILST>(target, OSID_ILST);
    if (src.size() == 1 && src[0] == OSEGINX_BAD) {
        // Any -1 in the target serves as an empty list, even one that ends a longer list, because
        // ilst_list stops there at once. If the target has none, the source is appended after all.
        for (std::size_t i = 0; i < dst.size(); i++)
            if (dst[i] == OSEGINX_BAD) return oseg_mkinx(OSID_ILST, static_cast<int>(i));
    }
    return oseg_concat(target, source);
}
