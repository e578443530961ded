#include "base/scramble.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

CryptContextPtr context() {
    return CryptContextPtr(Crypt_Create(CRYPT_TYPE1));
}

std::string encode(Crypt_Context* ctx, std::string text) {
    std::size_t length = text.size();
    text.resize(2 * length);
    EXPECT_TRUE(Crypt_Encode(ctx, text.data(), &length, text.size()));
    EXPECT_EQ(length, text.size());
    return text;
}

std::string decode(Crypt_Context* ctx, std::string text) {
    std::size_t length = text.size();
    EXPECT_TRUE(Crypt_Decode(ctx, text.data(), &length, text.size()));
    text.resize(length);
    return text;
}

// The stored form is shared by every program and by files already written:
// these letters must never change.
TEST(Scramble, KnownBlocksGiveTheStoredLetters) {
    auto ctx = context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(encode(ctx.get(), std::string("kiv_root secret\0", 16)),
              "SNLIQRUKCHXOSJKNHJFJPQILCHNOHKGG");
    EXPECT_EQ(encode(ctx.get(), std::string("\x00\xff\x80\x7f\0\0\0\0\0", 9)),
              "HHRRKSUMAAIIDDGGHH");
    EXPECT_EQ(decode(ctx.get(), "HHRRKSUMAAIIDDGGHH"),
              std::string("\x00\xff\x80\x7f\0\0\0\0\0", 9));
}

TEST(Scramble, EveryByteComesBackAndEveryLetterIsUpperCase) {
    auto ctx = context();
    std::string all;
    for (int round = 0; round < 3; ++round)  // past the work buffer's first size
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string letters = encode(ctx.get(), all);
    for (char c : letters) ASSERT_TRUE(c >= 'A' && c <= 'Z') << static_cast<int>(c);
    EXPECT_EQ(decode(ctx.get(), letters), all);
    EXPECT_EQ(encode(ctx.get(), ""), "");
    EXPECT_EQ(decode(ctx.get(), ""), "");
}

TEST(Scramble, EqualBytesDifferWithinAPeriodAndRepeatAfterIt) {
    auto ctx = context();
    std::string letters = encode(ctx.get(), std::string(9, 'x'));
    for (int i = 1; i < 8; ++i) EXPECT_NE(letters.substr(0, 2), letters.substr(2 * i, 2)) << i;
    EXPECT_EQ(letters.substr(0, 2), letters.substr(16, 2));
}

TEST(Scramble, ASmallBufferReportsTheSizeNeeded) {
    auto ctx = context();
    char block[20] = "0123456789";
    std::size_t length = 10;
    errno = 0;
    EXPECT_FALSE(Crypt_Encode(ctx.get(), block, &length, 19));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(std::string(block), "0123456789");
    length = 10;
    EXPECT_TRUE(Crypt_Encode(ctx.get(), block, &length, 20));
}

TEST(Scramble, BadArgumentsAndDamagedLettersAreRefused) {
    errno = 0;
    EXPECT_EQ(Crypt_Create(2), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(Crypt_Destroy(nullptr));

    auto ctx = context();
    char block[8] = "ABC";
    std::size_t length = 3;
    errno = 0;
    EXPECT_FALSE(Crypt_Decode(ctx.get(), block, &length, sizeof block));  // odd length
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(Crypt_Encode(nullptr, block, &length, sizeof block));
    EXPECT_FALSE(Crypt_Encode(ctx.get(), block, nullptr, sizeof block));
    EXPECT_FALSE(Crypt_Decode(ctx.get(), nullptr, &length, 0));

    // Letters that no encoding writes at their position leave the block alone.
    for (std::string bad : {"HHab", "HH a", "A\x01HH", "HHAA"}) {
        std::string copy = bad;
        length = bad.size();
        errno = 0;
        EXPECT_FALSE(Crypt_Decode(ctx.get(), copy.data(), &length, copy.size())) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(copy, bad);
        EXPECT_EQ(length, bad.size());
    }
    // The context stays usable after a failure.
    EXPECT_EQ(decode(ctx.get(), encode(ctx.get(), "still works")), "still works");
}

}  // namespace
