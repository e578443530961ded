// The compiler and the interpreter together: Taqen examples compiled with
// kiv_tqc run under kiv_tqi, each result read from the trace of its call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "testkit.h"

namespace {

#if defined(KIV_TQC) && defined(KIV_EXAMPLES) && defined(KIV_AR)

struct Example {
    const char* module;
    const char* result;  // the traced result of main()
};

// to_ascii gives a value's serialised text form: an integer 3 reads "a3".
constexpr Example kExamples[] = {
    {"hello", "string(hello, world)"},
    {"classify", "string(negative zero positive)"},
    {"composites", "int(13)"},
    {"containers", "int(5)"},
    {"loops", "int(30)"},
    {"shapes", "int(12)"},
    {"strings", "string(b|c|a2|HELLO!)"},
    {"globals", "string(n=a3)"},
    {"refs", "string(a3 abc)"},
    {"binaries", "string(4142|41424344)"},
};

TEST(Examples, CompiledExamplesRunUnderTheInterpreter) {
    for (const Example& e : kExamples) {
        testkit::TempDir dir;
        std::string object = dir.sub(std::string(e.module) + ".tqo");
        std::string source = std::string(KIV_EXAMPLES) + "/" + e.module + ".tq";
        kivtest::Outcome c =
            kivtest::run_program(KIV_TQC, {"-I", KIV_EXAMPLES, "-o", object, source}, dir);
        ASSERT_EQ(c.code, 0) << e.module << ": " << c.err;
        kivtest::Outcome r =
            kivtest::run_program(KIV_TQI, {"-t", "-l", object, e.module, "main"}, dir);
        EXPECT_EQ(r.code, e.result[0] == 'i' ? std::stoi(e.result + 4) : 0) << e.module << r.err;
        std::string line = std::string("return from ") + e.module + ":main(): " + e.result + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << e.module << ":\n" << r.out << r.err;
    }
}

// Modules of one library file find each other: the archive the build makes
// of compiled objects loads with one "-l".
TEST(Examples, ModulesOfALibraryRunFromOneSwitch) {
    testkit::TempDir dir;
    std::vector<std::string> objects;
    for (const char* m : {"hello", "loops"}) {
        objects.push_back(dir.sub(std::string(m) + ".tqo"));
        std::string source = std::string(KIV_EXAMPLES) + "/" + m + ".tq";
        ASSERT_EQ(kivtest::run_program(KIV_TQC, {"-o", objects.back(), source}, dir).code, 0);
    }
    std::string lib = dir.sub("examples.a");
    std::vector<std::string> ar{"qc", lib};
    ar.insert(ar.end(), objects.begin(), objects.end());
    ASSERT_EQ(kivtest::run_program(KIV_AR, ar, dir).code, 0);
    EXPECT_EQ(kivtest::run_program(KIV_TQI, {"-l", lib, "loops", "main"}, dir).code, 30);
    kivtest::Outcome r = kivtest::run_program(KIV_TQI, {"-t", "-l", lib, "hello", "main"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("string(hello, world)"), std::string::npos) << r.out;
}

#endif

}  // namespace
