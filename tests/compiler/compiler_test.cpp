/*
 * Runs the compiler over small module sources and compares the result with exact expectations. A
 * test writes its source into a temporary directory, compiles it in process, then either compares
 * the error text or reads the object file back into an Image and inspects its opcodes, operands,
 * symbols and links. The order matters: the compilation has to succeed and the image has to load
 * before segments are touched, which is why assertions that end the test come first. A smaller
 * group starts the compiler as a separate program to check exit codes and standard error, and a
 * last test walks a library archive.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/tqc.h"
#include "emi/emi.h"
#include "testkit.h"
#include "tqc/image/inst.h"
#include "tqc/image/olib.h"
#include "tqc/image/symbols.h"
#include "tqc/image/verify.h"
#include "tqc/value/dval.h"

// Passed to posix_spawn so that the started program gets the same environment as the test process.
extern char** environ;

namespace {

using testkit::TempDir;
using testkit::write_file;

// The outcome of one compilation. The errors field holds the full text the compiler wrote, so a
// comparison with it also catches an extra second message.
struct Result {
    bool ok;
    std::string errors;
};

// Calls the compiler inside the test process and collects its messages in a string stream. The
// directory list is taken by value so that it can be moved into the options.
Result compile_file(const std::string& src, const std::string& out, bool attribute = false,
                    std::vector<std::string> dirs = {}) {
    TqcOptions opts;
    opts.attribute = attribute;
    opts.include_dirs = std::move(dirs);
    opts.source = src;
    opts.output = out;
    std::ostringstream err;
    bool ok = tqc_compile(opts, err);
    return {ok, err.str()};
}

// A loaded, verified module image and its segments.
class Image {
public:
    // Reads just the first member of the library, into the context opened here. If the library
    // does not open or yields no member, img_ stays null and loaded() reports it; nothing is
    // thrown. The member's stream and name are used before olib_close, and the name is kept as a
    // string of its own.
    explicit Image(const std::string& path) {
        mtx_ = MTX_OPEN();
        OLIB* lib = olib_open(mtx_, path.c_str());
        if (!lib) return;
        OlibMember m{};
        if (olib_next(lib, &m) == OlibNext::Member) {
            img_ = Oimg_read(mtx_, m.stream, true);
            name_ = m.name;
        }
        olib_close(lib);
    }
    // The image was read into this context, so closing it ends the use of everything the accessors
    // handed out. Pointers and references from seg(), at(), function() and inst() must not be kept
    // longer than the Image.
    ~Image() { mtx_close(mtx_); }
    bool loaded() const { return img_ != nullptr; }
    // Tests for null first, so an image that did not load counts as unverified. Asserting this one
    // result therefore covers loading as well.
    bool verified() const { return img_ && oimg_verify(img_); }
    const std::string& name() const { return name_; }
    // Does not check img_, and the accessors below build on it. Assert loaded() or verified()
    // before using them.
    OSEG* seg(int id) const { return oimg_get_segment(img_, id); }
    // Picks an element by the low 16 bits of the index: 0x20005 and 5 both give element 5. T has
    // to be the element type of segment id, since the cast is unchecked, and the index is not
    // compared with numused.
    template <class T>
    const T& at(int id, OSEGINX i) const {
        return oseg_data<const T>(seg(id))[i & 0xFFFF];
    }
    // Uses the low 16 bits of pos as a byte offset into the names segment; the text runs from
    // there to its terminating zero.
    std::string text(std::int32_t pos) const {
        return oseg_data<const char>(seg(OSID_NAMES)) + (pos & 0xFFFF);
    }
    // With all left true, private functions are found too. Passing false restricts the search to
    // public ones, which is how the tests check visibility. The result is null when nothing
    // matches.
    const FSYM* function(const char* name, bool all = true) const {
        return fsym_find_byname(seg(OSID_FSYM), seg(OSID_NAMES), name, all);
    }
    // The opcodes of a function, from its entry to its first FRET.
    std::vector<int> code(const char* fname) const {
        // An unknown function gives an empty list, so the comparison in the test fails instead of
        // a null pointer being followed. The loop is also bounded by numused, in case no FRET
        // follows. For a function with several returns, the code after the first one is not
        // listed.
        std::vector<int> ops;
        const FSYM* f = function(fname);
        if (!f) return ops;
        const INST* inst = oseg_data<const INST>(seg(OSID_INST));
        for (int i = f->inst & 0xFFFF; i < seg(OSID_INST)->numused; ++i) {
            ops.push_back(inst[i].opcode);
            if (inst[i].opcode == OP_FRET) break;
        }
        return ops;
    }
    // Takes a plain position, not a segment index: callers mask a symbol's inst field with 0xFFFF
    // first and then add the distance to the instruction they want.
    const INST& inst(int i) const { return oseg_data<const INST>(seg(OSID_INST))[i]; }

private:
    MTXID mtx_;
    OIMG* img_ = nullptr;
    std::string name_;
};

// The fixture is built anew for each test, so dir_ gives every test its own directory and object
// files of one test cannot be seen by another.
class Compiler : public ::testing::Test {
protected:
    // Returns the path for the compiler to read. Using the same name again puts the new text in
    // place of the old, which tests with several compilations rely on.
    std::string src(const std::string& name, const std::string& text) {
        std::string p = dir_.sub(name);
        write_file(p, text);
        return p;
    }
    // Uses the fixed names m.tq and m.tqo, so expected messages can be built from
    // dir_.sub("m.tq"), and a later compilation in the same test reuses both paths.
    Result compile(const std::string& text, bool attribute = false) {
        return compile_file(src("m.tq", text), out(), attribute);
    }
    std::string out() const { return dir_.sub("m.tqo"); }
    TempDir dir_;
};

// ---------------------------------------------------------------- examples

std::vector<std::string> examples() {
    // A directory that cannot be opened gives an empty list, which the caller turns into a
    // failure; otherwise a wrong path would let the test pass without compiling anything.
    std::vector<std::string> names;
    DIR* d = opendir(KIV_EXAMPLES);
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // Copied into a string because the entry returned by readdir may be overwritten by the
        // next call. The size test below leaves out a file called just ".tq".
        std::string n = e->d_name;
        if (n.size() > 3 && n.ends_with(".tq")) names.push_back(n);
    }
    closedir(d);
    return names;
}

TEST_F(Compiler, EveryExampleCompilesToAVerifiedImage) {
    auto names = examples();
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        std::string path = std::string(KIV_EXAMPLES) + "/" + n;
        // The name prefix "attr_" decides whether an example is compiled as an attribute source.
        // The examples directory also serves as include directory, so examples can include files
        // stored beside them.
        Result r = compile_file(path, out(), n.starts_with("attr_"), {KIV_EXAMPLES});
        ASSERT_TRUE(r.ok) << r.errors;
        // Verbose only around the loading and verifying, so that a refused example can say why.
        oimg_set_verbose(true);
        Image img(out());
        ASSERT_TRUE(img.loaded());
        EXPECT_TRUE(img.verified());
        oimg_set_verbose(false);
        // Clears the message list so that nothing recorded for one example is carried into the
        // next.
        emi_clear(0);
    }
}

// ---------------------------------------------------------------- errors

struct BadSource {
    // Both fields are borrowed pointers, so a text built at run time has to outlive the case that
    // refers to it.
    const char* text;
    const char* where;  // "line:column: message"
};

TEST_F(Compiler, BadSourcesReportLineColumnAndMessage) {
    // Lines and columns count from 1. In "function void f() { x = 1; }" the text before x is 20
    // characters long, so the error is at column 21. The position is that of the offending token:
    // the operator for a bad sum, the dot for an unknown method, the value for a bad initialiser.
    // A function that can end without a value is reported where its definition starts, and an
    // unclosed body at the end of the file.
    const BadSource cases[] = {
        {"function void f() {}", "1:1: a module starts with \"module name;\""},
        {"module m;\nfunction void f() { x = 1; }", "2:21: unknown name \"x\""},
        {"module m;\nfunction void f() {\n  integer i = \"s\";\n}",
         "3:15: initialiser type mismatch: string where integer is expected"},
        {"module m;\nfunction integer f() { }",
         "2:1: function \"f\" can end without returning a value"},
        {"module m;\nfunction void f() { return 1; }", "2:21: function \"f\" returns no value"},
        {"module m;\nfunction void f() { break; }", "2:21: break outside a loop"},
        {"module m;\nfunction void f() { string s; s.push(1); }",
         "2:32: type string has no method \"push\""},
        {"module m;\nfunction void f() { string s; integer n = s.substr(1); }",
         "2:44: method \"substr\" takes 2 arguments"},
        {"module m;\nfunction void f() { \"a\".chop(\"a\"); }",
         "2:24: method \"chop\" changes its receiver, which must be a variable"},
        {"module m;\nfunction void g(ref integer n) {}\nfunction void f() { g(1); }",
         "3:23: a reference argument must be a variable"},
        {"module m;\nfunction void f() { integer i; i = i + \"x\"; }",
         "2:38: operator + cannot take integer and string"},
        {"module m;\nfunction void f() { if (1) {} }", "2:25: a condition must be boolean"},
        {"module m;\ncfunc integer c(ref integer x) = \"M:f\";",
         "2:17: a C function takes no reference parameters"},
        {"module m;\ncfunc integer c() = \"nocolon\";", "2:21: a key is written \"module:name\""},
        {"module m;\ninteger x;\ninteger x;", "3:1: \"x\" declared twice"},
        {"module m;\nfunction void f() { string s = \"abc; }", "2:32: string not closed"},
        {"module m;\nfunction void f() { integer a; a = 1 $ 2; }",
         "2:38: unexpected character '$'"},
        {"module m;\nfunction void f() {\n", "3:1: expected \"}\" before end of file"},
        {"module m;\nconst integer N = 0x;", "2:19: malformed number \"0x\""},
        {"module m;\nfunction void f() { compver c = \"x\" as compver; }",
         "2:37: cannot cast string to compver"},
        {"module m;\nfunction void f() { float x = true as float; }",
         "2:36: cannot cast boolean to float"},
        {"module m;\nfunction void f() { string s = {1} as string; }",
         "2:36: cannot cast composite { integer; } to string"},
        {"module m;\nconst integer N = 0x100000000;", "2:19: integer constant too large"},
        {"module m;\ninclude \"none.tqh\";", "2:9: cannot find include file \"none.tqh\""},
        {"module m;\nfunction void f() { generic g; integer i = g; }",
         "2:44: initialiser type mismatch: generic where integer is expected"},
        {"module m;\nremote function generic r(integer a) = \"x:r\";\nfunction void f() { r(1); }",
         "3:21: remote function \"r\" is called as name@target(...)"},
    };
    // The text up to the first parenthesis takes 30 characters, so the parentheses start at column
    // 31. The expected column 530 is 31 + 499, the 500th of the 2000, so the compiler gives up
    // long before the innermost one. The string is a named variable because the case below keeps a
    // pointer into it.
    std::string deep = "module m;\nfunction integer f() { return " + std::string(2000, '(') + "1" +
                       std::string(2000, ')') + "; }";
    const BadSource generated[] = {{deep.c_str(), "2:530: nested too deeply"}};
    for (const BadSource& c : generated) {
        Result r = compile(c.text);
        EXPECT_EQ(r.errors, dir_.sub("m.tq") + ":" + c.where + "\n");
    }
    for (const BadSource& c : cases) {
        SCOPED_TRACE(c.text);
        Result r = compile(c.text);
        EXPECT_FALSE(r.ok);
        // The whole text is compared, so a case fails if a second error follows the first.
        EXPECT_EQ(r.errors, dir_.sub("m.tq") + ":" + c.where + "\n");
        // No source here compiles, so the object file should not exist after any case. A file
        // written by one case would stay for the following ones, so look at the first failing
        // trace.
        EXPECT_NE(access(out().c_str(), F_OK), 0) << "an object file was left behind";
    }
}

// ---------------------------------------------------------------- images

TEST_F(Compiler, FunctionsGetSymbolsByVisibilityAndSimpleCode) {
    ASSERT_TRUE(compile("module calc;\n"
                        "public function integer add(integer a, integer b) { return a + b; }\n"
                        "function integer helper() { return add(1, 2); }\n")
                    .ok);
    Image img(out());
    // Ends the test on a bad image, since the lookups below would otherwise work on a null or
    // damaged one.
    ASSERT_TRUE(img.verified());
    EXPECT_EQ(img.name(), "calc");
    EXPECT_NE(img.function("add", false), nullptr);
    EXPECT_EQ(img.function("helper", false), nullptr);  // private
    ASSERT_NE(img.function("helper"), nullptr);
    // a + b: push a copy of a, add b in place, return the top of the stack.
    EXPECT_EQ(img.code("add"), (std::vector<int>{OP_PUSH, OP_ADD, OP_FRET}));
    // Arguments have negative frame operands counted back from the last: with two of them, a is at
    // -2 and b at -1. With a single argument that one is at -1.
    const FSYM* add = img.function("add");
    const INST& push = img.inst(add->inst & 0xFFFF);
    EXPECT_EQ(inst_adm_type(push.admode), AMT_FRAME);
    EXPECT_EQ(push.operand, -2);  // the first of two arguments
    // helper calls add within the module, by distance.
    std::vector<int> h = img.code("helper");
    EXPECT_EQ(h, (std::vector<int>{OP_PUSH, OP_PUSH, OP_FCALL, OP_FRET}));
    // Skips the two pushes of the arguments 1 and 2 to reach the call. Its count is the number of
    // arguments passed.
    const INST& call = img.inst((img.function("helper")->inst & 0xFFFF) + 2);
    EXPECT_EQ(inst_adm_type(call.admode), AMT_RELATIVE);
    EXPECT_EQ(call.count, 2);
}

TEST_F(Compiler, IndexesArePushedLastAndMembersAddressedByCellOffset) {
    ASSERT_TRUE(compile("module m;\n"
                        "type point = composite { integer x; integer y; };\n"
                        "type seg = composite { point p; point q; };\n"
                        "function void f(array of array of integer a, integer v) {\n"
                        "  a[1][2] = v;\n"
                        "}\n"
                        "function integer g(seg s) { return s.q.y; }\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // The four fields that tell how an instruction finds its operand. With AM_OFF set, the type
    // field carries a cell offset instead of a type, as the 8 in the push of s.q.y shows. The
    // defaulted comparison is what lets whole vectors be compared.
    struct Shape {
        int opcode, admode, type, operand;
        bool operator==(const Shape&) const = default;
    };
    // Stops at an FRET and has no other bound, and does not check that the function was found. Use
    // it for functions known to be in a verified image.
    auto shapes = [&](const char* fn) {
        std::vector<Shape> v;
        for (int i = img.function(fn)->inst & 0xFFFF;; ++i) {
            const INST& in = img.inst(i);
            v.push_back({in.opcode, in.admode, in.type, in.operand});
            if (in.opcode == OP_FRET) break;
        }
        return v;
    };
    // The kind of address sits above the low four bits of admode and flags such as AM_INX are
    // added below it. Shifting by 4 here gives the stored value, where inst_adm_type elsewhere
    // takes the kind back out.
    const int FRM = AMT_FRAME << 4, STK = AMT_STACK << 4, IMM = AMT_IMMEDIATE << 4;
    // The value first, then the inner index, then a pointer to a[1], whose
    // element the assignment reaches with the index below it.
    EXPECT_EQ(shapes("f"), (std::vector<Shape>{{OP_PUSH, FRM, 0, -1},
                                               {OP_PUSH, IMM, BT_INTEGER, 2},
                                               {OP_PUSH, IMM, BT_INTEGER, 1},
                                               {OP_APUSH, FRM | AM_INX, 0, -2},
                                               {OP_PASSIGN, STK | AM_INX, 0, 0},
                                               {OP_FRET, 0, 0, 0}}));
    // Named types are recorded with their specifications.
    OSEG* tsym = img.seg(OSID_TSYM);
    // The types are recorded in the order of declaration, point at 0 and seg at 1. A composite has
    // builtin 0 in its specification.
    ASSERT_EQ(tsym->numused, 2);
    EXPECT_EQ(img.text(oseg_data<const TSYM>(tsym)[1].name), "seg");
    EXPECT_EQ(img.at<TSPC>(OSID_TSPC, oseg_data<const TSYM>(tsym)[1].tspec).builtin, 0);
    // s.q.y: q's header is body cell 5, y the second member after its count.
    EXPECT_EQ(shapes("g"),
              (std::vector<Shape>{{OP_PUSH, FRM | AM_OFF, 8, -1}, {OP_FRET, STK, 0, 0}}));
}

// An update of an element takes the element's address once, so an index with
// side effects runs once; a plain variable or member is read and written in
// place.
TEST_F(Compiler, UpdatesEvaluateTheirTargetOnce) {
    ASSERT_TRUE(compile("module m;\n"
                        "type point = composite { integer x; integer y; };\n"
                        "function integer k() { return 0; }\n"
                        "function void f(array of integer a, point p) {\n"
                        "  a[k()] += 2;\n"
                        "  p.y -= 1;\n"
                        "}\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // The first six opcodes are a[k()] += 2: call k, take the element's address, push 2, add,
    // store, drop the address. The single FCALL shows that the index is computed once. The next
    // three are p.y -= 1, which needs no address and so no POP.
    EXPECT_EQ(img.code("f"), (std::vector<int>{OP_FCALL, OP_APUSH, OP_PUSH, OP_ADD, OP_PASSIGN,
                                               OP_POP, OP_PUSH, OP_SUB, OP_PASSIGN, OP_FRET}));
    const int first = img.function("f")->inst & 0xFFFF;
    // The sum is element + 2, the element reached through the pointer below.
    const INST& add = img.inst(first + 3);
    // The 2 is on top of the stack and the address one place below it. That is why both the
    // addition and the store after it have operand 1.
    EXPECT_EQ(add.count, 1);
    EXPECT_EQ(add.admode, AMT_STACK << 4);
    EXPECT_EQ(add.operand, 1);
    EXPECT_EQ(img.inst(first + 4).operand, 1);
}

TEST_F(Compiler, TextsBuiltOnALocalGrowInPlace) {
    // Each piece appended where it stands, a number as the integer itself;
    // a right side that reads the local itself keeps the general form.
    ASSERT_TRUE(compile("module m;\n"
                        "function string f(integer n) {\n"
                        "  string s = \"\";\n"
                        "  s += \"a\" + n as string;\n"
                        "  s = s + \"b\";\n"
                        "  s += s;\n"
                        "  return s;\n"
                        "}\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // After the frame and the initial value come three statements. The first takes the address of
    // s and appends twice, "a" and then n; the second appends "b" once; each ends with a POP of
    // the address. The third, s += s, pushes s, concatenates and assigns.
    EXPECT_EQ(img.code("f"), (std::vector<int>{OP_FPUSH, OP_PUSH, OP_PASSIGN, OP_APUSH, OP_APPEND,
                                               OP_APPEND, OP_POP, OP_APUSH, OP_APPEND, OP_POP,
                                               OP_PUSH, OP_CONCAT, OP_PASSIGN, OP_FRET}));
    // Position 5 is the second APPEND, after FPUSH, PUSH, PASSIGN, APUSH and the append of "a".
    // Its operand -1 is the only parameter.
    const int first = img.function("f")->inst & 0xFFFF;
    EXPECT_EQ(img.inst(first + 5).admode, AMT_FRAME << 4);  // n, not a text made of it
    EXPECT_EQ(img.inst(first + 5).operand, -1);
}

TEST_F(Compiler, AVariableOnTheLeftOfACommutingSumIsTheOperand) {
    // s + i * 3 computes i * 3 first and adds s to it where it stands; with
    // a call on the right, s is read first as written, and s - i * 3 keeps
    // its order.
    ASSERT_TRUE(compile("module m;\n"
                        "function integer k() { return 2; }\n"
                        "function integer f(integer s, integer i) {\n"
                        "  s = s + i * 3;\n"
                        "  s = s + k() * 3;\n"
                        "  return s - i * 3;\n"
                        "}\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // Opcodes by statement: four for s + i * 3 with no push of s, five for s + k() * 3 where the
    // push of s comes before the call, five for the return. Subtraction cannot swap its sides:
    // with s = 10 and i = 2 the result is 4, and the swapped form would give -4.
    EXPECT_EQ(img.code("f"),
              (std::vector<int>{OP_PUSH, OP_MUL, OP_ADD, OP_PASSIGN, OP_PUSH, OP_FCALL, OP_MUL,
                                OP_ADD, OP_PASSIGN, OP_PUSH, OP_PUSH, OP_MUL, OP_SUB, OP_FRET}));
    const int first = img.function("f")->inst & 0xFFFF;
    // The first push is i, not s, which shows that the product is computed first. The ADD two
    // instructions later reads s straight from the frame.
    EXPECT_EQ(img.inst(first).operand, -1);  // i
    EXPECT_EQ(img.inst(first + 2).admode, AMT_FRAME << 4);
    EXPECT_EQ(img.inst(first + 2).operand, -2);  // s
}

TEST_F(Compiler, ReadOnlyUsesOfAVariableTakeItByPointer) {
    // A comparison and a table look-up only read a string variable: it goes
    // by pointer, not by a copy of its text. With a call on the right, which
    // might change the variable first, the comparison takes a copy.
    ASSERT_TRUE(compile("module m;\n"
                        "private table of string to string t;\n"
                        "function string k() { return \"b\"; }\n"
                        "function boolean f(string s) {\n"
                        "  boolean b = s == \"a\";\n"
                        "  b = s == k();\n"
                        "  return t[s] == \"c\";\n"
                        "}\n"
                        "function boolean g(ref string s) { return s == \"a\"; }\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // The three statements differ in how s gets on the stack: PPUSH for s == "a", PUSH before the
    // FCALL for s == k(), and PPUSH again as the key for t[s]. The PUSH after that last PPUSH
    // fetches the table's element.
    EXPECT_EQ(img.code("f"),
              (std::vector<int>{OP_FPUSH, OP_PPUSH, OP_EQUAL, OP_PASSIGN, OP_PUSH, OP_FCALL,
                                OP_EQUAL, OP_PASSIGN, OP_PPUSH, OP_PUSH, OP_EQUAL, OP_FRET}));
    // A parameter by reference is taken where it points.
    EXPECT_EQ(img.code("g"), (std::vector<int>{OP_PPUSH, OP_EQUAL, OP_FRET}));
}

// Locals are made once at entry; a declaration without a value that can run
// again remakes its variable (and the later ones, out of scope there).
TEST_F(Compiler, LoopDeclarationsRemakeTheirVariables) {
    ASSERT_TRUE(compile("module m;\n"
                        "function void f() {\n"
                        "  integer once;\n"
                        "  while (true) {\n"
                        "    integer n;\n"
                        "    string s = \"a\";\n"
                        "    break;\n"
                        "  }\n"
                        "}\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // FPUSH makes the locals at entry. PUSH and JUMP test the loop condition; POP and the second
    // FPUSH remake the variables of the body; PUSH and PASSIGN give s its value. The two jumps are
    // the break and the way back to the condition. Without the remake, n would keep its value from
    // the previous round.
    EXPECT_EQ(img.code("f"), (std::vector<int>{OP_FPUSH, OP_PUSH, OP_JUMP, OP_POP, OP_FPUSH,
                                               OP_PUSH, OP_PASSIGN, OP_JUMP, OP_JUMP, OP_FRET}));
    const int first = img.function("f")->inst & 0xFFFF;
    const INST& entry = img.inst(first);
    // A count of 1 covers two variables here, and the FPUSH that follows uses the same count, so
    // the frame is as large after the remake as before.
    EXPECT_EQ(img.inst(first + 3).count, 1);  // n and s go
    const INST& remake = img.inst(first + 4);
    EXPECT_EQ(remake.count, 1);  // and come back from their templates
    // The operand is one past that of the entry, which skips the template of the variable once: it
    // is declared outside the loop and must keep its value.
    EXPECT_EQ(remake.operand, entry.operand + 1);
}

TEST_F(Compiler, ComputedModuleDataIsSetByTheInitialisationFunction) {
    // Covers three kinds of start value: a constant, a method call, and an expression that reads
    // data set just before. The order of declaration counts, since count needs names to be filled:
    // 2 elements plus 4 gives 6.
    ASSERT_TRUE(compile("module m;\n"
                        "integer plain = 4;\n"
                        "array of string names = \"a,b\".split(\",\");\n"
                        "public integer count = names.size() + plain;\n")
                    .ok);
    Image img(out());
    // The first four opcodes split the text and assign names, the next three take the size, add
    // plain and assign count. Nothing is emitted for plain, whose 4 is already in the data.
    ASSERT_TRUE(img.verified());
    // Found by the linker among the public functions; the constant needs none.
    EXPECT_EQ(img.code("__INIT__"), (std::vector<int>{OP_PUSH, OP_PUSH, OP_STRING, OP_PASSIGN,
                                                      OP_ARRAY, OP_ADD, OP_PASSIGN, OP_FRET}));
    EXPECT_NE(img.function("__INIT__", false), nullptr);
    // The computed value of n calls for a generated __INIT__, so a source that defines a function
    // of that name itself is refused.
    EXPECT_FALSE(compile("module m;\ninteger n = f();\nfunction integer f() { return 1; }\n"
                         "function void __INIT__() {}\n")
                     .ok);
}

TEST_F(Compiler, CallsTakeTheFormTheirResultNeeds) {
    // The statements in f pair calls whose result is used with calls whose result is dropped, for
    // string methods, C functions and module functions, so that both opcode forms show up.
    ASSERT_TRUE(compile("module m;\n"
                        "cfunc array of string list(string dir) = \"tqclib:Tqclib_list\";\n"
                        "function integer twice(ref integer n) { n = n * 2; return n; }\n"
                        "function void f(compver cv) {\n"
                        "  string s = \"abc\";\n"
                        "  s.chop(\"c\");\n"
                        "  integer n = s.length();\n"
                        "  cv.delete();\n"
                        "  twice(n);\n"
                        "  array of string a = list(s);\n"
                        "  list(s);\n"
                        "}\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    // chop as a statement uses the procedure form; length pushes its value;
    // a compver method always pushes, so a statement pops it; a reference
    // argument goes as a pointer; the C-call mode names an array of strings.
    EXPECT_EQ(img.code("f"),
              (std::vector<int>{OP_FPUSH, OP_PUSH, OP_PASSIGN, OP_PUSH, OP_PSTRING, OP_STRING,
                                OP_PASSIGN, OP_CV, OP_POP, OP_APUSH, OP_PFCALL, OP_PPUSH, OP_CCALL,
                                OP_PASSIGN, OP_PPUSH, OP_PCCALL, OP_FRET}));
    // The offsets below count from the entry: 4 is the PSTRING, 5 the STRING, 7 the CV and 12 the
    // first CCALL. For the method opcodes, count selects the method; for the C call, it is the
    // number of arguments.
    int entry = img.function("f")->inst & 0xFFFF;
    EXPECT_EQ(img.inst(entry + 4).count, 4);   // chop
    EXPECT_EQ(img.inst(entry + 5).count, 0);   // length
    EXPECT_EQ(img.inst(entry + 7).count, 52);  // delete
    // The 0x80 bit is set on top of the element type when the C function returns an array, here an
    // array of strings.
    EXPECT_EQ(img.inst(entry + 12).type, 0x80 | BT_STRING);
    EXPECT_EQ(img.inst(entry + 12).count, 1);
}

TEST_F(Compiler, ConstantsAreEncodedExactly) {
    // Covers the spellings that are easy to get wrong: 030 is decimal 30 and not octal 24,
    // 0x7fffffff is the largest positive 32-bit integer, and 2.5e1 is 25.
    ASSERT_TRUE(compile("module m;\n"
                        "const integer BIG = 0x7fffffff;\n"
                        "function integer i() { return 030; }\n"
                        "function integer h() { return BIG; }\n"
                        "function float f() { return 2.5e1; }\n"
                        "function boolean b() { return true; }\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    struct Case {
        const char* fn;
        int type;
        // Operands are compared as 32-bit integers, so the float case holds the bit pattern of
        // 25.0f rather than the number, and true is 1.
        std::int32_t value;
    } cases[] = {{"i", BT_INTEGER, 30},
                 {"h", BT_INTEGER, 0x7fffffff},
                 {"f", BT_FLOAT, std::bit_cast<std::int32_t>(25.0f)},
                 {"b", BT_BOOLEAN, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        // Each function just returns a constant, so the push is its first instruction. An
        // immediate operand shows that the named constant BIG was replaced by its value.
        const INST& push = img.inst(img.function(c.fn)->inst & 0xFFFF);
        EXPECT_EQ(push.opcode, OP_PUSH);
        EXPECT_EQ(inst_adm_type(push.admode), AMT_IMMEDIATE);
        EXPECT_EQ(push.type, c.type);
        EXPECT_EQ(push.operand, c.value);
    }
}

TEST_F(Compiler, AttributeSourcesHaveNoHeaderAndPublicFunctions) {
    // Without a module line, the image is still named m, as the files are. None of the functions
    // says public, yet the lookups with false find them. The second group checks that words such
    // as delete, create and wait can serve as function names.
    ASSERT_TRUE(compile("function integer one() { return 1; }\n"
                        "function integer two() { return one() + one(); }\n"
                        "function void wait() {}\nfunction void main() { wait(); }\n"
                        "function void create() {}\nfunction void delete() {}\n"
                        "function void bind() { create(); delete(); }\n",
                        true)
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    EXPECT_EQ(img.name(), "m");
    EXPECT_NE(img.function("one", false), nullptr);
    EXPECT_NE(img.function("two", false), nullptr);
    for (const char* n : {"wait", "main", "create", "delete", "bind"})
        EXPECT_NE(img.function(n, false), nullptr) << n;
    EXPECT_EQ(img.seg(OSID_LINK)->numused, 0);  // inner calls never link by name
}

TEST_F(Compiler, OtherModulesAndCFunctionsAreReachedThroughLinks) {
    // Declares one target of each link type. The text before the colon of a key becomes the module
    // name and the text after it the symbol name.
    ASSERT_TRUE(compile("module m;\n"
                        "cfunc string home() = \"prod:prod_Ccall_GetHome\";\n"
                        "extern function integer twice(integer n) = \"small_a:twice\";\n"
                        "extern integer counter = \"small_a:counter\";\n"
                        "remote function generic ask(string q) = \"server:ask\";\n"
                        "function string f() {\n"
                        "  integer n = twice(counter);\n"
                        "  generic g = ask@\"self\"(\"q\");\n"
                        "  return home();\n"
                        "}\n")
                    .ok);
    Image img(out());
    ASSERT_TRUE(img.verified());
    OSEG* links = img.seg(OSID_LINK);
    ASSERT_EQ(links->numused, 4);
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < links->numused; ++i) {
        // A link refers to symbols by index. The linktype says which table lsym belongs to: data
        // links go to DSYM, the other three to FSYM. Reading it from the wrong table would give an
        // unrelated name.
        const LINK& l = oseg_data<const LINK>(links)[i];
        const MSYM& ms = img.at<MSYM>(OSID_MSYM, l.msym);
        std::int32_t lname = l.linktype == LT_DATA ? img.at<DSYM>(OSID_DSYM, l.lsym).name
                                                   : img.at<FSYM>(OSID_FSYM, l.lsym).name;
        got.emplace_back(l.linktype, img.text(ms.name) + ":" + img.text(lname));
    }
    // The links are in the order of declaration, not of use: home comes first although f calls it
    // last.
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{LT_CFUNC, "prod:prod_Ccall_GetHome"},
                                                             {LT_FUNC, "small_a:twice"},
                                                             {LT_DATA, "small_a:counter"},
                                                             {LT_RFUNC, "server:ask"}}));
    std::vector<int> code = img.code("f");
    // Checks just that a C call and a remote call occur somewhere in f; their position is left
    // open.
    EXPECT_NE(std::find(code.begin(), code.end(), OP_CCALL), code.end());
    EXPECT_NE(std::find(code.begin(), code.end(), OP_RFCALL), code.end());
}

TEST_F(Compiler, IncludesAreReadThroughTheInputStack) {
    TempDir inc;
    // Two levels: the main file includes consts.tqh, which includes more.tqh. N and S are thus
    // defined at different depths and both must be visible in the main file.
    write_file(inc.sub("consts.tqh"), "const integer N = 7;\ninclude \"more.tqh\";\n");
    write_file(inc.sub("more.tqh"), "const string S = \"s\";\n");
    std::string main = src("m.tq",
                           "module m;\ninclude \"consts.tqh\";\n"
                           "public function integer f() { return N; }\n"
                           "function string g() { return S + x; }\n");
    Result r = compile_file(main, out(), false, {inc.path()});
    // The error after the include is reported at its own file and line.
    EXPECT_EQ(r.errors, main + ":4:34: unknown name \"x\"\n");
    write_file(main,
               "module m;\ninclude \"consts.tqh\";\npublic function integer f() { return N; }\n");
    ASSERT_TRUE(compile_file(main, out(), false, {inc.path()}).ok);
    write_file(inc.sub("more.tqh"), "integer bad = y;\n");
    r = compile_file(main, out(), false, {inc.path()});
    EXPECT_EQ(r.errors, inc.sub("more.tqh") + ":1:15: unknown name \"y\"\n");

    // A file that includes itself, and a chain deeper than the input stack.
    write_file(inc.sub("self.tqh"), "include \"self.tqh\";\n");
    write_file(main, "module m;\ninclude \"self.tqh\";\n");
    r = compile_file(main, out(), false, {inc.path()});
    EXPECT_EQ(r.errors, inc.sub("self.tqh") + ":1:9: file \"self.tqh\" includes itself\n");
    // Builds a chain in which c0 includes c1 and so on. The main file and c0 to c18 make 20 files
    // open at once, so the include of c19 inside c18 is the one refused. The chain is longer than
    // that so the depth limit is met before a file that does not exist.
    for (int i = 0; i < 25; ++i)
        write_file(inc.sub("c" + std::to_string(i) + ".tqh"),
                   "include \"c" + std::to_string(i + 1) + ".tqh\";\n");
    write_file(main, "module m;\ninclude \"c0.tqh\";\n");
    r = compile_file(main, out(), false, {inc.path()});
    EXPECT_EQ(r.errors, inc.sub("c18.tqh") + ":1:9: includes nested too deeply\n");
}

TEST_F(Compiler, AHeaderSharedByTwoHeadersIsReadOnce) {
    // shapes.tqh is reached through both headers, once by another spelling
    // of its path; its definitions count once.
    TempDir inc;
    write_file(inc.sub("shapes.tqh"),
               "type point = composite { integer x; integer y; };\n"
               "const integer ORIGIN = 0;\n");
    write_file(inc.sub("a.tqh"), "include \"shapes.tqh\";\nconst integer A = 1;\n");
    write_file(inc.sub("b.tqh"), "include \"./shapes.tqh\";\nconst integer B = 2;\n");
    // Reaches shapes.tqh three times: through a.tqh, through b.tqh as "./shapes.tqh", and
    // directly. Using point, A and B in f shows that skipping the repeated file loses none of the
    // definitions.
    std::string main = src("m.tq",
                           "module m;\ninclude \"a.tqh\";\ninclude \"b.tqh\";\n"
                           "include \"shapes.tqh\";\n"
                           "public function integer f() { point p; p.x = A + B; return p.x; }\n");
    Result r = compile_file(main, out(), false, {inc.path()});
    EXPECT_TRUE(r.ok) << r.errors;
    EXPECT_EQ(r.errors, "");
    // A definition repeated in a file of its own is still refused.
    write_file(inc.sub("again.tqh"), "const integer ORIGIN = 0;\n");
    write_file(main, "module m;\ninclude \"a.tqh\";\ninclude \"again.tqh\";\n");
    r = compile_file(main, out(), false, {inc.path()});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errors.find("declared twice"), std::string::npos) << r.errors;
}

TEST_F(Compiler, SourceReferencesMapInstructionsToLines) {
    ASSERT_TRUE(
        compile("module m;\nfunction integer f() {\n  integer a = 1;\n\n  return a;\n}\n").ok);
    Image img(out());
    OSEG* sref = img.seg(OSID_SREF);
    std::vector<int> lines;
    for (int i = 0; i < sref->numused; ++i) lines.push_back(oseg_data<const SREF>(sref)[i].line);
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 5}));
}

// ---------------------------------------------------------------- the program

int run(const std::vector<std::string>& args, std::string* err = nullptr) {
    TempDir d;
    std::string errfile = d.sub("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends descriptor 2 of the child to a file. The parent can then wait first and read
    // afterwards, with no pipe that could fill up and stall the child.
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The array borrows the characters of args, which stay alive during the call. posix_spawn
    // wants pointers to non-const char but does not change the strings. The first entry is the
    // program's path and a null pointer must close the list.
    std::vector<char*> argv{const_cast<char*>(KIV_TQC)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, KIV_TQC, &fa, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    // Read after waitpid, when the output is complete, and before d goes out of scope together
    // with the file.
    if (err) *err = testkit::read_file(errfile);
    // WEXITSTATUS has a meaning just for a normal exit, so an end by a signal is mapped to -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Compiler, ProgramExitsZeroExactlyOnSuccess) {
    // The exit codes expected below are 0 for success, 1 when a source cannot be read or compiled
    // or the output cannot be written, and 2 for a wrong command line.
    std::string good = src("good.tq", "module good;\npublic function void main() {}\n");
    std::string bad = src("bad.tq", "module bad;\npublic function void main() { x(); }\n");
    std::string err;
    EXPECT_EQ(run({"-o", dir_.sub("good.tqo"), good}), 0);
    EXPECT_EQ(access(dir_.sub("good.tqo").c_str(), F_OK), 0);
    // Gives the include directory in both accepted forms, as a separate argument and attached to
    // -I.
    EXPECT_EQ(run({"-I", dir_.path(), "-I" + dir_.path(), "-o", dir_.sub("bad.tqo"), bad}, &err),
              1);
    EXPECT_EQ(err, bad + ":2:31: unknown function \"x\"\n");
    EXPECT_NE(access(dir_.sub("bad.tqo").c_str(), F_OK), 0);
    EXPECT_EQ(run({"-o", dir_.sub("x.tqo"), dir_.sub("missing.tq")}, &err), 1);
    // No -o is given here, and the next call has an unknown option; both count as wrong usage,
    // even though the source itself is good.
    EXPECT_EQ(run({good}, &err), 2);
    EXPECT_EQ(run({"-x", "-o", "a", good}), 2);
    EXPECT_EQ(run({"-o", dir_.sub("no/such/dir.tqo"), good}, &err), 1);
    EXPECT_EQ(err, dir_.sub("no/such/dir.tqo") + ": Unable to open file " +
                       dir_.sub("no/such/dir.tqo") + "\n");
}

// A segment that would reach its limit stops the compilation with the
// module's own error; nothing is written and no message is left behind.
TEST_F(Compiler, ModuleBeyondASegmentLimitIsRefused) {
    // Nine texts of 8000 characters make 72,000, more than the 65,536 positions a 16-bit offset
    // can reach, while eight would make 64,000. Each text uses a different letter, so no two are
    // equal and none could stand in for another.
    std::string text = "module big;\nfunction void f() {\n";
    for (int i = 0; i < 9; ++i)
        text += "  string s" + std::to_string(i) + " = \"" + std::string(8000, 'a' + i) + "\";\n";
    Result r = compile(text + "}\n");
    EXPECT_FALSE(r.ok);
    // The limit concerns the module as a whole, so the position is the start of the source and not
    // one of the declarations.
    EXPECT_EQ(r.errors, dir_.sub("m.tq") + ":1:1: module too large for an object image\n");
    EXPECT_NE(access(out().c_str(), F_OK), 0);
    EXPECT_TRUE(emi_empty(0));
}

TEST(TaqenLibrary, ArchiveHoldsEveryModule) {
    OLIB* lib = olib_open(MTXID_BAD, KIV_SMALL_LIB);
    ASSERT_NE(lib, nullptr);
    // The names are copied into strings because m is filled again on each step. The walk ends at
    // the first result other than Member, so a read error would show up as a list that is too
    // short. The comparison checks the order as well.
    std::vector<std::string> names;
    OlibMember m{};
    while (olib_next(lib, &m) == OlibNext::Member) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"small_a", "small_b"}));
}

}  // namespace
