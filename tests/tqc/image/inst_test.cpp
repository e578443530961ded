#include "tqc/image/inst.h"

#include <gtest/gtest.h>

#include "tqc/value/dval.h"

namespace {

TEST(InstTest, FieldsPackAndMask) {
    const INST* in = inst_make(OP_CCALL, 3, 0x52, 0x8C, -2);
    EXPECT_EQ(in->opcode, 54);
    EXPECT_EQ(in->count, 3);
    EXPECT_EQ(in->admode, 0x52);
    EXPECT_EQ(in->type, 0x8C);
    EXPECT_EQ(inst_adm_type(in->admode), AMT_SEGMENT);
    EXPECT_EQ(inst_adm2str(in->admode), "SEG+OFF");
    EXPECT_TRUE(inst_ccmode_is_array(in->type));
    EXPECT_EQ(inst_ccmode_basetype(in->type), BT_STRING);

    in = inst_make(OP_INC, 0x1FF, 0x21, 0, 0);
    EXPECT_EQ(in->count, 0xFF);
    EXPECT_EQ(in->admode, 0x21) << "a wide count leaves the admode alone";
    EXPECT_EQ(inst_adm2str(0x7F), "UNK+IND+OFF+INX+NP");
    EXPECT_EQ(inst_adm2str(0x3C), "FRM+INX+NP");
}

TEST(InstTest, FileFormIsBigEndian) {
    INST in = *inst_make(OP_PUSH, 0, 0x10, BT_INTEGER, 5);
    std::uint8_t file[INST_FILE_SIZE];
    inst_hton(&in, file);
    const std::uint8_t expect[] = {0x01, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x05};
    EXPECT_EQ(0, std::memcmp(file, expect, sizeof expect));
    INST back{};
    inst_ntoh(file, &back);
    EXPECT_EQ(back.operand, 5);
    in.operand = -7;
    inst_hton(&in, file);
    inst_ntoh(file, &back);
    EXPECT_EQ(back.operand, -7);
}

TEST(InstTest, DumpsNameOpcodesAndModes) {
    EXPECT_STREQ(inst_opc2str(OP_DEC), "DEC");
    EXPECT_STREQ(inst_opc2str(12), "PDEC");
    EXPECT_STREQ(inst_opc2str(57), "2ASC");
    EXPECT_STREQ(inst_opc2str(65), "PBINARY");
    EXPECT_STREQ(inst_opc2str(OP_LAST + 1), "???");

    MtxScope ctx(MTX_OPEN());
    OSEG* seg = oseg_create(ctx.id(), OSID_INST);
    INST code[] = {{OP_PDEC, 1, 0x30, 0, 2}, {OP_FRET, 0, 0, 0, 0}};
    oseg_append(seg, code, 2);
    EXPECT_EQ(inst_dump_segment(seg),
              "  Dump of INST segment (9):\n"
              "    inst(0x0): opc = PDEC (1) adm = FRM (0) operand = 0x2\n"
              "    inst(0x1): opc = FRET (0) adm = UNK (0) operand = 0x0\n");
    EXPECT_EQ(inst_dump(seg, oseg_data<INST>(seg) + 1),
              "inst(0x1): op = FRET (0) adm = UNK (0) operand = 0x0\n");
    EXPECT_EQ(inst_index(seg, oseg_data<INST>(seg) + 1), 1);
}

}  // namespace
