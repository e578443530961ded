// The compression helpers' one job: gzip between two descriptors. The
// compressed form is gzip, so the system's archiver reads it directly and
// any gzip reader can open an archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Compresses in to out at a level of 1 to 9, as one gzip member, until the
// end of in; the number of bytes read goes to *bytes when given. False with
// err on a failed read or write. Blocks are compressed on several threads
// while the next one is read, in a few megabytes whatever the size.
bool zip_compress(int in, int out, int level, std::string* err, std::uint64_t* bytes = nullptr);
// One complete gzip member that holds data uncompressed (stored blocks):
// 23 bytes more than data for up to 65,535 bytes. Members follow each
// other in a gzip stream, so a writer can put one in a place it kept free
// once it knows what goes there.
std::string zip_stored_member(std::string_view data);
// Decompresses a gzip stream (members one after the other) from in to out;
// false with err for a damaged or cut stream or a failed read or write.
bool zip_decompress(int in, int out, std::string* err);
