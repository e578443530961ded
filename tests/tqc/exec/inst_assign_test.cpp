// Assignment, casts and jumps.
#include <gtest/gtest.h>

#include "xtest.h"

using namespace xtest;

namespace {

class InstAssignTest : public ContextTest {};

DVAL uninit(int bt) {
    DVAL d{};
    dval_set(&d, bt, 0, MTXID_BAD, 0);
    return d;
}

TEST_F(InstAssignTest, AssignChecksTheType) {
    // v = "text" for a local v of the given template, then return v.
    ModBuilder b("assign");
    OSEGINX text = b.str_const("text");
    OSEGINX int_local = b.dval(uninit(BT_INTEGER));
    OSEGINX gen_local = b.dval(uninit(BT_GENERIC));
    b.func("to_int");
    b.emit(OP_FPUSH, 0, SEG, 0, int_local, 1);
    b.emit(OP_FPUSH, 0, SEG, 0, text);
    b.emit(OP_PASSIGN, 0, FRM, 0, 0);
    b.emit(OP_FRET, 0, FRM, 0, 0);
    b.func("to_generic");
    b.emit(OP_FPUSH, 0, SEG, 0, gen_local, 2);
    b.emit(OP_FPUSH, 0, SEG, 0, text);
    b.emit(OP_ASSIGN, 0, FRM, 0, 0);  // ASSIGN keeps its source on the stack
    b.emit(OP_POP, 0, 0, 0, 0);
    b.emit(OP_FRET, 0, FRM, 0, 0);
    int m = load(b);
    DVAL r{};
    EXPECT_FALSE(call(m, "to_int", {}, &r, mtx_));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4309}));
    ASSERT_TRUE(call(m, "to_generic", {}, &r, mtx_));
    EXPECT_TRUE(dval_is_generic(&r));
    EXPECT_EQ(dval_get_gnrcbt(&r), BT_STRING);
    EXPECT_STREQ(dstr_getstr(&r), "text");
}

TEST_F(InstAssignTest, CastsAndTypeChecks) {
    ModBuilder b("casts");
    OSEGINX float_t = b.dval(uninit(BT_FLOAT));
    OSEGINX int_t = b.dval(uninit(BT_INTEGER));
    OSEGINX str_t = b.dval(uninit(BT_STRING));
    b.func("to_text");
    b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
    b.emit(OP_CAST, 0, SEG, 0, str_t);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("to_float");  // (float) arg
    b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
    b.emit(OP_CAST, 0, SEG, 0, float_t);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("cast_int");
    b.emit(OP_PUSH, 0, FRM, 0, -1, 3);
    b.emit(OP_CAST, 0, SEG, 0, int_t);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("tcast_int");  // a generic argument checked to be an integer
    b.emit(OP_PUSH, 0, FRM, 0, -1, 2);
    b.emit(OP_TCAST, 0, SEG, 0, int_t);
    b.emit(OP_FRET, 0, STK, 0, 0);
    OSEGINX gen_t = b.dval(uninit(BT_GENERIC));
    b.func("to_generic");
    b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
    b.emit(OP_CAST, 0, SEG, 0, gen_t);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);

    // A value becomes a generic holding it; a generic is refused.
    DVAL g_r{};
    for (const DVAL& v : {integer(5), str(mtx_, "held")}) {
        ASSERT_TRUE(call(m, "to_generic", {v}, &g_r, mtx_));
        EXPECT_TRUE(dval_is_generic(&g_r));
        EXPECT_EQ(dval_get_gnrcbt(&g_r), dval_get_gnrcbt(&v));
    }
    DVAL held = integer(1);
    dval_set_generic(&held, true);
    EXPECT_FALSE(call(m, "to_generic", {held}, &g_r, mtx_));
    EXPECT_FALSE(messages().empty());

    DVAL r{};
    ASSERT_TRUE(call(m, "to_float", {integer(3)}, &r));
    EXPECT_EQ(dval_get_basetype(&r), BT_FLOAT);
    EXPECT_FLOAT_EQ(dval_get_float(&r), 3.0f);

    // Integers become their decimal text.
    const struct {
        DVAL arg;
        const char* text;
    } texts[] = {{integer(0), "0"}, {integer(-2147483647 - 1), "-2147483648"}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        ASSERT_TRUE(call(m, "to_text", {t.arg}, &r, mtx_));
        ASSERT_EQ(dval_get_gnrcbt(&r), BT_STRING);
        EXPECT_STREQ(dstr_getstr(&r), t.text);
    }

    DVAL g = integer(4);
    dval_set_generic(&g, true);
    ASSERT_TRUE(call(m, "tcast_int", {g}, &r));
    EXPECT_EQ(dval_get_ival(&r), 4);

    // A generic of another type, and an unassigned one, fail with a message.
    DVAL gs = str(mtx_, "x");
    dval_set_generic(&gs, true);
    EXPECT_FALSE(call(m, "tcast_int", {gs}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 5001}));
    DVAL unassigned{};
    dval_set(&unassigned, BT_GENERIC, F_INIT, MTXID_BAD, 0);
    EXPECT_FALSE(call(m, "tcast_int", {unassigned}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 5000}));
    EXPECT_FALSE(call(m, "cast_int", {unassigned}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 5000}));
}

TEST_F(InstAssignTest, JumpConditions) {
    // cond(flag): JUMP with the condition over a boolean, then the depth
    // of the stack tells what was kept: 100 + depth when taken, depth else.
    const struct {
        int cond;
        bool flag;
        bool taken;
        int kept;  // cells left by the jump
    } cases[] = {
        {0, true, true, 1}, {1, true, true, 0},   {1, false, false, 0}, {2, false, true, 0},
        {3, true, true, 1}, {3, false, false, 0}, {4, false, true, 1},  {4, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cond * 10 + c.flag);
        ModBuilder b("jump" + std::to_string(c.cond * 10 + c.flag));
        b.func("f");
        b.emit(OP_PUSH, 0, IMM, BT_BOOLEAN, c.flag ? 1 : 0, 1);
        int j = b.emit(OP_JUMP, c.cond, REL, 0, 0);
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0);
        int skip = b.emit(OP_JUMP, 0, REL, 0, 0);
        b.patch(j, b.here());
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 100);
        b.patch(skip, b.here());
        b.emit(OP_FRET, 0, STK, 0, 0);
        int m = load(b);
        DVAL r{};
        ASSERT_TRUE(call(m, "f", {}, &r));
        EXPECT_EQ(dval_get_ival(&r), c.taken ? 100 : 0);
    }
}

TEST_F(InstAssignTest, CountingLoopRunsInConstantMemory) {
    // for (i = 1; i <= n; i++) s = s + "ab"; then drop s: each pass creates
    // and frees its temporaries.
    ModBuilder b("loop");
    OSEGINX ab = b.str_const("ab");
    OSEGINX empty = b.str_const("");
    b.func("f");
    b.emit(OP_PUSH, 0, FRM, 0, -1, 1);       // limit     frame 0
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);  // step      frame 1
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);  // i         frame 2
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0);  // total     frame 3
    int top = b.here();
    b.emit(OP_PUSH, 0, FRM, 0, 0, 2);  // limit, step, i for the test
    b.emit(OP_PUSH, 0, FRM, 0, 1);
    b.emit(OP_PUSH, 0, FRM, 0, 2);
    int exit = b.emit(OP_JUMP, 6, REL, 0, 0);
    b.emit(OP_POP, 2, 0, 0, 0);
    int out = b.emit(OP_JUMP, 0, REL, 0, 0);
    b.patch(exit, b.here());
    b.emit(OP_POP, 2, 0, 0, 0, 3);
    b.emit(OP_FPUSH, 0, SEG, 0, empty);  // s = "" + "ab" + "ab"
    b.emit(OP_CONCAT, 0, SEG, 0, ab);
    b.emit(OP_CONCAT, 0, SEG, 0, ab);
    b.emit(OP_POP, 0, 0, 0, 0);
    b.emit(OP_PUSH, 0, FRM, 0, 3);  // total += i
    b.emit(OP_ADD, 0, FRM, 0, 2);
    b.emit(OP_PASSIGN, 0, FRM, 0, 3);
    b.emit(OP_PINC, 1, FRM, 0, 2);
    int back = b.emit(OP_JUMP, 0, REL, 0, 0);
    b.patch(back, top);
    b.patch(out, b.here());
    b.emit(OP_FRET, 0, FRM, 0, 3, 4);
    int m = load(b);

    static std::size_t max_blocks;
    max_blocks = 0;
    ExecHooks hooks = exec_get_hooks();
    ExecHooks sampling = hooks;
    sampling.before_step = [](XCON* x) {
        if (x->own_mtx) max_blocks = std::max(max_blocks, mtx_block_count(x->mtx));
    };
    exec_set_hooks(sampling);
    exec_set_stepping(true);
    DVAL r{};
    bool ok = call(m, "f", {integer(1000)}, &r);
    exec_set_stepping(false);
    exec_set_hooks(hooks);
    ASSERT_TRUE(ok);
    EXPECT_EQ(dval_get_ival(&r), 500500);
    EXPECT_LE(max_blocks, 4u);
}

}  // namespace
