// Attribute macros: compiling method sources with kiv_tqc, calling them,
// their stored form, and reloading once the attribute changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "emi/emi.h"
#include "mgrs/cvm/amac.h"
#include "mgrs_fixture.h"
#include "tqc/exec/embed.h"

namespace mgrs_test {
namespace {

class AmacTest : public MgrsTest {
protected:
    static std::int32_t call_f(int module) {
        MtxScope mtx(MTX_OPEN());
        TQCARGS* args = interp_args_create(mtx.id());
        DVAL r{};
        EXPECT_TRUE(amac_call(mtx.id(), module, "f", args, &r)) << emi_gettop(0);
        interp_args_destroy(args);
        return dval_get_ival(&r);
    }
};

constexpr const char* kOne = "function integer f() { return 1; }\n";
constexpr const char* kTwo = "function integer f() { return 2; }\n";

TEST(AmacCommand, IncludesAndPathsInOrder) {
    EXPECT_EQ(amac_command("/h", {}, "/t/a.tqo", "/t/a.tq"),
              (std::vector<std::string>{"/h/bin/kiv_tqc", "-a", "-I", "/h/include", "-o",
                                        "/t/a.tqo", "/t/a.tq"}));
    EXPECT_EQ(amac_command("/my home", {"/x", "/y z"}, "o", "s"),
              (std::vector<std::string>{"/my home/bin/kiv_tqc", "-a", "-I/x", "-I/y z", "-I",
                                        "/my home/include", "-o", "o", "s"}));
}

TEST_F(AmacTest, CompilesCallsAndRecompilesAChangedSource) {
    if (std::getenv("KIV_TEST_HOME") == nullptr) GTEST_SKIP();
    // The compiler of the build's home, for this test's body only: the
    // fixture's database lives in a home of its own.
    testkit::ScopedEnv tqc_home("KIV_HOME", std::getenv("KIV_TEST_HOME"));
    MtxScope mtx(MTX_OPEN());
    int m = amac_compile(mtx.id(), kOne, 7, 100);
    ASSERT_GE(m, 0) << emi_gettop(0);
    // No engine library here to give include paths: that is no error.
    EXPECT_TRUE(emi_empty(0)) << emi_gettop(0);
    EXPECT_EQ(call_f(m), 1);
    EXPECT_EQ(amac_find_module(7, 100, kOne), m);
    // Changed in the same second: the source tells, and the module goes.
    testkit::CaptureFd err(2);
    EXPECT_EQ(amac_find_module(7, 100, kTwo), -1);
    EXPECT_NE(err.finish().find("Warning: Reloading module attr:7 !!!"), std::string::npos);
    EXPECT_EQ(amac_find_module(7, 100, kTwo), -1);  // unloaded
    m = amac_compile(mtx.id(), kTwo, 7, 100);
    ASSERT_GE(m, 0);
    EXPECT_EQ(call_f(m), 2);
    // A later change, and a forced recompilation, drop it too.
    EXPECT_EQ(amac_find_module(7, 101), -1);
    m = amac_compile(mtx.id(), kTwo, 7, 101);
    amac_forget(7);
    EXPECT_EQ(amac_find_module(7, 101), -1);
}

TEST_F(AmacTest, StoredFormLoadsWithoutCompiling) {
    if (std::getenv("KIV_TEST_HOME") == nullptr) GTEST_SKIP();
    // The compiler of the build's home, for this test's body only: the
    // fixture's database lives in a home of its own.
    testkit::ScopedEnv tqc_home("KIV_HOME", std::getenv("KIV_TEST_HOME"));
    MtxScope mtx(MTX_OPEN());
    int m = amac_compile(mtx.id(), kTwo, 8, 50);
    ASSERT_GE(m, 0) << emi_gettop(0);
    auto stored = amac_module_bytes(m);
    ASSERT_TRUE(stored);
    ASSERT_GT(stored->size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>((*stored)[0]) << 24 |
                  static_cast<unsigned char>((*stored)[1]) << 16 |
                  static_cast<unsigned char>((*stored)[2]) << 8 |
                  static_cast<unsigned char>((*stored)[3]),
              static_cast<int>(stored->size() - 4));
    int again = amac_load_stored(mtx.id(), *stored, 9, 50);
    ASSERT_GE(again, 0) << emi_gettop(0);
    EXPECT_EQ(call_f(again), 2);
    EXPECT_EQ(amac_load_stored(mtx.id(), stored->substr(0, 3), 10), -1);
    EXPECT_EQ(amac_load_stored(mtx.id(), std::string("\0\0\0\x09xx", 6), 10), -1);
}

TEST_F(AmacTest, ACompileFailureLeavesNoModuleAndNoFiles) {
    if (std::getenv("KIV_TEST_HOME") == nullptr) GTEST_SKIP();
    // The compiler of the build's home, for this test's body only: the
    // fixture's database lives in a home of its own.
    testkit::ScopedEnv tqc_home("KIV_HOME", std::getenv("KIV_TEST_HOME"));
    MtxScope mtx(MTX_OPEN());
    testkit::CaptureFd err(2);
    EXPECT_EQ(amac_compile(mtx.id(), "function integer f( {", 11), -1);
    EXPECT_NE(err.finish().find("Taqen compile failed!!"), std::string::npos);
    EXPECT_EQ(amac_find_module(11, 0), -1);
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR")))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tq")) << entry.path();
}

}  // namespace
}  // namespace mgrs_test
