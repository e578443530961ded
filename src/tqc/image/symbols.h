// Symbol segments: the fixed-size records that describe a module (its module,
// data, function and type symbols, type specifications, index lists, links
// and source references), with their file codecs, lookups and dumps.
//
// In files every record is a row of big-endian 32-bit words in the order of
// the struct's fields. Name fields hold the offset of a NUL-terminated text in
// the names segment; readers use its low 16 bits, and 0xFFFF there means no
// name. List fields hold the ILST index of a list's first entry; a list runs
// to the bad index -1, and -1 itself (or a list holding only -1) is the empty
// list. Other index fields are full oseg indexes or -1.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tqc/image/oseg.h"
#include "util/mtx.h"

struct MSYM {  // module symbol
    std::int32_t name;
    OSEGINX tlst;  // TSYM indexes
    OSEGINX dlst;  // DSYM indexes
    OSEGINX flst;  // FSYM indexes
    OSEGINX mlst;  // MSYM indexes
};

struct DSYM {  // data symbol
    std::int32_t flavor;
    std::int32_t name;
    OSEGINX tspec;  // its TSPC
    OSEGINX loc;    // module data (scope glob): its cell in the DVAL segment
};

struct FSYM {  // function symbol
    std::int32_t flavor;
    std::int32_t name;
    OSEGINX tspec;  // result type
    OSEGINX inst;   // entry instruction; -1 for an import
    OSEGINX flst;   // formal parameters (DSYM indexes), first parameter first
    OSEGINX llst;   // locals (DSYM indexes)
};

struct TSYM {  // type symbol
    std::int32_t flavor;
    std::int32_t name;
    OSEGINX tspec;
};

struct TSPC {              // type specification
    std::int32_t builtin;  // 1 for a built-in type
    std::int32_t name;
    OSEGINX alst;     // member or parameter types
    OSEGINX dvalinx;  // the type's template cell in the DVAL segment
};

using ILST = OSEGINX;  // one list entry

enum LinkType : int { LT_DATA = 0, LT_TYPE = 1, LT_FUNC = 2, LT_CFUNC = 3, LT_RFUNC = 4 };
inline constexpr int LT_LAST = LT_RFUNC;

// The resolved C function of a LT_CFUNC link; the C-call bridge stores its
// binding here and casts it back.
using LinkCFunc = void (*)();

// A reference to another module's function or data, a C function or a remote
// function. msym and lsym name the target through the module's own symbols
// and are read by their low 16 bits: msym an MSYM, lsym an FSYM (LT_FUNC,
// LT_CFUNC, LT_RFUNC), a DSYM (LT_DATA) or a TSYM (LT_TYPE). The other fields
// belong to the executor, which resolves links; a file carries none of them
// (they are written as 0 and read as an unresolved link).
struct LINK {
    std::int32_t linktype;
    std::int32_t msym;
    std::int32_t lsym;
    std::int32_t linked;  // 1 once resolved
    LinkCFunc cfunc;      // LT_CFUNC: the binding
    std::int32_t modid;   // target module id, -1 before resolution
    OSEGINX inx;          // target oseg index, -1 before resolution
    const char* mname;    // target module's and function's names, once prepared
    const char* fname;
};

struct SREF {           // source reference: where a source line's code starts
    std::int32_t file;  // name of the source file
    std::int32_t line;
    std::int32_t instoff;  // instruction number
};

// File codecs, one record each.
void msym_ntoh(const std::uint8_t* file, MSYM* rec);
void msym_hton(const MSYM* rec, std::uint8_t* file);
void dsym_ntoh(const std::uint8_t* file, DSYM* rec);
void dsym_hton(const DSYM* rec, std::uint8_t* file);
void fsym_ntoh(const std::uint8_t* file, FSYM* rec);
void fsym_hton(const FSYM* rec, std::uint8_t* file);
void tsym_ntoh(const std::uint8_t* file, TSYM* rec);
void tsym_hton(const TSYM* rec, std::uint8_t* file);
void tspc_ntoh(const std::uint8_t* file, TSPC* rec);
void tspc_hton(const TSPC* rec, std::uint8_t* file);
void ilst_ntoh(const std::uint8_t* file, ILST* rec);
void ilst_hton(const ILST* rec, std::uint8_t* file);
// Reads the three target words; the link comes out unresolved.
void link_ntoh(const std::uint8_t* file, LINK* rec);
// Writes the three target words and 0 for the rest, resolved or not.
void link_hton(const LINK* rec, std::uint8_t* file);
void sref_ntoh(const std::uint8_t* file, SREF* rec);
void sref_hton(const SREF* rec, std::uint8_t* file);

// An unresolved link: linked 0, no function, modid and inx -1, no names.
LINK link_make(int linktype, std::int32_t msym, std::int32_t lsym);
// The same in mtx; nullptr without memory.
LINK* link_create(MTXID mtx, int linktype, std::int32_t msym, std::int32_t lsym);
inline bool link_is_linked(const LINK* link) {
    return link->linked != 0;
}
// "DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"; "" for another value.
const char* link_type_name(int linktype);

// The name at a name field; nullptr for no name, an offset outside the
// segment or a text without its NUL.
const char* names_get(const OSEG* names, std::int32_t field);
// The entries of the list that starts at index (without its -1); empty for
// -1 or an index that is no ILST element.
std::span<const ILST> ilst_list(const OSEG* ilst, OSEGINX index);

// The first function symbol of that exact name; unless all is set only
// those another module may call (scope glob, visibility public). nullptr
// when none.
const FSYM* fsym_find_byname(const OSEG* fsym, const OSEG* names, const char* name, bool all);
// The function symbol whose entry instruction is inst; nullptr when none.
const FSYM* fsym_find_byinst(const OSEG* fsym, OSEGINX inst);
// The first data symbol of scope glob, visibility public and that name.
const DSYM* dsym_find_global(const OSEG* dsym, const OSEG* names, const char* name);
// The source reference of an instruction: the last record (records are in
// instoff order) that starts at or before it, the first one when even that
// starts later; nullptr for an empty segment.
const SREF* sref_find_byinstoff(const OSEG* sref, int instoff);

// Appends one entry; its index, -1 on failure (oseg_append).
OSEGINX ilst_append(OSEG* ilst, ILST entry);
// Appends the source list to the target and returns its index there. An
// empty source (one -1 entry) is not appended again when the target already
// holds a -1: the index of that entry is returned. -1 on failure.
OSEGINX ilst_concat(OSEG* target, const OSEG* source);

// Dumps: a heading with the segment id, then one line per record; names come
// from the names segment (nullptr: none printed).
std::string msym_dump(const OSEG* msym, const OSEG* names);
std::string dsym_dump(const OSEG* dsym, const OSEG* names);
std::string fsym_dump(const OSEG* fsym, const OSEG* names);
std::string tsym_dump(const OSEG* tsym, const OSEG* names);
std::string tspc_dump(const OSEG* tspc, const OSEG* names);
std::string ilst_dump(const OSEG* ilst);
std::string link_dump(const OSEG* link);
std::string sref_dump(const OSEG* sref, const OSEG* names);
