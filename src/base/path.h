// File-system paths: building, splitting, comparing, testing and changing
// them, a stack and a store of saved current directories, and unique
// temporary names.
//
// Paths are POSIX texts: "/" is the only separator and the root; "\" and ":"
// are ordinary characters; names are case-sensitive. The normal form has no
// runs of separators, no trailing separator except for "/", and "~" or
// "~user" at its start replaced by that home directory. Failures leave the
// reason in errno (ENOENT, E2BIG, EEXIST, EINVAL, or the system's own) and
// push nothing on the error stack.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/strutil.h"

enum class PathType : int { Missing = 0, File = 1, Dir = 2, Link = 3 };

// ---- Tests ----

// Always false: local paths have no network-share form.
bool Path_IsUNC(std::string_view path);
// True when the text begins with "/".
bool Path_IsAbsolute(std::string_view path);
// True for "/" (and runs of "/").
bool Path_IsRoot(std::string_view path);
// True when the path exists (leading blanks skipped); a dangling link exists.
bool Path_IsThere(std::string_view path);
bool Path_IsFile(std::string_view path);  // a regular file, links followed
bool Path_IsDir(std::string_view path);   // a directory, links followed
bool Path_IsLink(std::string_view path);  // a symbolic link itself
// True when the path exists and its last name begins with a dot.
bool Path_IsHidden(std::string_view path);
// The access check of the real user for reading / writing / executing.
bool Path_IsReadable(std::string_view path);
bool Path_IsWritable(std::string_view path);
bool Path_IsExecutable(std::string_view path);
// True when the normal form contains a separator.
bool Path_IsSeparated(std::string_view path);
// True when a equals b or is a whole-name prefix of it, in normal form; an
// empty a is a subpath of everything.
bool Path_IsSubpath(std::string_view a, std::string_view b);
// True when the normal forms are equal.
bool Path_IsIdentical(std::string_view a, std::string_view b);
// True when the absolute forms are equal.
bool Path_IsEquivalent(std::string_view a, std::string_view b);
// True for a name-length limit that is null, "NONE" in any case, or N.M.
bool Path_IsValidFileLimit(const char* limit);
// True when every name of the path fits the limit N.M: at most N characters
// without a dot, or one dot (not leading) with at most N before and M after.
// A null or "NONE" limit fits everything; a malformed one fails with EINVAL.
bool Path_FitsFileLimit(std::string_view path, const char* limit);

// ---- Transformations ----

std::string Path_Normalize(std::string_view path);
void Path_NormalizeInPlace(std::string& path);
// Collapses runs of separators.
void Path_FixSeparators(std::string& path);
// Removes leading separators.
void Path_SkipSeparators(std::string& path);
// Removes trailing separators unless the path is the root.
void Path_StripTrailing(std::string& path);
// Appends "/" to a non-empty text that does not end with one.
void Path_AddSeparator(std::string& path);
// Appends name below dir with one separator between them; a name that begins
// with "/" is still placed below dir, never in its place. An empty dir gives
// name as it stands. An absolute name is reported on standard error
// ("Warning: Cannot add absolute path NAME to DIR !!!").
std::string Path_Join(std::string_view dir, std::string_view name);
// Path_Join followed by normalisation.
std::string Path_AddName(std::string_view dir, std::string_view name);
// The absolute normal form, "." and ".." resolved lexically (".." at the root
// stays there); relative paths start at the current directory. nullopt when
// the current directory cannot be read.
std::optional<std::string> Path_MakeAbsolute(std::string_view path);
// The form paths are compared in: the normal form (names keep their case).
std::string Path_MakeLcd(std::string_view path);
// The case mode applies to object names the caller folds on purpose, never
// to a path on its way to the file system.
std::string Path_CaseCopy(std::string_view text);
void Path_ApplyCaseMode(std::string& text);
// The last name of the normal form; the whole text without a separator; ""
// for the root.
std::string Path_GetNameLast(std::string_view path);
// The normal form without its last name: the root stays itself; "" for a
// path without separator.
std::string Path_RemoveNameLast(std::string_view path);
// The normal form cut after its first name ("/a/b" gives "/a", "a/b" gives "a").
std::string Path_GetNameFirst(std::string_view path);
// What follows the first name; "" with ENOENT when nothing does.
std::string Path_RemoveNameFirst(std::string_view path);
// What of b lies below a, without leading separators; "" when b is not below a.
std::string Path_GetSubpath(std::string_view a, std::string_view b);
// Environment references expanded, then normalised; nullopt when the
// expansion fails (errno from it).
std::optional<std::string> Path_Expand(std::string_view path);
constexpr std::string_view Path_GetSeparator() {
    return "/";
}

// ---- Queries and actions ----

// The status of the normal form (a link's own when its target is missing);
// nullopt with errno for an empty or missing path.
std::optional<f64_stat_t> Path_Stat(std::string_view path);
// File or Dir by the status, links followed; anything else is Missing (ENOENT).
PathType Path_GetType(std::string_view path);
// The same without following a link: Link for a symbolic link.
PathType Path_GetTypeL(std::string_view path);
// Access / modification / status-change time in seconds; -1 when missing.
std::int64_t Path_GetTimeAccess(std::string_view path);
std::int64_t Path_GetTimeModify(std::string_view path);
std::int64_t Path_GetTimeCreate(std::string_view path);
// The owner's user name; "" when missing or unknown.
std::string Path_GetOwner(std::string_view path);
// Sets both times / one of them, keeping the other.
bool Path_SetTime(std::string_view path, std::int64_t atime, std::int64_t mtime);
bool Path_SetTimeAccess(std::string_view path, std::int64_t atime);
bool Path_SetTimeModify(std::string_view path, std::int64_t mtime);
// Hidden is a property of the name here: these succeed only when the path
// exists and already is (MakeHidden) / is not (MakeUnhidden) hidden; they
// never rename. Otherwise false with ENOENT or ENOTSUP.
bool Path_MakeHidden(std::string_view path);
bool Path_MakeUnhidden(std::string_view path);
// Adds the owner's write bit to the file's mode (a link's target's).
bool Path_MakeWritable(std::string_view path);
// Creates every missing directory of the path with mode, filtered by the
// umask; false with the errno of the failing step.
bool Path_Create(std::string_view path, mode_t mode);
// Deletes a file, a symbolic link (never its target) or a whole directory
// tree; with force, directories are opened up to their owner first. A
// current directory inside the tree moves to the tree's parent. The root is
// refused with EINVAL, an empty path with ENOENT.
bool Path_Delete(std::string_view path, bool force);
bool Path_Destroy(std::string_view path);
// The current directory as the system reports it; "" when it cannot be read.
std::string Path_GetCurrent();

// A saved directory set: the lines of directories to change to in turn, the
// process's own last. Here it is the current directory alone.
std::string Path_GetCurrentSet();
// Changes to each line in turn; false when the last one fails.
bool Path_SetCurrentSet(std::string_view set);

// The path stack. Push saves the current set; PopCurrent restores and drops
// the top, Pop only drops it; false (ENOENT) on an empty stack.
bool Path_InitStack();
bool Path_PushCurrent();
bool Path_PopCurrent();
bool Path_Pop();

// The path store: SaveCurrent keeps the current set under a small handle
// (-1 on failure); RestoreCurrent changes back to it, the entry stays; Free
// drops it. Unknown handles fail with EINVAL.
bool Path_InitStorage();
int Path_SaveCurrent();
bool Path_RestoreCurrent(int handle);
bool Path_Free(int handle);

// The other name of an existing path: here every path has only its own, so
// this is the normal form; nullopt with ENOENT when missing.
std::optional<std::string> Path_GetAlternate(std::string_view path);
// The home directory of a user; an empty name means the current user (HOME,
// else the user database). nullopt with ENOENT when unknown.
std::optional<std::string> Path_GetHome(std::string_view user);
// The temporary directory (TEMP, TMP, TMPDIR, else a private directory of
// the user), else the current directory; nullopt when neither can be had.
std::optional<std::string> Path_GetTemp();
// A path that does not exist yet, made from a template whose "*" are
// replaced by letters (more than five: the last four from the process id).
// The name is chosen, not created; a missing directory is created.
// nullopt with EEXIST when every name is taken; "" when the directory
// cannot be created.
std::optional<std::string> Path_MakeUnique(std::string_view tmpl);
// A unique name in the temporary directory: two prefix characters (default
// "T_"; a single one replaces only the "T") and "******.TMP" / "********.TMP".
std::optional<std::string> Path_GetTempUniquePrefix(std::string_view prefix);
std::optional<std::string> Path_GetTempUniqueLongPrefix(std::string_view prefix);
std::optional<std::string> Path_GetTempUnique();
std::optional<std::string> Path_GetTempUniqueLong();
constexpr std::string_view Path_GetNull() {
    return "/dev/null";
}

// The process-wide case mode; false for other values, nothing changes then.
bool Path_SetCaseMode(CaseFold mode);
CaseFold Path_GetCaseMode();
