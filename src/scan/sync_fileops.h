// File helpers of the synchronisation: paths, copying, comparing, making and
// removing. Symbolic links are never followed, chmod'ed or descended into.
// Messages go to standard error, the verbose lines to standard output.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "scan/sync_types.h"

// The directory part of a path without a trailing "/" ("." for a bare name,
// "/" for the root); a trailing "/" of the input is dropped first.
std::string sync_path_dirname(std::string_view path);
// The last name of a path, a trailing "/" dropped first.
std::string sync_path_basename(std::string_view path);
// dir and name with exactly one "/" between them.
std::string sync_path_join(std::string_view dir, std::string_view name);
// The path without trailing "/" characters ("/" stays "/").
std::string sync_path_trim(std::string_view path);

// The kind of a file type from lstat.
SyncKind sync_kind_of(mode_t mode);

// Makes target a copy of the file source: data, permission bits and times,
// written into a private file beside the target and renamed over it, so the
// target is never seen half-written. -1 after a message on failure.
int sync_copy_file(const std::string& source, const std::string& target);
// Makes target a symbolic link with the text of the link source. -1 after a
// message on failure.
int sync_copy_link(const std::string& source, const std::string& target);
// True when the contents differ, when either file can't be opened and when a
// read fails (an unread file is never taken for an equal one).
bool sync_files_differ(const std::string& a, const std::string& b);

// Creates path and its missing parents with mode; -1 with EEXIST when path
// exists.
int sync_make_dirs(const std::string& path, mode_t mode);
// 0 when path exists afterwards (made with sync_make_dirs when missing).
int sync_ensure_dir(const std::string& path, mode_t mode);
// True when the path's status can be read (links are not followed).
bool sync_path_exists(const std::string& path);
// True when every name of path below root, but the last, is a directory and
// not a symbolic link, so that an operation on path stays inside root (root
// itself is taken as named). A missing name passes: what is made there lies
// inside the last real directory. False, with errno ENOTDIR, otherwise.
bool sync_path_below(const std::string& root, const std::string& path);
// Gives the directory path the mode; -1 (errno set) when path is not a
// directory, a link to one included.
int sync_chmod_dir(const std::string& path, mode_t mode);
// Removes a file, a link (not what it points to) or a directory tree; -1
// after "Cannot delete removed file %s: ..." on failure.
int sync_remove(const std::string& path);
// The same for the entry name of the open directory dirfd; path names it in
// messages. Nothing below it is reached through a link, and only the
// directories being emptied get their modes changed.
int sync_remove_at(int dirfd, const std::string& name, const std::string& path);
// Removes a directory's entries (stopping at the first failure) and then
// the directory.
int sync_remove_tree(const std::string& path);

// Set by the program's handlers of SIGINT, SIGTERM and SIGHUP: copies and
// walks stop at their next step, leaving what was there before.
void sync_interrupt();
bool sync_interrupted();

// Opens read-only, retrying while interrupted; -1 after "Failed to open %s: ...".
int sync_open_file(const std::string& path);
// Reads up to size bytes, retrying while interrupted; -1 after "Failed to
// read from file: ...".
long sync_read_file(int fd, void* buffer, std::size_t size);
// Writes all of data, going on after a signal unless the run is being
// interrupted; false after a write error (errno tells).
bool sync_write_all(int fd, const char* data, std::size_t size);
