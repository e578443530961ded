// Dumps of the symbol segments, as the debugging tools print them.
#include <cstdarg>
#include <cstdio>

#include "platform/assert.h"
#include "tqc/image/decl.h"
#include "tqc/image/symbols.h"

namespace {

// The format attribute makes the compiler check the arguments against the printf format; it sits
// on a declaration of its own because GCC does not accept it after the declarator of a definition.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf writes at most 511 characters and the NUL, so a longer piece is cut. The limit
    // holds for each fmt call, not for a whole dump line.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A "%s" given a null pointer is undefined, so a field without a usable name prints as an empty,
// padded column.
const char* name_of(const OSEG* names, std::int32_t field) {
    const char* text = names_get(names, field);
    return text != nullptr ? text : "";
}

// Returns a string by value: the c_str() taken from it in an argument list stays valid until the
// fmt call around it has copied the text.
std::string inx(OSEGINX index) {
    return oseg_inx_text(index);
}

// The heading and one line per record, made by line(record, number).
template <class T, class Line>
std::string dump(const OSEG* seg, int segid, const char* kind, Line line) {
    // The segment id is checked before the data is viewed as T, since the cast itself would accept
    // a segment of another kind.
    KIV_NOT_NIL(seg);
    KIV_ASSERT(seg->segid == segid);
    std::string out = fmt("  Dump of %s segment (%d):\n", kind, seg->segid);
    const T* recs = oseg_data<const T>(seg);
    for (int i = 0; i < seg->numused; i++) out += line(recs[i], i);
    return out;
}

}  // namespace

std::string msym_dump(const OSEG* msym, const OSEG* names) {
    return dump<MSYM>(msym, OSID_MSYM, "MSYM", [&](const MSYM& r, int i) {
        // The line is joined from two fmt results, so each half has its own 512-byte buffer; the
        // line break belongs to the second.
        return fmt("    msym(%d): %-10s", i, name_of(names, r.name)) +
               fmt(" mlst: %s dlst: %s flst: %s tlst: %s\n", inx(r.mlst).c_str(),
                   inx(r.dlst).c_str(), inx(r.flst).c_str(), inx(r.tlst).c_str());
    });
}

std::string dsym_dump(const OSEG* dsym, const OSEG* names) {
    return dump<DSYM>(dsym, OSID_DSYM, "DSYM", [&](const DSYM& r, int i) {
        // loc is printed as raw hex rather than through inx, so the bad index shows as ffffffff.
        return fmt("    dsym(%d): %-10s tspec: %s loc: %x flavor: %s\n", i, name_of(names, r.name),
                   inx(r.tspec).c_str(), static_cast<unsigned>(r.loc),
                   decl_flavor_text(r.flavor).c_str());
    });
}

std::string fsym_dump(const OSEG* fsym, const OSEG* names) {
    return dump<FSYM>(fsym, OSID_FSYM, "FSYM", [&](const FSYM& r, int i) {
        return fmt("    fsym(%d): %-10s tspec: %s inst: %s flst: %s", i, name_of(names, r.name),
                   inx(r.tspec).c_str(), inx(r.inst).c_str(), inx(r.flst).c_str()) +
               fmt(" llst: %s flavor: %s\n", inx(r.llst).c_str(),
                   decl_flavor_text(r.flavor).c_str());
    });
}

std::string tsym_dump(const OSEG* tsym, const OSEG* names) {
    return dump<TSYM>(tsym, OSID_TSYM, "TSYM", [&](const TSYM& r, int i) {
        return fmt("    tsym(%d): %-10s tspec: %s flavor: %s\n", i, name_of(names, r.name),
                   inx(r.tspec).c_str(), decl_flavor_text(r.flavor).c_str());
    });
}

std::string tspc_dump(const OSEG* tspc, const OSEG* names) {
    return dump<TSPC>(tspc, OSID_TSPC, "TSPC", [&](const TSPC& r, int i) {
        return fmt("    tspc(%d): %-10s alst: %s builtin: %s dvalinx: %s\n", i,
                   name_of(names, r.name), inx(r.alst).c_str(), r.builtin ? "yes" : "no",
                   inx(r.dvalinx).c_str());
    });
}

std::string ilst_dump(const OSEG* ilst) {
    return dump<ILST>(ilst, OSID_ILST, "ILST", [&](const ILST& r, int i) {
        // The entry that ends a list gets its own text; split like the others it would show
        // segment id 65535.
        if (r == OSEGINX_BAD) return fmt("    ilst(%d): (bad index)\n", i);
        // The cast to unsigned comes before the shift so that the segment id is never
        // sign-extended: 0x00020005 prints segid 2.
        return fmt("    ilst(%d): segid: %-2d index: %s\n", i,
                   static_cast<int>(static_cast<std::uint32_t>(r) >> 16), inx(r).c_str());
    });
}

std::string link_dump(const OSEG* link) {
    return dump<LINK>(link, OSID_LINK, "LINK", [&](const LINK& r, int i) {
        return fmt("    link(%d): %-5s msym: 0x%x lsym: 0x%x\n", i, link_type_name(r.linktype),
                   static_cast<unsigned>(r.msym), static_cast<unsigned>(r.lsym));
    });
}

std::string sref_dump(const OSEG* sref, const OSEG* names) {
    return dump<SREF>(sref, OSID_SREF, "SREF", [&](const SREF& r, int i) {
        // The casts to long match the %ld conversions whatever type std::int32_t is on the
        // platform.
        return fmt("    sref(0x%x): file = %-16s line = %ld instoff = %ld\n", i,
                   name_of(names, r.file), static_cast<long>(r.line), static_cast<long>(r.instoff));
    });
}
