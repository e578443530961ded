// Calls, returns, parameters, recursion and links between modules.
#include <gtest/gtest.h>

#include <algorithm>

#include "testkit.h"
#include "tqc/value/dutl.h"
#include "xtest.h"

using namespace xtest;

namespace {

class CallsTest : public ContextTest {};

TEST_F(CallsTest, RecursionWithinAModule) {
    // fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), calls by relative distance.
    ModBuilder b("fib");
    b.func("fib");
    // The argument lies just below the frame, at offset -1, while locals start at offset 0.
    b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
    b.emit(OP_LESS, 0, IMM, BT_INTEGER, 2);
    // The jump is taken when the comparison is false. For n < 2 control falls through and returns
    // n. The target is not known yet, so it is patched in once the code after the return begins.
    int jump = b.emit(OP_JUMP, 2, REL, 0, 0);
    b.emit(OP_PUSH, 0, FRM, 0, -1, 2);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.patch(jump, b.here());
    b.emit(OP_PUSH, 0, FRM, 0, -1, 3);
    b.emit(OP_SUB, 0, IMM, BT_INTEGER, 1);
    int c1 = b.emit(OP_FCALL, 1, REL, 0, 0);
    // The function starts at instruction 0, so both recursive calls are patched to that target.
    b.patch(c1, 0);
    // The result of fib(n - 1) stays on the stack while the second call is prepared and run, and
    // ADD then takes both results.
    b.emit(OP_PUSH, 0, FRM, 0, -1);
    b.emit(OP_SUB, 0, IMM, BT_INTEGER, 2);
    int c2 = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.patch(c2, 0);
    b.emit(OP_ADD, 0, STK, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    ASSERT_TRUE(call(m, "fib", {integer(20)}, &r));
    EXPECT_EQ(dval_get_ival(&r), 6765);
}

TEST_F(CallsTest, EndlessRecursionFailsWithAMessage) {
    ModBuilder b("endless");
    b.func("f");
    b.emit(OP_PUSH, 0, FRM, 0, -1, 1);
    int c = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.patch(c, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    EXPECT_FALSE(call(m, "f", {integer(1)}, &r));
    std::vector<int> msgs = messages();
    ASSERT_FALSE(msgs.empty());
    // messages() lists the newest message first, so the last entry is the original cause and the
    // abort lines stand before it.
    EXPECT_EQ(msgs.back(), MSG_EXEC_CALL_DEPTH);
    // One abort line per call level, innermost first.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), MSG_EXEC_TEXT), EXEC_MAX_DEPTH);
}

TEST_F(CallsTest, ValueAndReferenceParameters) {
    // main: x = 5; set(x) by value or by pointer; return x.
    ModBuilder b("params");
    // This is the template from which FPUSH makes a local that is already typed as an integer.
    DVAL int_template{};
    dval_set(&int_template, BT_INTEGER, 0, MTXID_BAD, 0);
    OSEGINX local = b.dval(int_template);
    // The position is taken before func() is called and any code emitted, so it is the entry point
    // that both callers are patched to.
    int setter = b.here();
    b.func("set");
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 42, 1);
    // The same code serves both callers: with a value it changes only the parameter, with a
    // pointer it changes the caller's x.
    b.emit(OP_PASSIGN, 0, FRM, 0, -1);
    b.emit(OP_FRET, 0, 0, 0, 0);
    for (int byref = 0; byref < 2; ++byref) {
        b.func(byref ? "byref" : "byval");
        b.emit(OP_FPUSH, 0, SEG, 0, local, 2);  // a typed local
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 5);
        b.emit(OP_PASSIGN, 0, FRM, 0, 0);
        // This is the only difference between the two functions: APUSH passes the address of x and
        // PUSH a copy, so the callers return 42 and 5.
        b.emit(byref ? OP_APUSH : OP_PUSH, 0, FRM, 0, 0);
        int c = b.emit(OP_PFCALL, 1, REL, 0, 0);
        b.patch(c, setter);
        b.emit(OP_FRET, 0, FRM, 0, 0);
    }
    int m = load(b);
    DVAL r{};
    ASSERT_TRUE(call(m, "byval", {}, &r));
    EXPECT_EQ(dval_get_ival(&r), 5);
    ASSERT_TRUE(call(m, "byref", {}, &r));
    EXPECT_EQ(dval_get_ival(&r), 42);
}

TEST_F(CallsTest, ResultsCrossIntoTheCaller) {
    ModBuilder b("results");
    OSEGINX abc = b.str_const("abc");
    OSEGINX suffix = b.str_const("-x");
    int mk = b.here();
    b.func("mk");  // returns a local string
    // FPUSH makes a local from the constant, so the caller's concatenation works on that and not
    // on the module's own "abc".
    b.emit(OP_FPUSH, 0, SEG, 0, abc, 1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int echo = b.here();
    b.func("echo");  // returns its own argument
    b.emit(OP_FRET, 0, FRM, 0, -1, 2);
    b.func("outer");  // mk() then echo(that) + "-x": the callees' contexts are closed
    int c1 = b.emit(OP_FCALL, 0, REL, 0, 0, 3);
    b.patch(c1, mk);
    int c2 = b.emit(OP_FCALL, 1, REL, 0, 0);
    b.patch(c2, echo);
    b.emit(OP_CONCAT, 0, SEG, 0, suffix);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("nothing");
    b.emit(OP_FRET, 0, 0, 0, 0, 4);
    int m = load(b);

    DVAL r{};
    // A string result needs memory that outlives the callees' contexts, so the test's own context
    // is passed. The integer results in this file do without one.
    ASSERT_TRUE(call(m, "outer", {}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "abc-x");
    // The module's constant is untouched by the caller's changes.
    ASSERT_TRUE(call(m, "mk", {}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "abc");

    ASSERT_TRUE(call(m, "nothing", {}, &r, mtx_));
    // A return without a value still delivers an initialised result, a generic holding BT_VOID, so
    // a caller may read it without failing.
    EXPECT_TRUE(is_init(&r));
    EXPECT_TRUE(dval_is_generic(&r));
    EXPECT_EQ(dval_get_gnrcbt(&r), BT_VOID);
    EXPECT_TRUE(call(m, "nothing", {}, nullptr));  // PFCALL: nothing pushed
}

TEST_F(CallsTest, UninitialisedReadReportsEveryLevel) {
    ModBuilder b("uninit");
    int inner = b.here();
    b.func("inner");
    // Reserves one stack slot without giving it a value. The push after it reads that slot, and
    // that is the failure under test.
    b.emit(OP_SPUSH, 0, 0, 0, 1, 7);
    b.emit(OP_PUSH, 0, FRM, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("outer");
    int c = b.emit(OP_FCALL, 0, REL, 0, 0, 9);
    b.patch(c, inner);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    EXPECT_FALSE(call(m, "outer", {}, &r));
    // Newest first: the abort line of outer, then that of inner, then the uninitialised read that
    // caused both.
    ASSERT_EQ(messages(), (std::vector<int>{4301, 4301, 4300}));
    // The lines name the module, file and line of each level.
    EXPECT_FALSE(call(m, "outer", {}, &r));
    EXPECT_EQ(emi_gettop(0), "Taqen execution aborted in module uninit, file test.tq, line 9");
    emi_pop(0);
    EXPECT_EQ(emi_gettop(0), "Taqen execution aborted in module uninit, file test.tq, line 7");
    emi_clear(0);
}

// Module "lib_b": a counter global that __INIT__ sets to 100 + 1 per run,
// a function get() returning it.
int load_lib_b() {
    ModBuilder b("lib_b");
    OSEGINX counter = b.global("counter", integer(100));
    b.func("__INIT__");
    b.emit(OP_INC, 1, SEG, 0, counter, 1);
    b.emit(OP_FRET, 0, 0, 0, 0);
    b.func("get");
    b.emit(OP_PUSH, 0, SEG, 0, counter, 2);
    b.emit(OP_FRET, 0, STK, 0, 0);
    // The second argument keeps the function from being found by name from another module, and the
    // link to it in LinksAcrossModules relies on that.
    b.func("hidden", false);
    b.emit(OP_FRET, 0, 0, 0, 0, 3);
    return load(b);
}

// lib_a is loaded before lib_b, and with links that can never be resolved. So a link is looked up
// when it is used, and a bad one fails only the function that uses it.
TEST_F(CallsTest, LinksAcrossModules) {
    ModBuilder a("lib_a");
    OSEGINX get = a.link_func("lib_b", "get");
    OSEGINX data = a.link_data("lib_b", "counter");
    OSEGINX missing_module = a.link_func("lib_none", "get");
    OSEGINX missing_func = a.link_func("lib_b", "hidden");
    a.func("twice");  // get() + get(): __INIT__ ran once, before the first call
    a.emit(OP_FCALL, 0, SEG, 0, get, 1);
    a.emit(OP_FCALL, 0, SEG, 0, get);
    a.emit(OP_ADD, 0, STK, 0, 0);
    a.emit(OP_FRET, 0, STK, 0, 0);
    a.func("data");  // lib_b's counter through a data link
    a.emit(OP_PUSH, 0, SEG, 0, data, 2);
    a.emit(OP_FRET, 0, STK, 0, 0);
    a.func("no_module");
    a.emit(OP_FCALL, 0, SEG, 0, missing_module, 3);
    a.emit(OP_FRET, 0, STK, 0, 0);
    a.func("no_func");
    a.emit(OP_FCALL, 0, SEG, 0, missing_func, 4);
    a.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(a);
    int lib_b = load_lib_b();
    ASSERT_GE(lib_b, 0);

    DVAL r{};
    ASSERT_TRUE(call(m, "twice", {}, &r));
    // One run of __INIT__ makes the counter 101, and 101 + 101 = 202. With no run the sum would be
    // 200, with a run before each call 101 + 102 = 203.
    EXPECT_EQ(dval_get_ival(&r), 202);
    EXPECT_TRUE(omgr_get_initdone(objset(), lib_b));
    ASSERT_TRUE(call(m, "data", {}, &r));
    // The data link reads the live variable after initialisation, not the 100 it was defined with.
    EXPECT_EQ(dval_get_ival(&r), 101);

    EXPECT_FALSE(call(m, "no_module", {}, &r));
    // The two failures are told apart: 4304 for a module that is not there, 4305 for a function
    // the module does not offer.
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4304}));
    EXPECT_FALSE(call(m, "no_func", {}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4305}));
}

TEST_F(CallsTest, ModuleRemovedWhileRunningGoesAfterItsLastActivation) {
    // The module's function removes its own module half way, then still
    // reads its constants and returns.
    ModBuilder b("selfremove");
    OSEGINX text = b.str_const("still here");
    b.func("f");
    b.emit(OP_PROD, 0, 0, 0, 0, 1);
    b.emit(OP_FPUSH, 0, SEG, 0, text, 2);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    // OP_PROD is borrowed for the removal. The handler must step on with exec_next, or the same
    // instruction would come round again, and it returns 1 to keep the loop going.
    exec_set_handler(OP_PROD, [](XCON* x) {
        omgr_remove_module(x->oset, x->modid);
        exec_next(x);
        return 1;
    });
    DVAL r{};
    bool ok = call(m, "f", {}, &r, mtx_);
    // The handler table outlives the test, so the entry is reset before the assertion, which could
    // leave the function early.
    exec_set_handler(OP_PROD, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(dstr_getstr(&r), "still here");
    // Once the last activation has returned, neither the name nor the old id leads to the module.
    EXPECT_EQ(omgr_find_module(objset(), "selfremove"), -1);
    EXPECT_FALSE(omgr_valid_module(objset(), m));
}

TEST_F(CallsTest, OpcodesWithoutHandlerFailInOrder) {
    ModBuilder b("nohandler");
    b.func("f");
    b.emit(OP_COLL, 0, 0, 0, 0, 1);
    b.emit(OP_FRET, 0, 0, 0, 0);
    b.func("ind");
    // An addressing mode that cannot be carried out ends with the same message as an opcode
    // without a handler.
    b.emit(OP_PUSH, 0, FRM | AM_IND, 0, 0, 2);
    b.emit(OP_FRET, 0, 0, 0, 0);
    int m = load(b);
    DVAL r{};
    EXPECT_FALSE(call(m, "f", {}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4313}));
    EXPECT_FALSE(call(m, "ind", {integer(1)}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4313}));
}

}  // namespace

namespace {

// What the remote-call hook saw, and what it answers.
struct RemoteLog {
    std::string peer, module, function, args;
    // The value -1 is one that no call in the test passes, so a recorded 0 is known to come from
    // the hook. The reply and has_reply members run the other way: the test sets them and the hook
    // hands them out.
    int timeout = -1;
    bool no_result = false;
    bool has_reply = true;
    std::string reply;
} g_remote;

bool fake_remote(MTXID, const char* peer, int timeout, bool no_result, int, const char* module,
                 const char* function, std::string_view args, std::string* reply, bool* has_reply) {
    g_remote.peer = peer;
    g_remote.timeout = timeout;
    g_remote.no_result = no_result;
    g_remote.module = module;
    g_remote.function = function;
    // The view is copied, because the bytes behind it need not outlive the call.
    g_remote.args = std::string(args);
    *reply = g_remote.reply;
    *has_reply = g_remote.has_reply;
    // The hook itself reports success every time. Missing and empty answers are played through
    // has_reply and reply instead.
    return true;
}

// Gives a value in the encoding that remote arguments and replies travel in. The bytes are copied
// into a std::string before the scope closes the context that holds them.
std::string raw(const DVAL& v) {
    MtxScope m(MTX_OPEN());
    DSTR* d = dutl_dval2raw(m.id(), nullptr, &v);
    return std::string(dstr_view(d));
}

TEST_F(CallsTest, RemoteCalls) {
    ModBuilder b("remote");
    OSEGINX peer = b.str_const("host:1234");
    OSEGINX lookup = b.link_remote("registry", "lookup");
    b.func("plain");  // lookup(7) at "host:1234"
    b.emit(OP_FPUSH, 0, SEG, 0, peer, 1);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 7);
    b.emit(OP_RFCALL, 1, SEG, 0, lookup);
    b.emit(OP_FRET, 0, STK, 0, 0);
    // In place of the bare peer string these functions pass a composite, {peer, 30} or {peer, 30,
    // 1}. Only the first is a valid destination.
    for (int members : {2, 3}) {  // {peer, wait} and one member too many
        b.func(members == 2 ? "timed" : "three");
        b.emit(OP_SPUSH, 0, 0, 0, 2, 2);
        b.emit(OP_FPUSH, 0, SEG, 0, peer);
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 30);
        if (members == 3) b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
        b.emit(OP_MKCOMP, 0, 0, 0, members + 1);
        b.emit(OP_RFCALL, 0, SEG, 0, lookup);
        b.emit(OP_FRET, 0, STK, 0, 0);
    }
    b.func("proc");
    b.emit(OP_FPUSH, 0, SEG, 0, peer, 3);
    b.emit(OP_PRFCALL, 0, SEG, 0, lookup);
    // The procedure call leaves no result, so a 1 is pushed to show that execution went on after
    // it.
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);

    // The hooks are shared by the whole process, so the old set is kept, only remote_call is
    // replaced, and the old set is put back at the end.
    ExecHooks saved = exec_get_hooks();
    ExecHooks hooks = saved;
    hooks.remote_call = fake_remote;
    exec_set_hooks(hooks);
    g_remote.reply = raw(integer(99));
    g_remote.has_reply = true;
    DVAL r{};
    EXPECT_TRUE(call(m, "plain", {}, &r));
    EXPECT_TRUE(dval_is_generic(&r));
    EXPECT_EQ(dval_get_ival(&r), 99);
    EXPECT_EQ(g_remote.peer, "host:1234");
    // A peer given without a wait reaches the hook as time-out 0.
    EXPECT_EQ(g_remote.timeout, 0);
    EXPECT_EQ(g_remote.module + ":" + g_remote.function, "registry:lookup");
    EXPECT_EQ(g_remote.args, raw(integer(7)));

    EXPECT_TRUE(call(m, "timed", {}, &r));
    EXPECT_EQ(g_remote.timeout, 30);
    EXPECT_FALSE(call(m, "three", {}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4302}));

    g_remote.reply.clear();  // an empty reply fails RFCALL, PRFCALL ignores it
    EXPECT_FALSE(call(m, "plain", {}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4306}));
    // A time-out that ran out (no reply at all) is a call without result
    // too, not an unassigned value handed on.
    g_remote.has_reply = false;
    EXPECT_FALSE(call(m, "timed", {}, &r));
    EXPECT_EQ(messages(), (std::vector<int>{4301, 4306}));
    g_remote.has_reply = true;
    // The reply is still empty here. What made the function call fail is accepted by the procedure
    // call, which told the hook that it wants no result.
    EXPECT_TRUE(call(m, "proc", {}, &r));
    EXPECT_TRUE(g_remote.no_result);
    EXPECT_EQ(dval_get_ival(&r), 1);
    exec_set_hooks(saved);
}

}  // namespace

namespace {

// The call is set up by hand because the checking flag is a parameter of exec_call. A changed
// argument is only reported: the call itself still succeeds.
TEST_F(CallsTest, CheckedCallReportsAModifiedArgument) {
    ModBuilder b("checked");
    b.func("f");
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 9, 1);
    b.emit(OP_PASSIGN, 0, FRM, 0, -1);  // overwrites its first parameter
    b.emit(OP_FRET, 0, IMM, BT_INTEGER, 1);
    int m = load(b);
    OSEG* fsym = omgr_get_segment(objset(), m, OSID_FSYM);
    OSEG* names = omgr_get_segment(objset(), m, OSID_NAMES);
    const FSYM* f = fsym_find_byname(fsym, names, "f", true);
    XSTK* xstk = xstk_create(mtx_);
    XCON* base = exec_create(mtx_, m, xstk);
    DVAL arg = integer(5);
    xstk_push(xstk, &arg, 1);
    // The call instruction is built outside any module. It takes one argument and aims at the
    // instruction number found in the symbol table.
    INST inst{OP_FCALL, 1, SEG, 0, f->inst};
    exec_set_pc(base, &inst);
    // The report is expected on standard output. Standard error is captured only to keep it off
    // the terminal.
    testkit::CaptureFd out(1);
    testkit::CaptureFd err(2);
    EXPECT_TRUE(exec_call(base, true));
    std::string text = out.finish();
    err.finish();
    EXPECT_EQ(text.rfind("Error -- argument 1 has been modified\nDVAL dump (before - after):\n", 0),
              0u)
        << text;
    // The dump shows the value before and after: the 5 that was passed and the 9 that f stored
    // over it.
    EXPECT_NE(text.find("ptrval: 5 9\n"), std::string::npos);
    EXPECT_EQ(xstk_size(xstk), 2);  // the base keeps its argument; the result above it
    xstk_free(xstk);
}

}  // namespace

namespace {

TEST_F(CallsTest, ElementOfALocalContainerIsReturnedAsACopy) {
    // elem() fills element 0 of a local array and returns that element:
    // the array goes with the callee, the caller gets its own string.
    ModBuilder b("localelem");
    DVAL tmpl{};
    dval_set(&tmpl, BT_STRING, 0, MTXID_BAD, 0);
    OSEGINX t = b.dval(tmpl);
    DVAL arr{};
    // The array does not hold its element type itself. It refers to the string template by its
    // element number in the segment, so the template must be added to the module first.
    dval_set(&arr, BT_ARRAY, F_SINX, MTXID_BAD, oseg_inx2elmt(t));
    OSEGINX local = b.dval(arr);
    OSEGINX text = b.str_const("element");
    OSEGINX tail = b.str_const("!");
    int elem = b.here();
    b.func("elem");
    b.emit(OP_FPUSH, 0, SEG, 0, local, 1);  // the local array, frame 0
    b.emit(OP_FPUSH, 0, SEG, 0, text);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0);
    // The indexed mode takes its index from the top of the stack, so the value is pushed first and
    // the index after it.
    b.emit(OP_PASSIGN, 0, FRM | AM_INX, 0, 0);  // a[0] = "element"
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0);
    b.emit(OP_FRET, 0, FRM | AM_INX, 0, 0);  // return a[0]
    b.func("outer");
    int c = b.emit(OP_FCALL, 0, REL, 0, 0, 2);
    b.patch(c, elem);
    // The caller goes on to extend the string. If the result still pointed into the callee's
    // array, this would work on memory that went with it.
    b.emit(OP_CONCAT, 0, SEG, 0, tail);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    // The message after << is built only when the assertion fails. On success the list may be
    // empty and back() must not be called on it.
    ASSERT_TRUE(call(m, "outer", {}, &r, mtx_)) << messages().back();
    EXPECT_STREQ(dstr_getstr(&r), "element!");
}

}  // namespace

namespace {

int g_nest_module = -1;

// A handler that calls back into Taqen from C, as a binding would: the
// nesting of loops is bounded with a message, not by the C stack.
int call_back(XCON* x) {
    DVAL r{};
    // Returning 0 passes the failure on, so once the limit is hit each enclosing call fails in
    // turn until the outermost returns.
    if (!call(g_nest_module, "f", {}, &r)) return 0;
    exec_next(x);
    return 1;
}

// f runs OP_PROD, whose handler calls f again, so every level adds a new interpreter loop on the C
// stack and nothing but the limit ends it.
TEST_F(CallsTest, CallsBackFromCAreBounded) {
    ModBuilder b("nesting_calls");
    b.func("f");
    b.emit(OP_PROD, 0, 0, 0, 0, 1);
    b.emit(OP_FRET, 0, 0, 0, 0);
    g_nest_module = load(b);
    exec_set_handler(OP_PROD, call_back);
    DVAL r{};
    bool ok = call(g_nest_module, "f", {}, &r);
    exec_set_handler(OP_PROD, nullptr);
    EXPECT_FALSE(ok);
    std::vector<int> msgs = messages();
    ASSERT_FALSE(msgs.empty());
    // The oldest message is the same one that endless recursion inside Taqen code gives.
    EXPECT_EQ(msgs.back(), MSG_EXEC_CALL_DEPTH);
}

}  // namespace
