/*
 * Pins down the path functions in four groups: pure text handling, queries and changes of the file
 * system, the stack and store of current directories, and the choice of temporary and unique
 * names. Most tests run a table of cases, and those that touch files work below a TempDir.
 * Failures are told apart by errno, which is set to 0 before such calls so that a value left by an
 * earlier one cannot pass for the new result. The working directory, the environment, the umask
 * and the case mode belong to the whole process, so a test that changes one puts it back.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"
#include "testkit.h"

namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

mode_t mode_of(const std::string& path) {
    struct stat st;
    // lstat reports on a link itself, not on its target.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 040755, a
    // directory, gives 0755.
    return st.st_mode & 07777;
}

// Changes into a directory for the scope and back out after.
class ScopedCwd {
public:
    // The old directory is read in the initialiser, before the body leaves it; "/" takes its place
    // if it cannot be read.
    explicit ScopedCwd(const std::string& dir) : old_(fs_getcwd().value_or("/")) {
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~ScopedCwd() { EXPECT_EQ(chdir(old_.c_str()), 0); }

private:
    std::string old_;
};

// ---- Texts ----

TEST(PathText, Normalize) {
    // Runs of slashes shrink to one and a trailing slash goes, but the root keeps its own:
    // "///x///" gives "/x" while "//" gives "/". Backslashes and "C:" are ordinary characters
    // here.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"/a//b/", "/a/b"},
        {"//", "/"},
        {"///x///", "/x"},
        {"a", "a"},
        {"a/", "a"},
        {"a\\b", "a\\b"},
        {"C:/x//", "C:/x"},
        {"", ""},
        {"./a/../b", "./a/../b"},  // normalising never resolves names
    };
    for (const Case& c : cases) EXPECT_EQ(Path_Normalize(c.in), c.out) << c.in;
}

TEST(PathText, NormalizeExpandsHomes) {
    // The trailing slash of HOME must not survive the expansion: "~" gives "/home/someone", and
    // "~/docs//x/" gets a single slash after the home.
    ScopedEnv home("HOME", "/home/someone/");
    EXPECT_EQ(Path_Normalize("~"), "/home/someone");
    EXPECT_EQ(Path_Normalize("~/docs//x/"), "/home/someone/docs/x");
    // A tilde is expanded at the start of a path; as a later name it is plain text.
    EXPECT_EQ(Path_Normalize("a/~"), "a/~");
    // Looked up instead of written out, since the home of root differs between systems.
    auto root_home = fs_home_of("root");
    ASSERT_TRUE(root_home);
    EXPECT_EQ(Path_Normalize("~root/x"), Path_AddName(*root_home, "x"));
    // An unknown user keeps the text: it must not turn into a path below "/".
    EXPECT_EQ(Path_Normalize("~no-such-user-kiv/docs"), "~no-such-user-kiv/docs");
    EXPECT_EQ(Path_Normalize("~no-such-user-kiv"), "~no-such-user-kiv");
}

TEST(PathText, Classification) {
    // Absolute means a leading slash, root means nothing but slashes, and separated means a slash
    // anywhere. Drive letters and backslashes count for none of them, so "C:\\a" is a relative
    // path of one name.
    struct Case {
        std::string_view path;
        bool absolute, root, separated;
    } cases[] = {
        {"/", true, true, true},        {"//", true, true, true},
        {"/a", true, false, true},      {"a/b", false, false, true},
        {"a", false, false, false},     {"", false, false, false},
        {"C:\\a", false, false, false}, {"\\\\h\\s", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(Path_IsAbsolute(c.path), c.absolute);
        EXPECT_EQ(Path_IsRoot(c.path), c.root);
        EXPECT_EQ(Path_IsSeparated(c.path), c.separated);
        EXPECT_FALSE(Path_IsUNC(c.path));
    }
    // Two leading slashes are only a doubled separator, not the start of a host name.
    EXPECT_FALSE(Path_IsUNC("//host/share"));
}

TEST(PathText, JoinAppendsAndNeverReplaces) {
    // An absolute second part is still placed below the first: "/x" and "/y" give "/x/y", not
    // "/y". An empty part adds nothing, not even a slash, so "/x" and "" stay "/x".
    struct Case {
        std::string_view dir, name, out;
    } cases[] = {
        {"/x", "/y", "/x/y"}, {"/x/", "y", "/x/y"},  {"/x", "//y//", "/x/y"},
        {"/", "a", "/a"},     {"/x", "", "/x"},      {"", "/y", "/y"},
        {"", "y", "y"},       {"a", "b/c", "a/b/c"}, {"/x//", "y", "/x/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.name));
        EXPECT_EQ(Path_AddName(c.dir, c.name), c.out);
    }
    // Path_Join adds no further slash when the first part ends in one, but leaves the doubled one
    // it was given.
    EXPECT_EQ(Path_Join("/x//", "y"), "/x//y");  // only AddName normalises
}

TEST(PathText, JoinWarnsOfAnAbsoluteName) {
    struct Case {
        std::string_view dir, name, out, warning;
    } cases[] = {
        {"/x", "/y", "/x/y", "Warning: Cannot add absolute path /y to /x !!!\n"},
        {"/x", "y", "/x/y", ""},
        {"", "/y", "/y", ""},  // nothing to add it to
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that a warning is compared with its own case alone.
        // The joined result is the same with or without the warning.
        testkit::CaptureFd err(2);
        EXPECT_EQ(Path_Join(c.dir, c.name), c.out);
        EXPECT_EQ(err.finish(), c.warning) << c.dir << " + " << c.name;
    }
}

TEST(PathText, InPlaceHelpers) {
    // The helpers change the string itself, and each step here starts from the result of the one
    // before. Path_FixSeparators shrinks the trailing run to one slash but does not remove it;
    // that is left to Path_StripTrailing.
    std::string p = "///a//b//";
    Path_FixSeparators(p);
    EXPECT_EQ(p, "/a/b/");
    Path_StripTrailing(p);
    EXPECT_EQ(p, "/a/b");
    Path_AddSeparator(p);
    EXPECT_EQ(p, "/a/b/");
    Path_SkipSeparators(p);
    EXPECT_EQ(p, "a/b/");
    std::string root = "/";
    // The root is the exception to stripping: without its slash it would become the empty path.
    Path_StripTrailing(root);
    EXPECT_EQ(root, "/");
    std::string empty;
    // An empty path stays empty, since adding a slash would turn it into the root.
    Path_AddSeparator(empty);
    EXPECT_EQ(empty, "");
}

TEST(PathText, MakeAbsoluteIsLexical) {
    // ".." takes away the name before it in the text, so none of these directories has to exist:
    // in "/a/b/.././c" it removes b, "." vanishes, and "/a/c" remains. At the root there is
    // nothing left to remove, so "/../../x" gives "/x".
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"/a/b/.././c", "/a/c"}, {"/..", "/"}, {"/../../x", "/x"},    {"/a/.", "/a"},
        {"/a/b/..", "/a"},       {"/", "/"},   {"//a//./b/", "/a/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(Path_MakeAbsolute(c.in).value_or("?"), c.out) << c.in;

    TempDir dir;
    // Declared after dir and so destroyed before it: the process has left the directory by the
    // time dir goes.
    ScopedCwd in(dir.path());
    // Read back from the system instead of using dir.path(), because the kernel reports the
    // directory with links resolved and the two texts could differ.
    std::string cwd = fs_getcwd().value();
    EXPECT_EQ(Path_MakeAbsolute("x/../y").value_or("?"), cwd + "/y");
    // An empty path and "." both stand for the current directory, without a trailing slash.
    EXPECT_EQ(Path_MakeAbsolute("").value_or("?"), cwd);
    EXPECT_EQ(Path_MakeAbsolute(".").value_or("?"), cwd);
}

TEST(PathText, Components) {
    // The first name keeps its leading slash, while the rest after it has none: "/a/b/c" splits
    // into "/a" and "b/c". The parent of "/a" is "/", but the parent of the relative "a" is empty.
    // Doubled and trailing slashes do not produce empty names.
    struct Case {
        std::string_view path, last, parent, first, after_first;
    } cases[] = {
        {"/a/b/c", "c", "/a/b", "/a", "b/c"},
        {"/a", "a", "/", "/a", ""},
        {"/", "", "/", "/", ""},
        {"a", "a", "", "a", ""},
        {"a/b/", "b", "a", "a", "b"},
        {"//a//b", "b", "/a", "/a", "b"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(Path_GetNameLast(c.path), c.last);
        EXPECT_EQ(Path_RemoveNameLast(c.path), c.parent);
        EXPECT_EQ(Path_GetNameFirst(c.path), c.first);
        errno = 0;
        EXPECT_EQ(Path_RemoveNameFirst(c.path), c.after_first);
        // ENOENT goes with every empty remainder, also for a path such as "/a" that is valid but
        // has just one name.
        if (c.after_first.empty()) {
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST(PathText, SubpathsAndIdentity) {
    // Whether b lies in a is decided by whole names, so "/ab" is not in "/a" although the text
    // begins alike. A path lies in itself, and the empty path contains the relative "x/y". The
    // rest is empty both for equal paths and for a mismatch, so only Path_IsSubpath tells these
    // two apart.
    struct Case {
        std::string_view a, b;
        bool sub;
        std::string_view rest;
    } cases[] = {
        {"/a", "/ab", false, ""},     {"/a", "/a/b", true, "b"}, {"/a", "/A/b", false, ""},
        {"/a/", "/a//b/", true, "b"}, {"/a", "/a", true, ""},    {"", "x/y", true, "x/y"},
        {"/", "/x", true, "x"},       {"/a/b", "/a", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " in " + std::string(c.b));
        EXPECT_EQ(Path_IsSubpath(c.a, c.b), c.sub);
        EXPECT_EQ(Path_GetSubpath(c.a, c.b), c.rest);
    }
    EXPECT_TRUE(Path_IsIdentical("/a//b/", "/a/b"));
    EXPECT_FALSE(Path_IsIdentical("/a/b", "/A/B"));
    // The separators are tidied, but the case of the letters stays.
    EXPECT_EQ(Path_MakeLcd("/A//B/"), "/A/B");

    TempDir dir;
    ScopedCwd in(dir.path());
    std::string cwd = fs_getcwd().value();
    // Equivalence resolves dots and the current directory as text, since "sub" is never created
    // here. Identity merely evens out the slashes, so the same pair fails it below.
    EXPECT_TRUE(Path_IsEquivalent("sub/../x", cwd + "/x"));
    EXPECT_FALSE(Path_IsIdentical("sub/../x", cwd + "/x"));
}

TEST(PathText, FileLimits) {
    // A limit is two numbers around one dot, or "NONE" in any case; null means no limit as well.
    // Spaces, a comma, a missing number or a second dot make it invalid, and so does the empty
    // string.
    for (const char* ok : {static_cast<const char*>(nullptr), "NONE", "none", "8.3", "12.0"})
        EXPECT_TRUE(Path_IsValidFileLimit(ok)) << (ok ? ok : "null");
    for (const char* bad : {"", "8", ".3", "8.", "8.3.1", "a.b", "8,3", " 8.3"})
        EXPECT_FALSE(Path_IsValidFileLimit(bad)) << bad;

    // "8.3" allows eight characters before the dot, three after it, and one dot at most:
    // "abcdefghi" has nine, "txtx" has four, and "a.b.c" has two dots. ".profile" fails too, with
    // seven characters after its dot, while the root has no name to measure.
    struct Case {
        std::string_view path;
        bool fits;
    } cases[] = {
        {"/abcdefgh.txt", true}, {"/abcdefghi.txt", false}, {"/a.b.c", false},
        {"/.profile", false},    {"/dir/abcdefgh", true},   {"/dir/abcdefghi", false},
        {"/x/y.txtx", false},    {"rel/a.b", true},         {"/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Path_FitsFileLimit(c.path, "8.3"), c.fits) << c.path;
    EXPECT_TRUE(Path_FitsFileLimit("/a.b.c.d", "NoNe"));
    EXPECT_TRUE(Path_FitsFileLimit("/a.b.c.d", nullptr));
    // A malformed limit gives false just as a misfit does; EINVAL shows that the limit, not the
    // path, was refused.
    errno = 0;
    EXPECT_FALSE(Path_FitsFileLimit("/a", "8"));
    EXPECT_EQ(errno, EINVAL);
}

TEST(PathText, ExpandThenNormalize) {
    // The slashes of the value show the order of the steps: expansion yields "/data///x/", and
    // only normalising after it gives "/data/x". An unclosed brace yields no value instead of a
    // half expanded path.
    ScopedEnv a("KIV_PATH_TEST_A", "/data//");
    EXPECT_EQ(Path_Expand("$KIV_PATH_TEST_A/x/").value_or("?"), "/data/x");
    EXPECT_EQ(Path_Expand("%KIV_PATH_TEST_A%y").value_or("?"), "/data/y");
    EXPECT_FALSE(Path_Expand("${KIV_PATH_TEST_A"));
}

TEST(PathText, CaseModeFoldsOnlyWhenAsked) {
    // The mode is shared by the whole process. The test insists on starting from Keep and sets
    // Keep again at its end, because later tests would otherwise run with folded case.
    ASSERT_EQ(Path_GetCaseMode(), CaseFold::Keep);
    EXPECT_TRUE(Path_SetCaseMode(CaseFold::Upper));
    EXPECT_EQ(Path_CaseCopy("abc"), "ABC");
    // Paths on their way to the file system keep their case.
    EXPECT_EQ(Path_Normalize("/Mixed/case"), "/Mixed/case");
    EXPECT_EQ(Path_MakeAbsolute("/Mixed/./x").value_or("?"), "/Mixed/x");
    // A value outside the known modes is refused, and the mode set before stays in force.
    EXPECT_FALSE(Path_SetCaseMode(static_cast<CaseFold>(4)));
    EXPECT_EQ(Path_GetCaseMode(), CaseFold::Upper);
    EXPECT_TRUE(Path_SetCaseMode(CaseFold::Keep));
}

// ---- The file system ----

TEST(PathFs, TypesAndExistence) {
    TempDir dir;
    std::string file = dir.sub("f"), sub = dir.sub("d"), link = dir.sub("l"),
                dangling = dir.sub("dangling");
    write_file(file, "x");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.sub("missing").c_str(), dangling.c_str()), 0);

    // type follows links and typel does not, so a dangling link is Missing by the first and Link
    // by the second. Missing does not prove that nothing exists: "/dev/null" is there but is no
    // file, directory or link. Code that needs existence has to ask Path_IsThere, which also
    // counts a dangling link.
    struct Case {
        std::string path;
        PathType type, typel;
        bool there;
    } cases[] = {
        {file, PathType::File, PathType::File, true},
        {sub + "/", PathType::Dir, PathType::Dir, true},
        {link, PathType::File, PathType::Link, true},
        {dangling, PathType::Missing, PathType::Link, true},
        {dir.sub("missing"), PathType::Missing, PathType::Missing, false},
        {"", PathType::Missing, PathType::Missing, false},
        {"/dev/null", PathType::Missing, PathType::Missing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Path_GetType(c.path), c.type);
        EXPECT_EQ(Path_GetTypeL(c.path), c.typel);
        EXPECT_EQ(Path_IsThere(c.path), c.there);
        EXPECT_EQ(Path_IsFile(c.path), c.type == PathType::File);
        EXPECT_EQ(Path_IsDir(c.path), c.type == PathType::Dir);
        EXPECT_EQ(Path_IsLink(c.path), c.typel == PathType::Link);
    }
    // Blanks and tabs before the path are skipped.
    EXPECT_TRUE(Path_IsThere("  \t" + file));
    errno = 0;
    EXPECT_EQ(Path_GetType(dir.sub("missing")), PathType::Missing);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Path_Stat(file)->size, 1);
}

TEST(PathFs, AccessTimesAndOwner) {
    TempDir dir;
    std::string file = dir.sub("f");
    write_file(file, "x");
    // Set outright, so that the umask of whoever runs the test does not decide the checks below.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(Path_IsReadable(file));
    EXPECT_TRUE(Path_IsWritable(file));
    // Holds for the superuser as well, since execution needs at least one execute bit.
    EXPECT_FALSE(Path_IsExecutable(file));
    EXPECT_FALSE(Path_IsReadable(dir.sub("missing")));

    // The access time comes first, the modification time second. The single setters must write one
    // and keep the other: after Path_SetTimeModify the access time is still 1000000000.
    EXPECT_TRUE(Path_SetTime(file, 1000000000, 1100000000));
    EXPECT_EQ(Path_GetTimeAccess(file), 1000000000);
    EXPECT_EQ(Path_GetTimeModify(file), 1100000000);
    EXPECT_TRUE(Path_SetTimeModify(file, 1200000000));
    EXPECT_EQ(Path_GetTimeAccess(file), 1000000000);
    EXPECT_TRUE(Path_SetTimeAccess(file, 1300000000));
    EXPECT_EQ(Path_GetTimeModify(file), 1200000000);
    EXPECT_GT(Path_GetTimeCreate(file), 0);
    // The failure value is -1 because 0 is a valid time, the start of the epoch.
    EXPECT_EQ(Path_GetTimeModify(dir.sub("missing")), -1);
    EXPECT_FALSE(Path_SetTimeAccess(dir.sub("missing"), 1));

    EXPECT_EQ(Path_GetOwner(file), fs_user_name(getuid()).value());
    EXPECT_EQ(Path_GetOwner(dir.sub("missing")), "");

    // From 0444 the result must be 0644: write permission is added for the owner alone, not for
    // the group or others.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_TRUE(Path_MakeWritable(file));
    EXPECT_EQ(mode_of(file), 0644u);
}

TEST(PathFs, HiddenIsALeadingDot) {
    TempDir dir;
    write_file(dir.sub(".secret"), "");
    write_file(dir.sub("plain"), "");
    // Hidden asks for an existing entry whose last name begins with a dot. A missing one is not
    // hidden whatever its name, and "." is a reference to the directory, not a hidden name.
    EXPECT_TRUE(Path_IsHidden(dir.sub(".secret")));
    EXPECT_FALSE(Path_IsHidden(dir.sub("plain")));
    EXPECT_FALSE(Path_IsHidden(dir.sub(".missing")));
    EXPECT_FALSE(Path_IsHidden(dir.path() + "/."));

    // Asking for the state a name already has succeeds. A real change would need another name, so
    // it is refused with ENOTSUP, and a missing entry gives ENOENT instead.
    EXPECT_TRUE(Path_MakeHidden(dir.sub(".secret")));
    EXPECT_TRUE(Path_MakeUnhidden(dir.sub("plain")));
    errno = 0;
    EXPECT_FALSE(Path_MakeHidden(dir.sub("plain")));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_FALSE(Path_MakeUnhidden(dir.sub(".secret")));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_FALSE(Path_MakeHidden(dir.sub(".missing")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(Path_IsThere(dir.sub("plain")));  // nothing was renamed
}

TEST(PathFs, CreateMakesEveryLevelAndHonoursTheUmask) {
    TempDir dir;
    // A known umask makes the result predictable: 0777 without 022 is 0755, expected on every new
    // level and not just the last. The old umask returns before the ASSERT, which could leave the
    // test early.
    mode_t old = umask(022);
    bool made = Path_Create(dir.sub("a/b//c/"), 0777);
    umask(old);
    ASSERT_TRUE(made);
    for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir.sub(level)), 0755u);

    EXPECT_TRUE(Path_Create(dir.sub("a/b"), 0700));  // existing levels are fine
    EXPECT_TRUE(Path_Create("/", 0700));

    write_file(dir.sub("file"), "");
    // A regular file stands where a directory is needed. The error is EEXIST, and the file is
    // neither replaced nor entered.
    errno = 0;
    EXPECT_FALSE(Path_Create(dir.sub("file/x"), 0700));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(Path_IsThere(dir.sub("file/x")));
}

TEST(PathFs, CreateRelativeToCurrentDirectory) {
    TempDir dir;
    ScopedCwd in(dir.path());
    // Made by a relative name but checked by an absolute one, so a directory created in the wrong
    // place would be noticed.
    EXPECT_TRUE(Path_Create("x/y", 0700));
    EXPECT_TRUE(Path_IsDir(dir.sub("x/y")));
}

TEST(PathFs, DeleteRemovesLinksNeverTheirTargets) {
    TempDir dir;
    std::string keep = dir.sub("keep");
    ASSERT_TRUE(Path_Create(keep + "/inner", 0700));
    write_file(keep + "/inner/data", "precious");
    write_file(dir.sub("keepfile"), "precious");

    // A link to a directory, given directly.
    ASSERT_EQ(symlink(keep.c_str(), dir.sub("dirlink").c_str()), 0);
    EXPECT_TRUE(Path_Destroy(dir.sub("dirlink")));
    EXPECT_FALSE(Path_IsThere(dir.sub("dirlink")));

    // Links inside a tree being removed, to a directory and to a file.
    std::string tree = dir.sub("tree");
    ASSERT_TRUE(Path_Create(tree + "/sub", 0700));
    ASSERT_EQ(symlink(keep.c_str(), (tree + "/sub/to_dir").c_str()), 0);
    ASSERT_EQ(symlink(dir.sub("keepfile").c_str(), (tree + "/to_file").c_str()), 0);
    // chmod follows links, so a forced delete that opened every entry without looking for links
    // would alter this mode; the last check of the test would show it.
    ASSERT_EQ(chmod(dir.sub("keepfile").c_str(), 0400), 0);
    EXPECT_TRUE(Path_Delete(tree, true));
    EXPECT_FALSE(Path_IsThere(tree));

    EXPECT_EQ(testkit::read_file(keep + "/inner/data"), "precious");
    EXPECT_EQ(mode_of(keep), 0700u);
    EXPECT_EQ(mode_of(dir.sub("keepfile")), 0400u);  // force never touched the target
}

// "." and ".." after a link name what the path says, not where the kernel
// would resolve them: the link's target and its parent are never emptied.
TEST(PathFs, DeleteThroughDotsAfterALinkRemovesOnlyWhatIsNamed) {
    TempDir dir;
    std::string keep = dir.sub("elsewhere/target");
    ASSERT_TRUE(Path_Create(keep + "/inner", 0700));
    write_file(keep + "/inner/data", "precious");
    write_file(dir.sub("elsewhere/sibling"), "precious");
    // The dots are worked out on the text before anything is removed. "a/link/.." loses "link" and
    // names "a", which then goes with the link inside it, whereas the kernel would have taken ".."
    // to "elsewhere", the parent of the target.
    struct Case {
        const char* path;     // relative to dir
        const char* removed;  // what must be gone afterwards
    } cases[] = {
        {"a/link/.", "a/link"},
        {"a/link/..", "a"},
        {"a/./link/./", "a/link"},
        {"a//link/../link/.", "a/link"},
    };
    for (const auto& c : cases) {
        // The cases leave different remains: the first removes only the link, the second all of
        // "a". Each round therefore puts back whatever is missing.
        ASSERT_TRUE(Path_Create(dir.sub("a"), 0700));
        if (!Path_IsLink(dir.sub("a/link"))) {
            ASSERT_EQ(symlink(keep.c_str(), dir.sub("a/link").c_str()), 0);
        }
        EXPECT_TRUE(Path_Destroy(dir.sub(c.path))) << c.path;
        EXPECT_FALSE(Path_IsThere(dir.sub(c.removed)) || Path_IsLink(dir.sub(c.removed))) << c.path;
        EXPECT_EQ(testkit::read_file(keep + "/inner/data"), "precious") << c.path;
        EXPECT_EQ(testkit::read_file(dir.sub("elsewhere/sibling")), "precious") << c.path;
    }
    // From inside the link's target, ".." is the link's directory.
    ASSERT_TRUE(Path_Create(dir.sub("b"), 0700));
    ASSERT_EQ(symlink(keep.c_str(), dir.sub("b/link").c_str()), 0);
    // As text the two ".." drop "inner" and "link" and leave "b". Resolved by the kernel, the same
    // path would be "elsewhere", with the target and its sibling in it.
    EXPECT_TRUE(Path_Delete(dir.sub("b/link/inner/../.."), false));
    EXPECT_FALSE(Path_IsThere(dir.sub("b")));
    EXPECT_EQ(testkit::read_file(keep + "/inner/data"), "precious");
}

TEST(PathFs, DeleteRefusesRootAndEmptyPaths) {
    // All of these come down to "/" once the dots are worked out, for instance "/tmp/.." by
    // dropping "tmp". The refusal must therefore look at the reduced path; a comparison with the
    // text as given would let most of them through.
    for (const char* root : {"/", "//", "/tmp/..", "/../..", "/tmp/./..", "/.//."}) {
        errno = 0;
        EXPECT_FALSE(Path_Destroy(root)) << root;
        EXPECT_EQ(errno, EINVAL) << root;
    }
    errno = 0;
    // Path_MakeAbsolute reads an empty path as the current directory, but a delete must not: it
    // fails even with force.
    EXPECT_FALSE(Path_Delete("", true));
    EXPECT_EQ(errno, ENOENT);
    TempDir dir;
    errno = 0;
    EXPECT_FALSE(Path_Delete(dir.sub("missing"), false));
    EXPECT_EQ(errno, ENOENT);
}

TEST(PathFs, DeleteLeavesTheCurrentDirectoryFirst) {
    TempDir dir;
    std::string tree = dir.sub("tree");
    ASSERT_TRUE(Path_Create(tree + "/deep/er", 0700));
    write_file(tree + "/deep/f", "x");
    // The process now stands two levels inside the tree, so "../.." names the tree itself. The
    // directory to return to at the end lies outside it and survives the removal.
    ScopedCwd in(tree + "/deep/er");
    EXPECT_TRUE(Path_Destroy("../.."));
    EXPECT_FALSE(Path_IsThere(tree));
    // The process ends up in the parent of the removed tree, not in a directory that no longer
    // exists.
    EXPECT_EQ(fs_getcwd().value_or("?"), dir.path());
}

TEST(PathFs, DeleteWithForceOpensLockedDirectories) {
    TempDir dir;
    std::string tree = dir.sub("tree");
    ASSERT_TRUE(Path_Create(tree + "/locked", 0700));
    write_file(tree + "/locked/f", "x");
    // Removing an entry needs write permission on its directory, which 0500 denies. Without force
    // the delete stops with EACCES and the file stays; with force it must get through.
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0500), 0);
    if (geteuid() != 0) {  // the superuser passes every permission check
        errno = 0;
        EXPECT_FALSE(Path_Delete(tree, false));
        EXPECT_EQ(errno, EACCES);
        EXPECT_TRUE(Path_IsThere(tree + "/locked/f"));
    }
    EXPECT_TRUE(Path_Delete(tree, true));
    EXPECT_FALSE(Path_IsThere(tree));
}

TEST(PathFs, AlternateAndHome) {
    TempDir dir;
    write_file(dir.sub("f"), "");
    // For an existing file the answer is the same path with its slashes tidied; a missing one
    // gives no value.
    EXPECT_EQ(Path_GetAlternate(dir.sub("f") + "//").value_or("?"), dir.sub("f"));
    errno = 0;
    EXPECT_FALSE(Path_GetAlternate(dir.sub("missing")));
    EXPECT_EQ(errno, ENOENT);

    ScopedEnv home("HOME", "/somewhere/home/");
    // An empty user name means the current user, whose home comes from HOME and loses its trailing
    // slash.
    EXPECT_EQ(Path_GetHome("").value_or("?"), "/somewhere/home");
    errno = 0;
    EXPECT_FALSE(Path_GetHome("no-such-user-kiv"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Path_GetHome("root"), fs_home_of("root"));
}

// ---- Current directories ----

TEST(PathDirs, StackRestoresInOrder) {
    TempDir a, b;
    std::string start = Path_GetCurrent();
    ASSERT_FALSE(start.empty());
    EXPECT_TRUE(Path_InitStack());
    // The stack grows to start, a, b. Path_Pop discards b while the process stays there, then the
    // two Path_PopCurrent calls lead back to a and to start. The process has thus left both
    // temporary directories before they are destroyed, without a ScopedCwd.
    ASSERT_TRUE(Path_PushCurrent());
    ASSERT_EQ(chdir(a.path().c_str()), 0);
    ASSERT_TRUE(Path_PushCurrent());
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    ASSERT_TRUE(Path_PushCurrent());
    EXPECT_TRUE(Path_Pop());  // drops b without going there
    EXPECT_EQ(Path_GetCurrent(), b.path());
    EXPECT_TRUE(Path_PopCurrent());
    EXPECT_EQ(Path_GetCurrent(), a.path());
    EXPECT_TRUE(Path_PopCurrent());
    EXPECT_EQ(Path_GetCurrent(), start);
    errno = 0;
    EXPECT_FALSE(Path_PopCurrent());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Path_Pop());
}

TEST(PathDirs, StoreHandsOutSmallHandles) {
    TempDir a, b;
    ScopedCwd in(a.path());
    EXPECT_TRUE(Path_InitStorage());
    int first = Path_SaveCurrent();
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    int second = Path_SaveCurrent();
    // Handles begin at 1 or above, which leaves 0 and negative numbers free to be refused below.
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);

    EXPECT_TRUE(Path_RestoreCurrent(first));
    EXPECT_EQ(Path_GetCurrent(), a.path());
    EXPECT_TRUE(Path_RestoreCurrent(first));  // the entry stays
    EXPECT_TRUE(Path_RestoreCurrent(second));
    EXPECT_EQ(Path_GetCurrent(), b.path());

    EXPECT_TRUE(Path_Free(first));
    errno = 0;
    // A freed handle is dead until it is handed out again: restoring it fails with EINVAL, and
    // freeing it twice is reported as false.
    EXPECT_FALSE(Path_RestoreCurrent(first));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(Path_Free(first));
    EXPECT_FALSE(Path_Free(0));
    EXPECT_FALSE(Path_RestoreCurrent(-1));
    EXPECT_EQ(Path_SaveCurrent(), first);  // the freed handle comes back
    EXPECT_TRUE(Path_Free(first));
    EXPECT_TRUE(Path_Free(second));
}

TEST(PathDirs, SetCurrentSetReportsTheLastLine) {
    TempDir a, b;
    ScopedCwd in(a.path());
    // The lines are tried in turn and a bad one does not stop the rest, but only the last decides
    // the result. The second call therefore does change to a and still returns false. Lines may
    // end in "\r\n" too.
    EXPECT_TRUE(Path_SetCurrentSet("/no/such/dir\n" + b.path()));
    EXPECT_EQ(Path_GetCurrent(), b.path());
    EXPECT_FALSE(Path_SetCurrentSet(a.path() + "\r\n/no/such/dir"));
    EXPECT_EQ(Path_GetCurrent(), a.path());
    EXPECT_EQ(Path_GetCurrentSet(), a.path());
}

// ---- Temporary and unique names ----

TEST(PathTemp, TemporaryDirectoryOrder) {
    TempDir one, two;
    {
        // TEMP wins over TMP when both name a directory, and its trailing slash is removed.
        ScopedEnv temp("TEMP", (one.path() + "/").c_str());
        ScopedEnv tmp("TMP", two.path().c_str());
        EXPECT_EQ(Path_GetTemp().value_or("?"), one.path());
    }
    {
        // A TEMP that names no existing directory is passed over, and TMP is tried next.
        ScopedEnv temp("TEMP", one.sub("missing").c_str());
        ScopedEnv tmp("TMP", two.path().c_str());
        EXPECT_EQ(Path_GetTemp().value_or("?"), two.path());
    }
    // With none of the three set, the fallback is a directory of the user's own, named by the user
    // number: user 1000 gets "/tmp/kiv-1000". It must exist on return, belong to the user and be
    // closed to everyone else.
    ScopedEnv temp("TEMP", nullptr), tmp("TMP", nullptr), tmpdir("TMPDIR", nullptr);
    std::string priv = Path_GetTemp().value_or("?");
    EXPECT_EQ(priv, "/tmp/kiv-" + std::to_string(getuid()));
    // lstat, so that a link to a directory would not pass as the directory.
    auto st = fs_lstat(priv.c_str());
    ASSERT_TRUE(st);
    EXPECT_EQ(fs_kind(*st), FsKind::Dir);
    EXPECT_EQ(st->mode & 0777, 0700u);
    EXPECT_EQ(st->uid, getuid());
}

TEST(PathTemp, UniqueNamesUseCounterAndProcessLetters) {
    TempDir dir;
    auto name = Path_MakeUnique(dir.sub("f******.tmp"));
    ASSERT_TRUE(name);
    std::string base = Path_GetNameLast(*name);
    // One letter, six for the stars and four for ".tmp" make 11. The first two stars become
    // counter letters, the other four letters of the process number.
    ASSERT_EQ(base.size(), 11u);
    EXPECT_EQ(base.substr(0, 1), "f");
    EXPECT_EQ(base.substr(7), ".tmp");
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(base[i] >= 'A' && base[i] <= 'Z') << base;
    unsigned pid = static_cast<unsigned>(getpid());
    std::string pid_letters;
    // Takes the low 16 bits of the process number four at a time, highest first, and maps 0 to 15
    // onto A to P: 4660, which is 0x1234, becomes "BCDE".
    for (int shift = 12; shift >= 0; shift -= 4)
        pid_letters += static_cast<char>('A' + ((pid >> shift) & 0xF));
    EXPECT_EQ(base.substr(3, 4), pid_letters);
    EXPECT_FALSE(Path_IsThere(*name));  // chosen, not created

    auto next = Path_MakeUnique(dir.sub("f******.tmp"));
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *name);  // the counter moves on
}

TEST(PathTemp, UniqueNamesSkipTakenOnesUntilAllAreUsed) {
    TempDir dir;
    std::string tmpl = dir.sub("x*");
    // A single star is a counter letter with 26 values. Creating each file uses its name up, so
    // after 26 rounds no name is left and the next call must give up with EEXIST instead of
    // searching on.
    for (int i = 0; i < 26; ++i) {
        auto name = Path_MakeUnique(tmpl);
        ASSERT_TRUE(name) << i;
        EXPECT_FALSE(Path_IsThere(*name));
        write_file(*name, "");
    }
    errno = 0;
    EXPECT_FALSE(Path_MakeUnique(tmpl));
    EXPECT_EQ(errno, EEXIST);

    // A dangling link takes its name too.
    ASSERT_EQ(symlink("/no/such", dir.sub("plain").c_str()), 0);
    errno = 0;
    EXPECT_FALSE(Path_MakeUnique(dir.sub("plain")));
    EXPECT_EQ(errno, EEXIST);
    // Without stars there is nothing to vary: a free name comes back unchanged, a taken one is
    // refused.
    EXPECT_EQ(Path_MakeUnique(dir.sub("free")).value_or("?"), dir.sub("free"));
}

TEST(PathTemp, UniqueNamesCreateTheirDirectory) {
    TempDir dir;
    // The missing parent directories are really created, unlike the file, whose name is only
    // chosen.
    auto name = Path_MakeUnique(dir.sub("new/sub/**.txt"));
    ASSERT_TRUE(name);
    EXPECT_TRUE(Path_IsDir(dir.sub("new/sub")));
    EXPECT_EQ(Path_RemoveNameLast(*name), dir.sub("new/sub"));

    write_file(dir.sub("file"), "");
    // The result here is an empty string, not a missing value, for which value_or would have given
    // "?". A caller has to check for both.
    EXPECT_EQ(Path_MakeUnique(dir.sub("file/sub/**")).value_or("?"), "");
}

TEST(PathTemp, TemporaryUniqueNames) {
    TempDir dir;
    ScopedEnv temp("TEMP", dir.path().c_str());
    // The names are made while this table is filled, so TEMP must be set before it. The first two
    // characters are the prefix, with "_" filling up a single letter, and the last four are
    // ".TMP"; that leaves six characters between them in the short form and eight in the long one.
    struct Case {
        std::optional<std::string> name;
        std::string_view head;
        std::size_t length;
    } cases[] = {
        {Path_GetTempUnique(), "T_", 12},
        {Path_GetTempUniquePrefix("X"), "X_", 12},
        {Path_GetTempUniquePrefix("QZ"), "QZ", 12},
        {Path_GetTempUniqueLong(), "T_", 14},
        {Path_GetTempUniqueLongPrefix("AB"), "AB", 14},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.name);
        std::string base = Path_GetNameLast(*c.name);
        EXPECT_EQ(Path_RemoveNameLast(*c.name), dir.path());
        EXPECT_EQ(base.substr(0, 2), c.head) << base;
        EXPECT_EQ(base.size(), c.length) << base;
        EXPECT_EQ(base.substr(base.size() - 4), ".TMP") << base;
    }
}

TEST(PathTemp, NullDeviceAndSeparator) {
    EXPECT_EQ(Path_GetNull(), "/dev/null");
    EXPECT_EQ(Path_GetSeparator(), "/");
}

}  // namespace
