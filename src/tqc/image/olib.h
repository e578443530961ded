// Object files and libraries of object files.
//
// An object file holds one module (every number big-endian):
//
//   0     8   magic "!<oimg>\n"
//   8     8   format tag "std3.0  "
//   16    4   L, the length of the module name with its NUL
//   20    L   the name and its NUL
//   20+L  ... the module's object image (oimg.h)
//
// A library is a plain archive ("!<arch>\n", the system archiver's form) of
// object files, an AIX small-format archive ("<aiaff>\n"), or one object file
// on its own. Archive member names mean nothing: a module is named by its
// object file. Members that the archiver adds for itself (symbol tables and
// the long-name table, whose names start with "/", and "__.SYMDEF") are
// skipped.
#pragma once

#include <optional>
#include <span>

#include "tqc/image/mfil.h"
#include "tqc/image/oimg.h"
#include "util/mtx.h"

inline constexpr std::uint32_t OLIB_SIGNATURE = 0x4F4C4942;  // "OLIB"
inline constexpr char OLIB_FORMAT_TAG[] = "std3.0  ";

struct OLIB;

// Opens a library or object file for reading (in a context of its own under
// mtx) and records the file's identity. nullptr after message 1500 (cannot
// open or read it) or 1502 (not a library).
OLIB* olib_open(MTXID mtx, const char* path);

enum class OlibNext { Member, End, Failed };

struct OlibMember {
    const char* name;  // the module's name, valid until the next step
    MFIL* stream;      // the library's stream, positioned at the member's image
    long offset;       // that position: where Oimg_read finds the module
};

// Steps to the next member. Member: member filled in. End: no further member.
// Failed: a damaged member (1502, 1503 or 1202 pushed). After End and Failed
// the library is closed and must not be used again.
OlibNext olib_next(OLIB* olib, OlibMember* member);
// Closes the stream and frees the library.
void olib_close(OLIB* olib);
// The identity of the file as it was opened: a later read of a module from
// the same path must find the same file (Oimg_read's expect).
const MfilIdentity& olib_identity(const OLIB* olib);
const char* olib_path(const OLIB* olib);

// Writes one object file. A disk file is written beside its path and renamed
// over it, so a process reading the old file never sees a half-written one.
// 1500 when it cannot be created, 1501 for a failed write.
bool olib_write(OIMG* oimg, const char* path);
// Writes a plain archive of one object file per image, in order, the same
// way.
bool olib_write_archive(std::span<OIMG* const> images, const char* path);
