// gzip through zlib, streamed in fixed buffers: memory does not grow with
// the data.
#include "kivdb/tools/zip_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 17;
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits, gzip framing

ssize_t read_some(int fd, unsigned char* buf, std::size_t size) {
    ssize_t n;
    do n = ::read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

bool write_all(int fd, const unsigned char* buf, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool zip_compress(int in, int out, int level, std::string* err) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        *err = "cannot start compression";
        return false;
    }
    std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        ssize_t n = read_some(in, ibuf.data(), ibuf.size());
        if (n < 0) {
            *err = "read error";
            ok = false;
            break;
        }
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = ibuf.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = obuf.data();
            z.avail_out = static_cast<uInt>(obuf.size());
            deflate(&z, flush);
            if (!write_all(out, obuf.data(), obuf.size() - z.avail_out)) {
                *err = "write error";
                ok = false;
            }
        } while (ok && z.avail_out == 0);
    }
    deflateEnd(&z);
    return ok;
}

bool zip_decompress(int in, int out, std::string* err) {
    z_stream z{};
    if (inflateInit2(&z, kGzipWindow) != Z_OK) {
        *err = "cannot start decompression";
        return false;
    }
    std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
    bool ok = true, ended = false, any = false;
    while (ok) {
        if (z.avail_in == 0) {
            ssize_t n = read_some(in, ibuf.data(), ibuf.size());
            if (n < 0) {
                *err = "read error";
                ok = false;
                break;
            }
            if (n == 0) break;
            z.next_in = ibuf.data();
            z.avail_in = static_cast<uInt>(n);
        }
        any = true;
        // A member that ended may be followed by another one.
        if (ended) {
            inflateReset(&z);
            ended = false;
        }
        z.next_out = obuf.data();
        z.avail_out = static_cast<uInt>(obuf.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            *err = "the input is not a gzip stream or is damaged";
            ok = false;
            break;
        }
        if (!write_all(out, obuf.data(), obuf.size() - z.avail_out)) {
            *err = "write error";
            ok = false;
        }
        if (rc == Z_STREAM_END) ended = true;
    }
    if (ok && !any) {
        *err = "the input is empty";
        ok = false;
    } else if (ok && !ended) {
        *err = "the input ends inside the compressed stream";
        ok = false;
    }
    inflateEnd(&z);
    return ok;
}
