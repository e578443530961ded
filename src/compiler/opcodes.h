// What the compiler adds to the instruction and symbol definitions of the
// image library: jump conditions, flavour words and the packed first word.
#pragma once

#include <cstdint>

#include "tqc/image/inst.h"
#include "tqc/image/symbols.h"

// Jump conditions (the count byte of JUMP) that the compiler uses.
enum JumpCond : int {
    JC_ALWAYS = 0,
    JC_TRUE = 1,
    JC_FALSE = 2,
    JC_TRUE_KEEP = 3,
    JC_FALSE_KEEP = 4
};

// Declaration flavour words: passing, visibility, kind and scope packed.
enum Flavor : int {
    FL_REF = 1,
    FL_VAL = 2,
    FL_PUBLIC = 1 << 2,
    FL_PRIVATE = 2 << 2,
    FL_CONST = 1 << 4,
    FL_VAR = 2 << 4,
    FL_EXT = 0 << 6,
    FL_LOC = 1 << 6,
    FL_FRML = 2 << 6,
    FL_GLOB = 3 << 6,
};

// Word 0 of an instruction in file order: opcode, count, admode, type.
inline std::int32_t tqc_inst_word0(int opc, int count, int admode, int type) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(opc & 0xFF) << 24) |
                                     (static_cast<std::uint32_t>(count & 0xFF) << 16) |
                                     (static_cast<std::uint32_t>(admode & 0xFF) << 8) |
                                     static_cast<std::uint32_t>(type & 0xFF));
}
