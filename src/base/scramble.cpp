#include "base/scramble.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The stored format: base letter and position shifts. 'A' + 15 + 10 is 'Z',
// so every letter written is upper case; the shifts differ within a period,
// so equal bytes close together don't give equal pairs.
constexpr unsigned char kBase = 'A';
constexpr unsigned char kScrambleShift[] = {7, 2, 10, 5, 0, 8, 3, 6};
constexpr std::size_t kPeriod = sizeof kScrambleShift;
constexpr std::size_t kInitialWork = 256;

unsigned char shift(std::size_t i) {
    return kScrambleShift[i % kPeriod];
}

bool Crypt_AllocBuffer(Crypt_Context* ctx, std::size_t size) {
    try {
        if (ctx->work.size() < size) ctx->work.resize(size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool Crypt_EncodeType1(Crypt_Context* ctx, unsigned char* block, std::size_t length) {
    if (!Crypt_AllocBuffer(ctx, length)) return false;
    if (length == 0) return true;
    std::memcpy(ctx->work.data(), block, length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = ctx->work[i];
        block[2 * i] = static_cast<unsigned char>(kBase + (byte & 0x0F) + shift(i));
        block[2 * i + 1] = static_cast<unsigned char>(kBase + (byte >> 4) + shift(i));
    }
    return true;
}

// The four bits a letter at pair i stands for, or -1 when no encoding gives it.
int nibble(unsigned char letter, std::size_t i) {
    int value = static_cast<int>(letter) - kBase - shift(i);
    return (value >= 0 && value <= 15) ? value : -1;
}

bool Crypt_DecodeType1(unsigned char* block, std::size_t length) {
    std::size_t pairs = length / 2;
    // Checked in full first, so a damaged block is left as it was.
    for (std::size_t i = 0; i < pairs; ++i) {
        if (nibble(block[2 * i], i) < 0 || nibble(block[2 * i + 1], i) < 0) {
            errno = EINVAL;
            return false;
        }
    }
    for (std::size_t i = 0; i < pairs; ++i)
        block[i] =
            static_cast<unsigned char>(nibble(block[2 * i], i) | nibble(block[2 * i + 1], i) << 4);
    return true;
}

}  // namespace

Crypt_Context* Crypt_Create(int type) {
    if (type != CRYPT_TYPE1) {
        errno = EINVAL;
        return nullptr;
    }
    auto* ctx = new (std::nothrow) Crypt_Context;
    if (!ctx || !Crypt_AllocBuffer(ctx, kInitialWork)) {
        delete ctx;
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

bool Crypt_Destroy(Crypt_Context* ctx) {
    if (!ctx) {
        errno = EINVAL;
        return false;
    }
    delete ctx;
    return true;
}

bool Crypt_Encode(Crypt_Context* ctx, char* block, std::size_t* length, std::size_t capacity) {
    if (!ctx || !length || (!block && *length > 0)) {
        errno = EINVAL;
        return false;
    }
    if (capacity / 2 < *length) {
        *length *= 2;
        errno = ERANGE;
        return false;
    }
    if (!Crypt_EncodeType1(ctx, reinterpret_cast<unsigned char*>(block), *length)) return false;
    *length *= 2;
    return true;
}

bool Crypt_Decode(Crypt_Context* ctx, char* block, std::size_t* length, std::size_t /*capacity*/) {
    if (!ctx || !length || (!block && *length > 0) || *length % 2 != 0) {
        errno = EINVAL;
        return false;
    }
    if (!Crypt_DecodeType1(reinterpret_cast<unsigned char*>(block), *length)) return false;
    *length /= 2;
    return true;
}
