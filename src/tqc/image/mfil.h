// Streams over disk files and memory files. A name that starts with the
// prefix "$_754_$" names a memory file: a growable byte buffer kept by name in
// a process-wide table. Every other name is a disk file, served by the
// standard library's buffered streams (opened close-on-exec). The object-file
// readers and writers and the module loader do all their input and output
// through this layer, so a memory file loads exactly like a library on disk.
//
// A stream on a closed or removed file is a caller bug and fails an assertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr std::uint32_t MFIL_SIGNATURE = 1590367;  // 0x18445F
inline constexpr std::size_t MFIL_INITIAL_CAPACITY = 1024;

struct MFIL;

// What tells one file from its replacement: for a disk file its device, inode,
// size and modification time; for a memory file its serial number, length and
// a generation that every write or emptying raises.
struct MfilIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const MfilIdentity&) const = default;
};

// "$_754_$", and whether a name starts with it.
const char* mfil_prefix();
bool mfil_is_memfile(const char* name);

// Opens a stream. A disk file opens with the standard library in mode; a
// failure prints "open file failed %d\n" with errno to standard error and, for
// an interrupted call, "retrying\n" and one more try after a second. A memory
// file takes the modes "r", "r+", "rb", "w" and "w+": "w" and "w+" create a
// missing file (1024 bytes of room) or empty an existing one; the others need
// an existing file. nullptr for every failure.
MFIL* mfil_open(const char* name, const char* mode);
// Closes the stream and frees it. A disk stream whose close fails (lost
// buffered data) gives false; the stream is gone either way.
bool mfil_close(MFIL* stream);

// The standard library's semantics: the number of whole items moved. On a
// memory file reading needs "r", "rb", "r+" or "w+" and writing "w", "w+" or
// "r+" (0 otherwise); a read stops at the end of the data, and a write grows
// the buffer (by a quarter of its room plus what is missing), zero-filling any
// gap left by a seek past the end.
std::size_t mfil_read(void* buffer, std::size_t size, std::size_t count, MFIL* stream);
std::size_t mfil_write(const void* buffer, std::size_t size, std::size_t count, MFIL* stream);
// whence 0 from the start, 1 from the position, 2 from the end; false for a
// negative result or another whence. Seeking past the end of a memory file
// changes its length only once something is written there.
bool mfil_seek(MFIL* stream, long offset, int whence);
// The position; -1 when the system cannot tell it.
long mfil_tell(MFIL* stream);
// The size of the file under the stream (a memory file's data length); -1 when
// the system cannot tell it. Readers bound every count read from a file by it.
long mfil_size(MFIL* stream);
// The identity of the file under the stream; nullopt when it cannot be had.
std::optional<MfilIdentity> mfil_identity(MFIL* stream);

// Stores length bytes as the memory file name, replacing an existing one;
// false for a name without the prefix or when memory runs out.
bool mfil_put(const char* name, const void* buffer, std::size_t length);
// For a memory file: writes its data length big-endian into the 4 bytes in
// front of the data and returns that block (header, then data), valid until
// the file next changes. nullptr for a disk file.
const std::uint8_t* mfil_export(MFIL* stream);
// Removes a memory file and every stream still open on it; false when there
// is no such file.
bool mfil_remove(const char* name);
// Removes every memory file.
void mfil_clear_all();
