// The base library's C-call keys from compiled Taqen code: a small program
// compiled with kiv_tqc calls paths, descriptors, listings and the
// environment under kiv_tqi, which registers the tables at start-up.
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"
#include "testkit.h"

namespace {

#if defined(KIV_TQC)

// Proves that C-call keys work from compiled Taqen code and that a bad call is contained. The
// fixture writes this program to a temporary directory and compiles it with kiv_tqc; each test
// then runs one of its functions in a separate kiv_tqi process and judges it by exit code, trace
// and error text. main chains its calls so that one result string shows them all: the file it
// writes is read back, listed and used for the relative path. wrong_kind binds the key of is_dir
// again with an integer parameter, so it compiles and fails when called.
constexpr const char* kSource = R"(module bindcheck;

cfunc integer is_dir(string path) = "Path:Path_Ccall_IsDir";
cfunc string add_name(string dir, string name) = "Path:Path_Ccall_AddName";
cfunc integer uopen(string path, integer flags, integer mode) = "unix:Unix_open";
cfunc integer uwrite(integer fd, string text) = "unix:Unix_write";
cfunc integer uclose(integer fd) = "unix:Unix_close";
cfunc string uread(integer fd, integer count) = "unix:Unix_read";
cfunc array of string scan(string dir, string pattern) = "tqclib:Tqclib_scan_dir";
cfunc string rpath(string target, string base) = "tqclib:Tqclib_rpath";
cfunc string getenv(string name) = "clib:Clib_getenv";
cfunc void putenv(string text) = "clib:Clib_putenv";
cfunc integer wrong_kind(integer path) = "Path:Path_Ccall_IsDir";

public function string main(string dir) {
    string f = add_name(dir, "out.txt");
    integer fd = uopen(f, 0x301, 420);
    uwrite(fd, "written");
    uclose(fd);
    fd = uopen(f, 0, 0);
    string back = uread(fd, -1) + uread(fd, 100);
    uclose(fd);
    array of string names = scan(dir, "\\.txt$");
    putenv("KIV_BIND_E2E=set");
    return is_dir(dir).to_ascii() + " " + back + " " + names.join(",") + " " +
           rpath(f, add_name(dir, "x")) + " " + getenv("KIV_BIND_E2E");
}

public function integer refused() {
    return wrong_kind(1);
}
)";

class BindingsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string source = dir_.sub("bindcheck.tq");
        testkit::write_file(source, kSource);
        object_ = dir_.sub("bindcheck.tqo");
        kivtest::Outcome c = kivtest::run_program(KIV_TQC, {"-o", object_, source}, dir_);
        // A fatal failure in SetUp keeps the test body from running, so no test loads an object
        // that was not built.
        ASSERT_EQ(c.code, 0) << c.err;
    }
    testkit::TempDir dir_;
    std::string object_;
};

TEST_F(BindingsEndToEnd, CompiledCodeCallsTheBaseKeys) {
    // A directory of its own, so the scan for .txt names finds out.txt alone.
    testkit::TempDir work;
    kivtest::Outcome r = kivtest::run_program(
        KIV_TQI, {"-t", "-l", object_, "bindcheck", "main", work.path()}, dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    // The text starts at the closing bracket because the argument before it is a temporary path
    // that differs from run to run. "a1" is the integer 1 from is_dir.
    std::string expect = "): string(a1 written out.txt ../out.txt set)\n";
    EXPECT_NE(r.out.find(expect), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testkit::read_file(work.sub("out.txt")), "written");
}

TEST_F(BindingsEndToEnd, AWrongArgumentKindFailsTheCallNotTheProcess) {
    kivtest::Outcome r =
        kivtest::run_program(KIV_TQI, {"-l", object_, "bindcheck", "refused"}, dir_);
    // Outcome keeps -1 for a process that did not exit by itself, so 1 also shows that the
    // interpreter survived the bad call.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("argument type mismatch in CCALL: Path_Ccall_IsDir"), std::string::npos)
        << r.err;
}

#endif

}  // namespace
