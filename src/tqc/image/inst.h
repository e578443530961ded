// Instructions: the elements of a module's INST segment.
//
// In a file an instruction is two big-endian words: word 0 holds opcode (bits
// 24-31), count (16-23), admode (8-15) and type (0-7); word 1 the signed
// operand. In memory it is already taken apart, so the executor reads each
// field as a plain integer and never decodes a word again.
#pragma once

#include <cstdint>
#include <string>

#include "tqc/image/oseg.h"
#include "util/mtx.h"

struct INST {
    std::uint8_t opcode;   // Opcode
    std::uint8_t count;    // argument or element count, step, jump condition
    std::uint8_t admode;   // bits 4-6 AdmType, bits 0-3 AdmModifier
    std::uint8_t type;     // base type; member offset under AM_OFF; C-call mode
    std::int32_t operand;  // immediate, stack or frame position, distance or oseg index
};
static_assert(sizeof(INST) == 8);
inline constexpr int INST_FILE_SIZE = 8;

enum Opcode : int {
    OP_POP = 0,
    OP_PUSH,
    OP_IPUSH,
    OP_FPUSH,
    OP_LPUSH,
    OP_CPUSH,
    OP_SPUSH,
    OP_MKCOMP,
    OP_APUSH,
    OP_INC,
    OP_PINC,
    OP_DEC,
    OP_PDEC,
    OP_ADD,
    OP_NPADD,
    OP_SUB,
    OP_MUL,
    OP_DIV,
    OP_MOD,
    OP_CONCAT,
    OP_NEGATE,
    OP_PAT,
    OP_MATCH,
    OP_LESS,
    OP_GTR,
    OP_LEQ,
    OP_GEQ,
    OP_EQUAL,
    OP_NEQ,
    OP_NOT,
    OP_AND,
    OP_OR,
    OP_XOR,
    OP_CMPL,
    OP_ASSIGN,
    OP_PASSIGN,
    OP_PARRAY,
    OP_ARRAY,
    OP_PTABLE,
    OP_TABLE,
    OP_PSTRING,
    OP_STRING,
    OP_BSITE,
    OP_COLL,
    OP_CONN,
    OP_CV,
    OP_PROC,
    OP_CAST,
    OP_JUMP,
    OP_FCALL,
    OP_PFCALL,
    OP_RFCALL,
    OP_PRFCALL,
    OP_FRET,
    OP_CCALL,
    OP_PCCALL,
    OP_INIT,
    OP_2ASC,
    OP_FLOAT,
    OP_RPUSH,
    OP_PROD,
    OP_GENERIC,
    OP_PPUSH,
    OP_TCAST,
    OP_BINARY,
    OP_PBINARY,
    // The operand's text (a string, or an integer's decimal text as CAST
    // makes it) appended in place to the string on top of the stack, or to
    // the string a pointer on top designates; the top stays. A stack operand
    // at depth 0 is popped first, so the destination is the cell below it.
    OP_APPEND,
    OP_LAST = OP_APPEND,
};

enum AdmType : int {
    AMT_UNKNOWN = 0,
    AMT_IMMEDIATE = 1,
    AMT_STACK = 2,
    AMT_FRAME = 3,
    AMT_RELATIVE = 4,
    AMT_SEGMENT = 5,
};

enum AdmModifier : int {
    AM_IND = 0x01,  // indirect: no opcode accepts it; the executor refuses it
    AM_OFF = 0x02,  // composite member, the type byte is the member's cell offset
    AM_INX = 0x04,  // array element or table entry keyed by the top of the stack
    AM_NP = 0x08,   // with AM_INX: the key stays on the stack
};

// Jump conditions (the count byte of OP_JUMP) run from 0 to this.
inline constexpr int JUMP_COND_LAST = 7;
// Cells of a composite (its count cell and members): OP_MKCOMP builds fewer
// than this, a composite stored in a module has at most this many.
inline constexpr int COMPOSITE_LIMIT = 9999;

inline int inst_adm_type(int admode) {
    return (admode >> 4) & 0x7;
}
inline int inst_adm_modifiers(int admode) {
    return admode & 0xF;
}
// C-call mode of a type byte: bit 7 an array result, bits 0-6 the base type.
inline bool inst_ccmode_is_array(int type) {
    return (type & 0x80) != 0;
}
inline int inst_ccmode_basetype(int type) {
    return type & 0x7F;
}

// A new instruction in mtx (nullptr without memory) / the process-wide
// template filled and returned. Each field is cut to its width.
INST* inst_create(MTXID mtx, int opcode, int count, int admode, int type, std::int32_t operand);
INST* inst_make(int opcode, int count, int admode, int type, std::int32_t operand);
// The instruction number of an instruction inside an INST segment.
int inst_index(const OSEG* inst_segment, const INST* inst);

// One instruction between file form (8 bytes) and memory form.
void inst_ntoh(const std::uint8_t* file, INST* inst);
void inst_hton(const INST* inst, std::uint8_t* file);

// "POP", "PUSH", ...; "???" for a code above OP_LAST.
const char* inst_opc2str(int opcode);
// The mode name ("UNK", "IMM", "STK", "FRM", "REL", "SEG") followed by the
// modifiers present: "+IND", "+OFF", "+INX", "+NP".
std::string inst_adm2str(int admode);
// "  Dump of INST segment (%d):\n", then one line per instruction.
std::string inst_dump_segment(const OSEG* inst_segment);
// One instruction as the trace prints it; with a segment, its number first.
std::string inst_dump(const OSEG* inst_segment, const INST* inst);
