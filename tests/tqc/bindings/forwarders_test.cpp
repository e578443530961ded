// The forwarding modules through their keys: paths, remote paths, the
// environment, preferences and options, product data, the error stack and
// the clib services.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../../base/pref_home.h"
#include "base/env.h"
#include "base/path.h"
#include "base/pref.h"
#include "base/product.h"
#include "bind_call.h"
#include "emi/emi.h"
#include "testkit.h"

namespace {

using bindtest::call;
using bindtest::I;
using bindtest::ival;
using bindtest::S;
using bindtest::sval;
using testkit::ScopedEnv;
using testkit::TempDir;

TEST(PathKeys, ForwardWithTheBaseResults) {
    TempDir dir;
    std::string sub = dir.sub("a/b");
    EXPECT_EQ(ival("Path:Path_Ccall_Create", {S(sub), I(0755)}), 1);
    EXPECT_EQ(ival("Path:Path_Ccall_IsDir", {S(sub)}), 1);
    EXPECT_EQ(ival("Path:Path_Ccall_GetType", {S(sub)}), static_cast<int>(PathType::Dir));
    EXPECT_EQ(ival("Path:Path_Ccall_GetType", {S(dir.sub("none"))}), 0);
    EXPECT_EQ(sval("Path:Path_Ccall_AddName", {S("/x//"), S("y")}), "/x/y");
    EXPECT_EQ(sval("Path:Path_Ccall_GetNameLast", {S("/x/y/")}), "y");
    EXPECT_EQ(sval("Path:Path_Ccall_GetSeparator"), "/");
    EXPECT_EQ(sval("Path:Path_Ccall_GetNull"), "/dev/null");
    // A time set through the keys reads back as 32-bit seconds.
    EXPECT_EQ(ival("Path:Path_Ccall_SetTime", {S(sub), I(1000000), I(2000000)}), 1);
    EXPECT_EQ(ival("Path:Path_Ccall_GetTimeModify", {S(sub)}), 2000000);
    EXPECT_EQ(ival("Path:Path_Ccall_GetTimeAccess", {S(dir.sub("none"))}), -1);
    // nullopt answers reach Taqen as the empty string.
    EXPECT_EQ(sval("Path:Path_Ccall_GetAlternate", {S(dir.sub("none"))}), "");
    EXPECT_EQ(ival("Path:Path_Ccall_Delete", {S(dir.sub("a")), I(1)}), 1);
    EXPECT_EQ(ival("Path:Path_Ccall_IsThere", {S(dir.sub("a"))}), 0);
}

TEST(PathKeys, SavedDirectoryHandlesAreChecked) {
    TempDir dir;
    std::string start = Path_GetCurrent();
    int h = ival("Path:Path_Ccall_SaveCurrent");
    ASSERT_GE(h, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(ival("Path:Path_Ccall_RestoreCurrent", {I(h)}), 1);
    EXPECT_EQ(Path_GetCurrent(), start);
    EXPECT_EQ(ival("Path:Path_Ccall_Free", {I(h)}), 1);
    // Stale and made-up handles fail the operation, nothing more.
    EXPECT_EQ(ival("Path:Path_Ccall_RestoreCurrent", {I(h)}), 0);
    EXPECT_EQ(ival("Path:Path_Ccall_Free", {I(h)}), 0);
    EXPECT_EQ(ival("Path:Path_Ccall_RestoreCurrent", {I(-7)}), 0);
    EXPECT_EQ(ival("Path:Path_Ccall_Free", {I(1 << 30)}), 0);
    // So do case modes outside the known ones.
    int mode = ival("Path:Path_Ccall_GetCaseMode");
    EXPECT_EQ(ival("Path:Path_Ccall_SetCaseMode", {I(99)}), 0);
    EXPECT_EQ(ival("Path:Path_Ccall_GetCaseMode"), mode);
}

TEST(RPathKeys, TheStyleComesFirst) {
    EXPECT_EQ(ival("RPath:RPath_Ccall_IsUNC", {I(1), S("\\\\host\\share")}), 1);
    EXPECT_EQ(ival("RPath:RPath_Ccall_IsUNC", {I(2), S("\\\\host\\share")}), 0);
    EXPECT_EQ(ival("RPath:RPath_Ccall_IsAbsolute", {I(1), S("C:\\x")}), 1);
    EXPECT_EQ(sval("RPath:RPath_Ccall_AddName", {I(1), S("C:\\x"), S("y")}), "C:\\x\\y");
    EXPECT_EQ(sval("RPath:RPath_Ccall_AddName", {I(2), S("/x"), S("y")}), "/x/y");
    EXPECT_EQ(sval("RPath:RPath_Ccall_GetNameLast", {I(1), S("C:\\x\\y\\")}), "y");
    // No name: the empty string.
    EXPECT_EQ(sval("RPath:RPath_Ccall_RemoveNameLast", {I(2), S("/")}), "");
}

TEST(EnvKeys, SetGetExpandAndWalkPaths) {
    ScopedEnv unset("KIV_BIND_T", nullptr);
    EXPECT_EQ(ival("Env:Env_Ccall_Set", {S("KIV_BIND_T"), S("v1")}), 1);
    EXPECT_EQ(sval("Env:Env_Ccall_Get", {S("KIV_BIND_T")}), "v1");
    EXPECT_EQ(sval("Env:Env_Ccall_Expand", {S("<$KIV_BIND_T>")}), "<v1>");
    EXPECT_EQ(ival("Env:Env_Ccall_SetTraditional", {S("KIV_BIND_T=v2")}), 1);
    EXPECT_EQ(sval("clib:Clib_getenv", {S("KIV_BIND_T")}), "v2");
    EXPECT_EQ(ival("clib:Clib_inenv", {S("KIV_BIND_T")}), 1);
    EXPECT_EQ(ival("Env:Env_Ccall_Unset", {S("KIV_BIND_T")}), 1);
    EXPECT_EQ(sval("Env:Env_Ccall_Get", {S("KIV_BIND_T")}), "");
    EXPECT_EQ(sval("clib:Clib_getenv", {S("KIV_BIND_T")}), "");
    EXPECT_EQ(ival("clib:Clib_inenv", {S("KIV_BIND_T")}), 0);
    bindtest::Called put = call("clib:Clib_putenv", {S("KIV_BIND_T=v3")});
    EXPECT_TRUE(put.ok);
    EXPECT_EQ(put.rec.kind, CK_NONE);
    EXPECT_EQ(sval("clib:Clib_getenv", {S("KIV_BIND_T")}), "v3");

    EXPECT_EQ(sval("Env:Env_Ccall_PrependPath", {S("/b:/c"), S("/a")}), "/a:/b:/c");
    EXPECT_EQ(sval("Env:Env_Ccall_GetPathFirst", {S("/a::/c")}), "/a");
    EXPECT_EQ(sval("Env:Env_Ccall_GetPathNext"), "");
    EXPECT_EQ(sval("Env:Env_Ccall_GetPathNext"), "/c");
    EXPECT_EQ(sval("Env:Env_Ccall_GetPathNext"), "");
    EXPECT_EQ(ival("Env:Env_Ccall_GetOs"), ENV_OSFAMILY_UNIX);
    EXPECT_EQ(ival("Env:Env_Ccall_GetOsSpecific"), ENV_OS_LINUX);
}

// The product preferences in a private home for a private user.
class PrefKeysTest : public preftest::PrefHomeTest {
protected:
    void SetUp() override {
        PrefHomeTest::SetUp();
        if (HasFatalFailure()) return;
        testkit::write_file(user.sub("kiv.ini"), "colour = red\n[S]\nn = 42\nb = TRUE\n");
        ASSERT_TRUE(pref_Init());
    }
};

TEST_F(PrefKeysTest, TypedReadsAndSavedSets) {
    EXPECT_EQ(sval("pref:pref_Ccall_Get", {S("S"), S("n")}), "42");
    EXPECT_EQ(ival("pref:pref_Ccall_GetInteger", {S("S"), S("n")}), 42);
    EXPECT_EQ(ival("pref:pref_Ccall_GetType", {S("S"), S("n")}), PREF_TYPE_INTEGER);
    EXPECT_EQ(ival("pref:pref_Ccall_GetBoolean", {S("S"), S("b")}), 1);
    EXPECT_EQ(sval("pref:pref_Ccall_GetOffsetName", {S("S"), I(1)}), "b");
    EXPECT_EQ(sval("pref:pref_Ccall_GetOffset", {S("S"), I(9)}), "");
    EXPECT_EQ(ival("pref:pref_Ccall_IsThere", {S("S"), S("none")}), 0);
    EXPECT_EQ(ival("pref:pref_Ccall_SetInteger", {S("S"), S("m"), I(7), I(1)}), 1);
    std::string copy = user.sub("copy.ini");
    EXPECT_EQ(ival("pref:pref_Ccall_Write", {S(copy)}), 1);
    EXPECT_NE(testkit::read_file(copy).find("m = 7"), std::string::npos);
}

TEST_F(PrefKeysTest, OptionsLiveInTheOptionsSection) {
    EXPECT_EQ(sval("options:Get_option", {S("colour")}), "red");
    EXPECT_EQ(sval("options:Dflt_get_value", {S("colour"), S("F")}), "red");
    // An empty found argument is only read, never written.
    std::string empty;
    EXPECT_EQ(sval("options:Dflt_get_value", {S("colour"), S(empty)}), "red");
    EXPECT_EQ(sval("options:Dflt_get_value", {S("none"), S(empty)}), "");
    EXPECT_EQ(ival("options:Dflt_set_value", {S("shape"), S("round")}), 1);
    EXPECT_EQ(sval("options:Get_option", {S("shape")}), "round");
    std::string saved = user.sub("saved.ini");
    EXPECT_EQ(ival("options:Dflt_save", {S(saved)}), 1);
    EXPECT_NE(testkit::read_file(saved).find("shape = round"), std::string::npos);
    // Loading is not a thing: 0, and nothing changes.
    EXPECT_EQ(ival("options:Dflt_load", {S(saved)}), 0);

    EXPECT_EQ(ival("options:Opt_in_tty_mode"), 0);
    EXPECT_TRUE(call("options:Opt_set_tty_mode", {I(1)}).ok);
    EXPECT_EQ(ival("options:Opt_in_tty_mode"), 1);
    EXPECT_EQ(ival("prod:prod_Ccall_GetModeTty"), 1);
    prod_SetModeTty(0);
}

TEST_F(PrefKeysTest, ProductData) {
    EXPECT_EQ(sval("prod:prod_Ccall_GetHome"), home.path());
    EXPECT_EQ(sval("prod:prod_Ccall_GetBuildnum", {I(0)}), "0000");
    EXPECT_EQ(sval("prod:prod_Ccall_GetVersion", {I(PROD_VERSION_RELEASE)}), "5.0.1");
    EXPECT_EQ(sval("prod:prod_Ccall_GetVersion", {I(77)}), "");
    EXPECT_EQ(sval("prod:prod_Ccall_GetCopyrightInfoForPrint"), "");
    EXPECT_EQ(sval("prod:prod_Ccall_GetProductName"), std::string(PROD_PRODUCT_NAME));
}

TEST(EmiKeys, PushReadAndPopThroughTags) {
    emi_clear(0);
    int tag = etag_new();
    bindtest::Called push =
        call("emi:Emi_push", {I(1), S("x.tq"), I(3), I(0), I(3902), S("m:f"), S(""), S("")});
    ASSERT_TRUE(push.ok);
    EXPECT_EQ(push.rec.kind, CK_NONE);
    EXPECT_EQ(ival("emi:Emi_top", {I(tag)}), 3902);
    EXPECT_EQ(ival("emi:Emi_topsev", {I(tag)}), 1);
    EXPECT_EQ(sval("emi:Emi_gettop", {I(tag)}), "unknown function in CCALL: m:f");
    // Severities outside the handlers' range are taken as the nearest one,
    // so printing the message later finds a handler.
    call("emi:Emi_push", {I(9), S("x.tq"), I(4), I(0), I(3905), S(""), S(""), S("")});
    EXPECT_EQ(ival("emi:Emi_topsev", {I(tag)}), 4);
    call("emi:Emi_append", {I(tag), I(-3), S("x.tq"), I(5), I(0), I(3906), S(""), S(""), S("")});
    EXPECT_EQ(ival("emi:Emi_pop", {I(tag)}), 3905);
    EXPECT_EQ(ival("emi:Emi_pop", {I(tag)}), 3902);
    EXPECT_EQ(ival("emi:Emi_topsev", {I(tag)}), 0);
    EXPECT_EQ(ival("emi:Emi_empty", {I(tag)}), 0);
    EXPECT_TRUE(call("emi:Emi_clear", {I(tag)}).ok);
    EXPECT_EQ(ival("emi:Emi_empty", {I(tag)}), 1);
    // Catalogue texts without the stack; two in a row stay whole.
    std::string a = sval("emi:Emi_get", {I(3901), S("one"), S(""), S("")});
    std::string b = sval("emi:Emi_get", {I(3900), S("two"), S(""), S("")});
    EXPECT_EQ(a, "argument type mismatch in CCALL: one");
    EXPECT_EQ(b, "argument count mismatch in CCALL: two");
    EXPECT_EQ(sval("emi:Emi_get", {I(1), S(""), S(""), S("")}), "");
    etag_delete(tag);
    emi_clear(0);
}

TEST(ClibKeys, UsersNamesAndCommands) {
    std::string pw = sval("clib:Clib_getpw", {I(static_cast<int>(getuid()))});
    EXPECT_EQ(pw.substr(0, pw.find(':')), sval("clib:Clib_getosuser"));
    EXPECT_EQ(pw.back(), '\n');
    EXPECT_EQ(sval("clib:Clib_getpw", {I(0x7ffffff0)}), "");

    TempDir dir;
    std::string tmpl = dir.sub("tXXXXXX");
    std::string name = sval("clib:Clib_mktemp", {S(tmpl)});
    EXPECT_EQ(name.size(), tmpl.size());
    EXPECT_EQ(name.substr(0, name.size() - 6), dir.sub("t"));
    EXPECT_FALSE(Path_IsThere(name));
    EXPECT_EQ(sval("clib:Clib_mktemp", {S(dir.sub("tXX"))}), "");

    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(sval("clib:Clib_getcwd"), Path_GetCurrent());
    EXPECT_EQ(ival("clib:Clib_system", {S("exit 3")}), 3 << 8);
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace

namespace {

TEST(FileSysKeys, SecureAndUnsecure) {
    TempDir dir;
    std::string d = dir.sub("d"), f = dir.sub("d/f");
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    testkit::write_file(f, "x");
    ASSERT_EQ(chmod(f.c_str(), 0666), 0);
    EXPECT_EQ(ival("FileSys:Fs_IsDirSecure", {S(d), I(0)}), 0);
    EXPECT_EQ(ival("FileSys:Fs_MakeDirSecure", {S(d), I(0)}), 1);
    EXPECT_EQ(ival("FileSys:Fs_IsDirSecure", {S(d), I(0)}), 1);
    EXPECT_EQ(ival("FileSys:Fs_MakeFileSecure", {S(f), I(0)}), 1);
    EXPECT_EQ(ival("FileSys:Fs_IsFileSecure", {S(f), I(0)}), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 007, 0u);
    EXPECT_EQ(ival("FileSys:Fs_MakeUnsecure", {S(d)}), 1);
    EXPECT_EQ(ival("FileSys:Fs_IsDirSecure", {S(d), I(0)}), 0);
    EXPECT_EQ(ival("FileSys:Fs_mksecuredir", {S(dir.sub("s")), I(0)}), 1);
    EXPECT_EQ(ival("FileSys:Fs_IsDirSecure", {S(dir.sub("s")), I(0)}), 1);
    EXPECT_EQ(ival("FileSys:Fs_IsNTFS", {S(dir.path())}), 1);
}

}  // namespace
