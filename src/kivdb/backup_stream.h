// The backup archive written in one pass: the dump goes from the dump
// program straight into the compressor, without a dump file in between.
//
// A backup is a tar stream compressed with gzip, the same that
// kivdb_write_archive writes and that every reader of archives takes. The
// difference is only in how it is made. A tar member's header states its
// size, which the dump knows only at its end, while gzip lets members follow
// one another. So the archive is a row of gzip members: the members listed
// before the dump (archived by the system's archiver, without the end
// marker), a stored member that holds the dump's tar header (of a fixed
// size, so its place is kept free and written once the size is known), the
// dump compressed as it arrives, the padding to the next tar block, and the
// members after the dump with the end marker. Decompressed, the row is one
// ordinary tar stream with the members in list order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Writes the backup archive to file (a path; written beside and renamed in
// at the end, removed on every failure): the members of before that exist
// below base, then "DBdump" read from the standard output of the dump
// command, then the members of after. after_dump runs once the dump has
// ended, before the members after it are archived; its false fails the
// backup. False after a message ("%s failed during kivdb <what>.\n" for a
// failed program, "Cannot write file %s: %s\n" for a failed write).
bool kivdb_write_backup_archive(std::string_view base, const std::vector<std::string>& before,
                                const std::vector<std::string>& dump,
                                const std::vector<std::string>& after, const std::string& file,
                                const std::function<bool()>& after_dump, const char* what);

// The 512-byte ustar header of a regular file of size bytes, mode 0600, of
// this process's user and group, modified at mtime. Sizes beyond the
// eleven octal digits of the field are written in base 256, as every
// current reader takes them.
std::string kivdb_tar_file_header(std::string_view name, std::uint64_t size, long long mtime);
