// gzip through zlib, streamed in bounded buffers: memory does not grow with
// the data.
#include "kivdb/tools/zip_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>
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

namespace {

// Compression runs on blocks of the input in parallel, each one raw deflate
// data primed with the last 32 KiB of the block before it, as if one stream
// had run over all of them; joined between one gzip header and trailer
// they are one gzip member that any reader takes. Memory stays a few
// blocks per worker whatever the size of the data.
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kWindow = 1 << 15;
constexpr unsigned kMaxWorkers = 4;

struct Block {
    std::vector<unsigned char> in, out;
    std::vector<unsigned char> dict;  // the tail of the block before
    bool last = false;
    bool ok = true;
};

void deflate_block(Block& b, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        b.ok = false;
        return;
    }
    if (!b.dict.empty()) deflateSetDictionary(&z, b.dict.data(), static_cast<uInt>(b.dict.size()));
    b.out.resize(deflateBound(&z, b.in.size()) + 64);
    z.next_in = b.in.data();
    z.avail_in = static_cast<uInt>(b.in.size());
    std::size_t done = 0;
    int rc;
    do {
        if (done == b.out.size()) b.out.resize(b.out.size() * 2);
        z.next_out = b.out.data() + done;
        z.avail_out = static_cast<uInt>(b.out.size() - done);
        // A sync flush ends a middle block on a byte boundary.
        rc = deflate(&z, b.last ? Z_FINISH : Z_SYNC_FLUSH);
        done = b.out.size() - z.avail_out;
    } while (rc == Z_OK && (b.last || z.avail_out == 0));
    b.ok = b.last ? rc == Z_STREAM_END : rc == Z_OK;
    b.out.resize(done);
    deflateEnd(&z);
}

// Fills the block from in up to its size or the end of the input; the
// bytes read, -1 on a read error.
ssize_t read_block(int in, std::vector<unsigned char>& buf) {
    buf.resize(kBlock);
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = read_some(in, buf.data() + got, buf.size() - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return static_cast<ssize_t>(got);
}

void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bool zip_compress(int in, int out, int level, std::string* err, std::uint64_t* bytes) {
    // The gzip header: no name, no time, this system.
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    if (!write_all(out, header, sizeof header)) {
        *err = "write error";
        return false;
    }
    // A ring of one slot per worker and one more: the next block is read
    // while the workers compress the ones before it, so a producer at the
    // other end of a pipe never waits for a whole batch. Blocks leave in
    // the order they came, each written just before its slot is reused.
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
    struct Slot {
        Block block;
        std::thread worker;
    };
    std::vector<Slot> ring(workers + 1);
    bool ok = true;
    auto drain = [&](Slot& slot) {
        if (!slot.worker.joinable()) return;
        slot.worker.join();
        if (!ok) return;
        if (!slot.block.ok) {
            *err = "compression failed";
            ok = false;
        } else if (!write_all(out, slot.block.out.data(), slot.block.out.size())) {
            *err = "write error";
            ok = false;
        }
    };
    std::vector<unsigned char> tail;
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t size = 0;
    for (std::size_t seq = 0; ok; ++seq) {
        Slot& slot = ring[seq % ring.size()];
        drain(slot);
        if (!ok) break;
        Block& b = slot.block;
        ssize_t n = read_block(in, b.in);
        if (n < 0) {
            *err = "read error";
            ok = false;
            break;
        }
        b.last = static_cast<std::size_t>(n) < kBlock;
        b.dict = tail;
        std::size_t keep = std::min(kWindow, b.in.size());
        tail.assign(b.in.end() - static_cast<std::ptrdiff_t>(keep), b.in.end());
        crc = crc32(crc, b.in.data(), static_cast<uInt>(b.in.size()));
        size += b.in.size();
        slot.worker = std::thread(deflate_block, std::ref(b), level);
        if (b.last) {
            for (std::size_t i = 1; i <= ring.size(); ++i) drain(ring[(seq + i) % ring.size()]);
            break;
        }
    }
    for (auto& slot : ring)
        if (slot.worker.joinable()) slot.worker.join();
    if (!ok) return false;
    unsigned char trailer[8];
    put_le32(trailer, static_cast<std::uint32_t>(crc));
    put_le32(trailer + 4, static_cast<std::uint32_t>(size));
    if (!write_all(out, trailer, sizeof trailer)) {
        *err = "write error";
        return false;
    }
    if (bytes) *bytes = size;
    return true;
}

std::string zip_stored_member(std::string_view data) {
    std::string m = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
    std::string_view rest = data;
    for (;;) {
        std::size_t len = std::min<std::size_t>(rest.size(), 0xffff);
        bool final = len == rest.size();
        // A stored block: its final flag, then its length and the length's
        // complement, little-endian.
        m.push_back(final ? 1 : 0);
        for (std::size_t v : {len, ~len & 0xffff}) {
            m.push_back(static_cast<char>(v & 0xff));
            m.push_back(static_cast<char>((v >> 8) & 0xff));
        }
        m.append(rest.substr(0, len));
        rest.remove_prefix(len);
        if (final) break;
    }
    unsigned char trailer[8];
    put_le32(trailer,
             static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                              static_cast<uInt>(data.size()))));
    put_le32(trailer + 4, static_cast<std::uint32_t>(data.size()));
    m.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    return m;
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
