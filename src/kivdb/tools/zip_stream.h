// The compression helpers' one job: gzip between two descriptors. The
// compressed form is gzip, so the system's archiver reads it directly and
// any gzip reader can open an archive.
#pragma once

#include <string>

// Compresses in to out at a level of 1 to 9; false with err on a failed
// read or write.
bool zip_compress(int in, int out, int level, std::string* err);
// Decompresses a gzip stream (members one after the other) from in to out;
// false with err for a damaged or cut stream or a failed read or write.
bool zip_decompress(int in, int out, std::string* err);
