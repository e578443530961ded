// Instruction encoding, names and dumps.
#include "tqc/image/inst.h"

#include <array>
#include <cstdio>

#include "platform/assert.h"
#include "tqc/image/bytes.h"

namespace {

// Builds INST values, converts them to and from eight file bytes, and renders them as text. Both
// constructors go through make, and both dump functions end their text with format_adm. The name
// tables are positional: kOpcodeNames follows enum Opcode entry by entry, so a new opcode needs
// its name at the same place, and a name missing at the end would compile as a null pointer.
constexpr std::array<const char*, OP_LAST + 1> kOpcodeNames = {
    "POP",    "PUSH",   "IPUSH",   "FPUSH",  "LPUSH",   "CPUSH",  "SPUSH",  "MKCOMP",  "APUSH",
    "INC",    "PINC",   "DEC",     "PDEC",   "ADD",     "NPADD",  "SUB",    "MUL",     "DIV",
    "MOD",    "CONCAT", "NEGATE",  "PAT",    "MATCH",   "LESS",   "GTR",    "LEQ",     "GEQ",
    "EQUAL",  "NEQ",    "NOT",     "AND",    "OR",      "XOR",    "CMPL",   "ASSIGN",  "PASSIGN",
    "PARRAY", "ARRAY",  "PTABLE",  "TABLE",  "PSTRING", "STRING", "BSITE",  "COLL",    "CONN",
    "CV",     "PROC",   "CAST",    "JUMP",   "FCALL",   "PFCALL", "RFCALL", "PRFCALL", "FRET",
    "CCALL",  "PCCALL", "INIT",    "2ASC",   "FLOAT",   "RPUSH",  "PROD",   "GENERIC", "PPUSH",
    "TCAST",  "BINARY", "PBINARY", "APPEND",
};

// Eight entries cover the values 0 to 7 that inst_adm_type can yield from its three bits, so the
// lookup needs no range check.
constexpr std::array<const char*, 8> kModeNames = {"UNK", "IMM", "STK", "FRM",
                                                   "REL", "SEG", "UNK", "UNK"};

// The casts cut without notice: a count of 300 is stored as 44, a type of -1 as 255.
INST make(int opcode, int count, int admode, int type, std::int32_t operand) {
    return INST{static_cast<std::uint8_t>(opcode), static_cast<std::uint8_t>(count),
                static_cast<std::uint8_t>(admode), static_cast<std::uint8_t>(type), operand};
}

std::string format_adm(const INST& inst) {
    char text[96];
    std::snprintf(text, sizeof text, " adm = %s (%d) operand = 0x%x\n",
                  inst_adm2str(inst.admode).c_str(), inst.type,
                  static_cast<unsigned>(inst.operand));
    return text;
}

}  // namespace

INST* inst_create(MTXID mtx, int opcode, int count, int admode, int type, std::int32_t operand) {
    auto* inst = static_cast<INST*>(mtx_alloc(mtx, sizeof(INST)));
    if (inst != nullptr) *inst = make(opcode, count, admode, type, operand);
    return inst;
}

INST* inst_make(int opcode, int count, int admode, int type, std::int32_t operand) {
    // Calls share this one slot, so the next call overwrites what an earlier returned pointer
    // shows; copy the instruction out first.
    static INST tmpl;
    tmpl = make(opcode, count, admode, type, operand);
    return &tmpl;
}

int inst_index(const OSEG* inst_segment, const INST* inst) {
    KIV_ASSERT(inst_segment->segid == OSID_INST);
    // The subtraction counts whole INST elements, so inst must point into this segment: 24 bytes
    // past the start gives 3.
    return static_cast<int>(inst - oseg_data<const INST>(inst_segment));
}

void inst_ntoh(const std::uint8_t* file, INST* inst) {
    *inst = INST{file[0], file[1], file[2], file[3], be32_geti(file + 4)};
}

void inst_hton(const INST* inst, std::uint8_t* file) {
    file[0] = inst->opcode;
    file[1] = inst->count;
    file[2] = inst->admode;
    file[3] = inst->type;
    be32_put(file + 4, static_cast<std::uint32_t>(inst->operand));
}

const char* inst_opc2str(int opcode) {
    // An opcode byte can hold values up to 255, so the range is checked before the table is
    // indexed.
    if (opcode < 0 || opcode > OP_LAST) return "???";
    return kOpcodeNames[static_cast<std::size_t>(opcode)];
}

std::string inst_adm2str(int admode) {
    // For admode 0x2C the upper bits give 2 (STK) and the lower 0x0C, so the text becomes
    // STK+INX+NP.
    std::string text = kModeNames[static_cast<std::size_t>(inst_adm_type(admode))];
    if (admode & AM_IND) text += "+IND";
    if (admode & AM_OFF) text += "+OFF";
    if (admode & AM_INX) text += "+INX";
    if (admode & AM_NP) text += "+NP";
    return text;
}

std::string inst_dump_segment(const OSEG* inst_segment) {
    KIV_ASSERT(inst_segment->segid == OSID_INST);
    char line[96];
    std::snprintf(line, sizeof line, "  Dump of INST segment (%d):\n", inst_segment->segid);
    std::string out = line;
    const INST* insts = oseg_data<const INST>(inst_segment);
    for (int i = 0; i < inst_segment->numused; i++) {
        std::snprintf(line, sizeof line, "    inst(0x%x): opc = %s (%d)", i,
                      inst_opc2str(insts[i].opcode), insts[i].count);
        out += line;
        out += format_adm(insts[i]);
    }
    return out;
}

std::string inst_dump(const OSEG* inst_segment, const INST* inst) {
    char line[96];
    std::string out;
    // Without a segment there is no base to count from, so the number is left out.
    if (inst_segment != nullptr) {
        std::snprintf(line, sizeof line, "inst(0x%x): ", inst_index(inst_segment, inst));
        out = line;
    }
    std::snprintf(line, sizeof line, "op = %s (%d)", inst_opc2str(inst->opcode), inst->count);
    out += line;
    out += format_adm(*inst);
    return out;
}
