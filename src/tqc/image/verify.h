// Checking a module's segments once, when they are loaded, so that the
// executor can trust them without checking again.
//
// Each segment is checked against its own contents and the element counts of
// the module's other segments (known from the directory before they are
// read), so segments can still be loaded one at a time. A segment that passes
// holds, besides what its kind says (symbols.h, inst.h):
//
//   names  the last byte is NUL, so every offset inside the segment starts a
//          NUL-terminated text.
//   every name field   an offset inside the names segment, or no name (0xFFFF
//          in its low 16 bits).
//   MSYM   tlst, dlst, flst, mlst: -1 or an ILST element.
//   DSYM   tspec: -1 or a TSPC element; scope glob: loc a DVAL element.
//   FSYM   tspec: -1 or TSPC; inst: -1 or an INST element; flst, llst: -1 or
//          ILST.
//   TSYM   tspec: -1 or TSPC.
//   TSPC   alst: -1 or ILST; dvalinx: -1 or a DVAL element.
//   ILST   every entry -1 or an element of a segment; the last entry is -1,
//          so every list ends inside the segment.
//   LINK   linktype LT_DATA to LT_RFUNC; low 16 bits of msym an MSYM element,
//          of lsym an element of the target's symbol segment (FSYM, DSYM or
//          TSYM); unresolved.
//   SREF   file: a name field.
//   DVAL   raw base type at most BT_LAST; no address (ABSP with a non-null
//          ptrval). SINX only on a string (ptrval a names offset), on an
//          array or table without INIT (ptrval the element of its template
//          cell, two cells for a table, a composite one with its body)
//          and on a pointer (ptrval a DVAL or LINK element of the module,
//          whose utlval the loader sets to the module id). RELP only on a
//          composite: ptrval >= 1 reaches its count cell, an integer c
//          (1 <= c <= COMPOSITE_LIMIT), and the c body cells lie inside the
//          segment. Other strings, arrays, tables, binaries, composites and
//          pointers carry no INIT and ptrval 0.
//   INST   opcode at most OP_LAST; admode type at most AMT_SEGMENT;
//          immediate type byte a scalar type, generic or void; an AMT_RELATIVE target lies
//          inside the segment; an AMT_SEGMENT operand is an element of DVAL
//          or LINK (FCALL, PFCALL: INST or LINK, or -1 for a function the
//          compiler did not find; RFCALL, PRFCALL, CCALL, PCCALL: LINK);
//          JUMP is AMT_RELATIVE with a condition at most JUMP_COND_LAST;
//          APPEND has an immediate, stack, frame or segment operand;
//          the call opcodes have the admode they need; FPUSH of a DVAL
//          element pushes cells inside the segment; MKCOMP builds fewer than
//          COMPOSITE_LIMIT cells and SPUSH fewer than OSEG_LIMIT; CAST and
//          TCAST name a DVAL element; the count byte of a family the
//          executor runs (string to bindsite) is the index of one of that
//          family's methods; the last instruction is FRET or an
//          unconditional JUMP, so the pc never runs past the end.
//
// Left to the executor, since only a running program knows them: stack and
// frame depths (no instruction reaches below its own activation's cells),
// the receiver's type of a method call, composite member offsets (+OFF), the type of a linked
// target, LPUSH counts, +IND and the opcodes without a handler.
#pragma once

#include <array>

#include "tqc/image/oimg.h"
#include "tqc/image/oseg.h"

// Element counts of a module's segments by segment id (slot 0 unused).
struct OsegCounts {
    std::array<int, OSID_MAX + 1> n{};
};

// The counts an image knows: from its segments in memory or its directory.
OsegCounts oimg_counts(const OIMG* oimg);

// Checks one segment as above; false with message 1405 (and, in verbose mode,
// the first fault printed to standard error) when it does not hold.
bool oseg_verify(const OSEG* oseg, const OsegCounts& counts);
// Checks every segment the image holds in memory.
bool oimg_verify(const OIMG* oimg);
