// Code that a damaged image may hold: what the load check refuses, and what
// only a running program can find, which fails with a message instead of
// ending the process. The fuzz corpus of such images is replayed at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "image_run.h"
#include "xtest.h"

namespace {

using xtest::FRM;
using xtest::IMM;
using xtest::ModBuilder;
using xtest::REL;
using xtest::SEG;
using xtest::STK;

class DamagedCode : public ::testing::Test {
protected:
    void SetUp() override {
        static bool once = (interp_init(), true);
        (void)once;
        emi_clear(0);
    }
    void TearDown() override { emi_clear(0); }

    static ModBuilder module() { return ModBuilder("damaged" + std::to_string(++serial_)); }
    static bool has(const std::vector<int>& msgs, int id) {
        return std::find(msgs.begin(), msgs.end(), id) != msgs.end();
    }
    static inline int serial_ = 0;
};

using Body = std::function<void(ModBuilder&)>;
struct Case {
    const char* what;
    Body body;
};

TEST_F(DamagedCode, LoadCheckRefusesWhatNoCompilerEmits) {
    const Case cases[] = {
        {"a method index the family lacks",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_STRING, 250, STK, 0, 0);
         }},
        {"a method index of another family",
         [](ModBuilder& b) { b.emit(OP_FLOAT, 0 /* a string's length */, STK, 0, 0); }},
        {"a cast without a template cell",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_CAST, 0, IMM, BT_INTEGER, 7);
         }},
        {"an array whose elements are arrays of itself",
         [](ModBuilder& b) {
             DVAL self{};
             dval_set(&self, BT_ARRAY, F_SINX, MTXID_BAD, 0);  // its own cell
             b.emit(OP_PUSH, 0, SEG, 0, b.global("a", self));
         }},
        {"a generic value with its composite body beside it",
         [](ModBuilder& b) {
             DVAL g{};
             dval_set(&g, BT_COMP, F_INIT | F_RELP, MTXID_BAD, 1);
             dval_set_generic(&g, true);
             b.emit(OP_PUSH, 0, SEG, 0, b.dval(g));
             b.dval(dval_scalar(BT_INTEGER, 2));
             b.dval(dval_scalar(BT_INTEGER, 7));
         }},
        {"an array of composites whose template has no body",
         [](ModBuilder& b) {
             DVAL bodiless{}, arr{};
             dval_set(&bodiless, BT_COMP, 0, MTXID_BAD, 0);
             OSEGINX t = b.dval(bodiless);
             dval_set(&arr, BT_ARRAY, F_SINX, MTXID_BAD, oseg_inx2elmt(t));
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_ARRAY, 13 /* push */, SEG, 0, b.global("a", arr));
         }},
        {"a type cast naming a link",
         [](ModBuilder& b) {
             OSEGINX link = b.link_func("m", "f");
             b.emit(OP_TCAST, 0, SEG, 0, link);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModBuilder b = module();
        b.func("f");
        c.body(b);
        b.emit(OP_FRET, 0, 0, 0, 0);
        EXPECT_EQ(xtest::load(b), -1);
        EXPECT_TRUE(has(xtest::messages(), 1405));
    }
}

TEST_F(DamagedCode, RunTimeFaultsFailTheCallWithAMessage) {
    const Case cases[] = {
        {"a receiver of another type than the family's",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 5);
             b.emit(OP_STRING, 0 /* length */, STK, 0, 0);
         }},
        {"a generic method on a plain value",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 5);
             b.emit(OP_GENERIC, 140, STK, 0, 0);
         }},
        {"method arguments below the activation's cells",
         [](ModBuilder& b) { b.emit(OP_STRING, 1 /* substr */, SEG, 0, b.str_const("abc")); }},
        {"a frame operand far above the stack",
         [](ModBuilder& b) { b.emit(OP_PUSH, 0, FRM, 0, 0x7FFFFFF0); }},
        {"a frame operand far below it",
         [](ModBuilder& b) { b.emit(OP_PUSH, 0, FRM, 0, -0x7FFFFFF0); }},
        {"a frame operand one past the 16-bit positions",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_PUSH, 0, FRM, 0, 0x10000);
         }},
        {"a frame cell that the stack held when the run began, no longer when reached",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_PUSH, 0, FRM, 0, 0);
             b.emit(OP_ADD, 0, STK, 0, 0);
             b.emit(OP_PUSH, 0, FRM, 0, 1);
         }},
        {"a frame cell above the cells the caller has when a call returns",
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_FCALL, 0, REL, 0, 3);
             b.emit(OP_PUSH, 0, FRM, 0, 5);
             b.emit(OP_FRET, 0, 0, 0, 0);
             // The callee leaves integers where that cell would be.
             for (int i = 0; i < 6; ++i) b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 2);
             b.emit(OP_FRET, 0, STK, 0, 0);
         }},
        {"a pop of the caller's argument", [](ModBuilder& b) { b.emit(OP_POP, 0, 0, 0, 0); }},
        {"a stack operand below the activation",
         [](ModBuilder& b) { b.emit(OP_PUSH, 0, STK, 0, 0); }},
        {"a call within the module that passes the caller's argument on",
         [](ModBuilder& b) { b.emit(OP_FCALL, 1 /* arguments */, REL, 0, 1); }},
        {"a table key of another type than the table's keys",
         [](ModBuilder& b) {
             DVAL kt{}, vt{}, tab{};
             dval_set(&kt, BT_INTEGER, 0, MTXID_BAD, 0);
             dval_set(&vt, BT_INTEGER, 0, MTXID_BAD, 0);
             OSEGINX k = b.dval(kt);
             b.dval(vt);
             dval_set(&tab, BT_TABLE, F_SINX, MTXID_BAD, oseg_inx2elmt(k));
             OSEGINX t = b.global("t", tab);
             b.emit(OP_PUSH, 0, SEG, 0, b.str_const("key"));
             b.emit(OP_PUSH, 0, SEG | AM_INX, 0, t);
         }},
        {"a C call through a Taqen function's link",
         [](ModBuilder& b) { b.emit(OP_CCALL, 0, SEG, 0, b.link_func("m", "f")); }},
    };
    MtxScope mtx(MTX_OPEN());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModBuilder b = module();
        b.func("f");
        c.body(b);
        b.emit(OP_FRET, 0, 0, 0, 0);
        int id = xtest::load(b);
        ASSERT_GE(id, 0);
        // The argument is a string the caller owns: a callee that popped
        // it would free what its caller still holds.
        DVAL arg = xtest::str(mtx.id(), "kept");
        EXPECT_FALSE(xtest::call(id, "f", {arg}));
        EXPECT_TRUE(has(xtest::messages(), 4313));
        EXPECT_STREQ(dstr_getstr(&arg), "kept");
    }
}

// An assignment to a cell further down the stack changes that cell: the
// text it held is freed once, and the new one is what the function returns.
TEST_F(DamagedCode, AnAssignmentToAStackCellWritesTheCellItself) {
    MtxScope mtx(MTX_OPEN());
    ModBuilder b = module();
    OSEGINX first = b.str_const("first");
    OSEGINX second = b.str_const("second");
    b.func("f");
    b.emit(OP_PUSH, 0, SEG, 0, first);
    b.emit(OP_PUSH, 0, SEG, 0, second);
    b.emit(OP_PASSIGN, 0, STK, 0, 1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int id = xtest::load(b);
    ASSERT_GE(id, 0);
    DVAL r{};
    ASSERT_TRUE(xtest::call(id, "f", {xtest::str(mtx.id(), "arg")}, &r, mtx.id()));
    EXPECT_STREQ(dstr_getstr(&r), "second");
}

// Each input of the harness's corpus loads and runs in a child of its own,
// which must end normally; a damaged loop may run until its time is up.
TEST(DamagedImages, FuzzCorpusRunsWithoutEndingTheProcess) {
    namespace fs = std::filesystem;
    int inputs = 0;
    for (const auto& entry : fs::directory_iterator(KIV_IMAGE_RUN_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++inputs;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(5);
            image_run::run_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        bool timed_out = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
        EXPECT_TRUE(ended || timed_out) << entry.path().filename() << " status " << status;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
