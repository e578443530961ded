// The base library's key tables: every key is found, and every binding
// checks its argument count and kinds before it does anything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bind_call.h"
#include "emi/emi.h"

namespace {

using bindtest::I;
using bindtest::S;
using bindtest::V;

// One key table: prefix and name joined give the full key, so "unix:Unix_" and "read" make
// "unix:Unix_read". The prefix holds the colon and whatever the names share.
struct Module {
    const char* prefix;
    std::vector<const char*> names;
};

// Under "options:" the names share no further prefix, so they are written out whole. The row order
// matches the terms of the sum in the test below.
const Module kModules[] = {
    {"tqclib:Tqclib_",
     {"scan_dir", "scan_dir_ext", "lscan_dir_ext", "file_mtime", "file_atime", "file_size",
      "file_size_str", "mapfilename", "file_owner", "file_group", "file_mode", "file_info", "rpath",
      "NFS_sync", "is_local_file"}},
    {"clib:Clib_",
     {"exit", "getcwd", "getenv", "inenv", "putenv", "getlogin", "getosuser", "getpw", "mktemp",
      "sleep", "system"}},
    {"emi:Emi_",
     {"push", "append", "gettop", "pop", "top", "empty", "clear", "get", "topsev", "flush"}},
    {"unix:Unix_",
     {"utime",   "chdir",    "chmod",      "chgrp",        "getpid",  "getuid", "geteuid",
      "groupid", "ingroup",  "whoami",     "kill",         "mkdir",   "close",  "open",
      "read",    "write",    "rename",     "rmdir",        "symlink", "unlink", "link",
      "access",  "readlink", "get_fd_max", "set_fd_limit", "ruserok", "lstat",  "switch_files"}},
    {"options:",
     {"Get_option", "Opt_set_tty_mode", "Opt_in_tty_mode", "Dflt_get_value", "Dflt_set_value",
      "Dflt_save", "Dflt_load"}},
    {"FileSys:Fs_",
     {"MakeDirSecure", "MakeFileSecure", "MakeUnsecure", "IsDirSecure", "IsFileSecure",
      "mksecuredir", "IsNTFS"}},
    {"Path:Path_Ccall_",
     {"Create",        "Delete",         "Destroy",        "IsIdentical",
      "IsEquivalent",  "IsThere",        "GetType",        "GetTypeL",
      "IsAbsolute",    "IsUNC",          "IsRoot",         "IsFile",
      "IsDir",         "IsLink",         "IsSubpath",      "IsReadable",
      "IsWritable",    "IsExecutable",   "GetSeparator",   "GetTimeAccess",
      "GetTimeModify", "GetTimeCreate",  "GetOwner",       "GetCurrent",
      "IsSeparated",   "IsHidden",       "Normalize",      "MakeLcd",
      "MakeAbsolute",  "MakeHidden",     "RemoveNameLast", "RemoveNameFirst",
      "AddName",       "GetNameLast",    "GetNameFirst",   "GetSubpath",
      "SetTime",       "SetTimeAccess",  "SetTimeModify",  "GetHome",
      "GetTemp",       "MakeUnique",     "GetTempUnique",  "GetTempUniquePrefix",
      "Expand",        "PushCurrent",    "PopCurrent",     "Pop",
      "SaveCurrent",   "RestoreCurrent", "Free",           "GetAlternate",
      "GetNull",       "GetCaseMode",    "SetCaseMode"}},
    {"RPath:RPath_Ccall_",
     {"IsUNC", "IsRoot", "IsAbsolute", "IsSeparated", "IsEquivalent", "IsSubpath", "GetNameLast",
      "AddName", "RemoveNameFirst", "RemoveNameLast", "GetSubpath"}},
    {"Env:Env_Ccall_",
     {"Unset", "Set", "SetTraditional", "Get", "GetFirst", "GetNext", "PrependPath", "PostpendPath",
      "GetPathFirst", "GetPathNext", "GetOs", "GetOsSpecific", "GetOsVersionMajor",
      "GetOsVersionMinor", "Expand"}},
    {"pref:pref_Ccall_",
     {"Write", "IsThere", "GetType", "Get", "GetOffset", "GetOffsetName", "GetOffsetValue",
      "GetInteger", "GetBoolean", "Set", "SetInteger", "SetBoolean"}},
    {"prod:prod_Ccall_",
     {"GetHome", "GetModeTty", "SetModeTty", "GetVersion", "GetProductName", "GetBuildnum",
      "GetReleaseInfoForPrint", "GetCopyrightInfoForPrint", "GetRestrictedInfoForPrint"}},
};

TEST(BaseTables, EveryKeyIsFoundAndKeysMatchExactly) {
    bindings_register_base();
    // bindtest::call registers before every lookup, so repeating it has to be harmless.
    bindings_register_base();  // a second registration adds nothing
    int keys = 0;
    for (const Module& m : kModules) {
        for (const char* name : m.names) {
            std::string key = std::string(m.prefix) + name;
            EXPECT_NE(ccall_find(key), nullptr) << key;
            ++keys;
        }
    }
    // One term for each row of kModules, in order, 180 in all. It counts the table's names whether
    // found or not, so it guards against a name dropped from the table; adding one means raising
    // its term too.
    EXPECT_EQ(keys, 15 + 11 + 10 + 28 + 7 + 7 + 55 + 11 + 15 + 12 + 9);
    // Case matters; the module name is part of the key.
    EXPECT_EQ(ccall_find("path:Path_Ccall_IsThere"), nullptr);
    EXPECT_EQ(ccall_find("Path:Path_Ccall_isthere"), nullptr);
    EXPECT_EQ(ccall_find("Path_Ccall_IsThere"), nullptr);
}

// A call that must fail, with the number of the message expected on top of the stack. The
// arguments only point at their texts and cells, so these must outlive the case; literals and the
// test's own table do.
struct Refusal {
    const char* key;
    std::vector<CcallArg> args;
    int msgno;
};

TEST(BaseTables, WrongCountOrKindIsRefusedNamingTheBinding) {
    bindings_register_base();
    // Passed by address as a CK_DVAL argument where a string is due; its content plays no part in
    // the expected result.
    DVAL table{};
    // Count cases pass too few or too many arguments; kind cases pass the right number with one of
    // the wrong kind. Unix_read shows both: one argument is a wrong count, while "0" as text is a
    // wrong kind, as it is not converted to a number. Clib_exit shows why the check must come
    // first: a binding that acted before checking could end the whole test program.
    const Refusal cases[] = {
        {"Path:Path_Ccall_IsThere", {S("/a"), S("/b")}, MSG_CCALL_ARGCOUNT},
        {"Path:Path_Ccall_IsThere", {}, MSG_CCALL_ARGCOUNT},
        {"Path:Path_Ccall_IsThere", {I(1)}, MSG_CCALL_ARGTYPE},
        {"Path:Path_Ccall_IsThere", {V(&table)}, MSG_CCALL_ARGTYPE},
        // The fifth of eight is a string: the caller's message is not pushed.
        {"emi:Emi_push",
         {I(1), S("f"), I(1), I(0), S("x"), S(""), S(""), S("")},
         MSG_CCALL_ARGTYPE},
        {"unix:Unix_read", {I(0)}, MSG_CCALL_ARGCOUNT},
        {"unix:Unix_read", {S("0"), I(10)}, MSG_CCALL_ARGTYPE},
        {"tqclib:Tqclib_scan_dir", {S("/"), I(0)}, MSG_CCALL_ARGTYPE},
        {"clib:Clib_exit", {S("0")}, MSG_CCALL_ARGTYPE},
        {"options:Dflt_get_value", {S("a")}, MSG_CCALL_ARGCOUNT},
    };
    for (const Refusal& r : cases) {
        CcallFn fn = ccall_find(r.key);
        // Ends the test at once, since calling a null function would crash it.
        ASSERT_NE(fn, nullptr) << r.key;
        CCALLREC rec;
        // The record is named by the part after the colon, here "Path_Ccall_IsThere" for
        // "Path:Path_Ccall_IsThere". Each key needs a colon, as strchr's result is used unchecked.
        rec.name = std::strchr(r.key, ':') + 1;
        // Starts each case with an empty stack; a message left from before would make the
        // emptiness check below fail.
        emi_clear(0);
        EXPECT_FALSE(fn(rec, r.args)) << r.key;
        // A refused call must leave the record without a result.
        EXPECT_EQ(rec.kind, CK_NONE) << r.key;
        EXPECT_EQ(emi_top(0), r.msgno) << r.key;
        EXPECT_NE(emi_gettop(0).find(rec.name), std::string::npos)
            << r.key << ": " << emi_gettop(0);
        // Taking off one message and finding the stack empty proves that the refusal pushed
        // exactly one, so the top must be read before this.
        emi_pop(0);
        EXPECT_TRUE(emi_empty(0)) << r.key << " pushed more than its refusal";
    }
    // A failed EXPECT does not stop the loop, so a case with extra messages could otherwise leave
    // them for later tests in this process.
    emi_clear(0);
}

}  // namespace
