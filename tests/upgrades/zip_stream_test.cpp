// The compression helpers: data of any size, across and on the block
// boundaries of the parallel compressor, comes back byte for byte at every
// level, as a single gzip member that zlib's own gzip reader takes; a cut
// stream is refused.
#include "kivdb/tools/zip_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

int file_with(const std::string& data) {
    std::FILE* f = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    int fd = ::dup(::fileno(f));
    std::fclose(f);
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string contents(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// zlib's reader of a gzip member, independent of the helpers.
std::string gunzip(const std::string& z) {
    z_stream s{};
    inflateInit2(&s, 15 + 16);
    std::string out(1 << 16, '\0'), all;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    s.avail_in = static_cast<uInt>(z.size());
    int rc;
    do {
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&s, Z_NO_FLUSH);
        all.append(out.data(), out.size() - s.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u) << "one member, nothing after it";
    inflateEnd(&s);
    return all;
}

TEST(ZipStream, EverySizeComesBackAtEveryLevel) {
    constexpr std::size_t kBlock = 1 << 20;
    std::mt19937 gen(3);
    std::string mixed;
    while (mixed.size() < 3 * kBlock + kBlock / 2) {
        mixed += "row " + std::to_string(gen() % 1000) + " of the text\n";
        if (gen() % 50 == 0)
            for (int i = 0; i < 300; ++i) mixed += static_cast<char>(gen());
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1,
                             2 * kBlock, mixed.size()}) {
        std::string data = mixed.substr(0, size);
        for (int level : {1, 6, 9}) {
            int in = file_with(data), packed = file_with("");
            std::string err;
            std::uint64_t read = 0;
            ASSERT_TRUE(zip_compress(in, packed, level, &err, &read)) << err;
            EXPECT_EQ(read, size);
            std::string z = contents(packed);
            EXPECT_TRUE(gunzip(z) == data) << size << " at " << level;
            int again = file_with(z), out = file_with("");
            ASSERT_TRUE(zip_decompress(again, out, &err)) << err;
            EXPECT_TRUE(contents(out) == data) << size << " at " << level;
            if (size == mixed.size() && level == 6) {
                // The blocks share their history: as small as one stream.
                uLongf one = compressBound(data.size());
                std::string ref(one, '\0');
                compress2(reinterpret_cast<Bytef*>(ref.data()), &one,
                          reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
                EXPECT_LT(z.size(), one + one / 100 + 64);
                int cut = file_with(z.substr(0, z.size() / 2)), sink = file_with("");
                EXPECT_FALSE(zip_decompress(cut, sink, &err));
                ::close(cut);
                ::close(sink);
            }
            for (int fd : {in, packed, again, out}) ::close(fd);
        }
    }
}

// A stored member is a gzip member of its own, of a size known in advance,
// and members in a row read back as their data in a row.
TEST(ZipStream, StoredMembersJoinCompressedOnes) {
    std::string header(512, 'h'), big(70000, 'b');
    for (const std::string* data : {&header, &big}) {
        std::string m = zip_stored_member(*data);
        EXPECT_TRUE(gunzip(m) == *data);
        if (data->size() <= 0xffff) {
            EXPECT_EQ(m.size(), data->size() + 23);
        }
    }
    int in = file_with("rows of the dump\n"), packed = file_with("");
    std::string err;
    ASSERT_TRUE(zip_compress(in, packed, 6, &err)) << err;
    std::string joined = zip_stored_member(header) + contents(packed) + zip_stored_member("");
    int again = file_with(joined), out = file_with("");
    ASSERT_TRUE(zip_decompress(again, out, &err)) << err;
    EXPECT_EQ(contents(out), header + "rows of the dump\n");
    for (int fd : {in, packed, again, out}) ::close(fd);
}

}  // namespace
