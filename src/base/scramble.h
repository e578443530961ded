// Text scrambling: a keyless, reversible mapping of byte blocks to upper-case
// letters and back, so that stored and posted texts can't be read at a
// glance. It hides nothing from anyone who knows the scheme.
//
// Type 1, the only type: byte i of a block becomes two letters, the first
// carrying its low four bits and the second its high four bits, each as
// 'A' + the four bits + shift[i % 8], where the shifts are 7, 2, 10, 5, 0, 8,
// 3, 6. A block of n bytes becomes 2n letters, with no terminator and no
// length. Every program reads what any other wrote, so the shifts never change.
//
// The work happens in place on the caller's buffer. Failures set errno and
// push nothing: EINVAL (22) a bad argument, ERANGE (34) a buffer too small,
// ENOMEM (12) memory exhausted.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

inline constexpr int CRYPT_TYPE1 = 1;

// A scrambling context: its type and a work buffer that grows to the largest
// block encoded.
struct Crypt_Context {
    int type = CRYPT_TYPE1;
    std::vector<unsigned char> work;
};

// A new context of the type; nullptr with EINVAL for a type other than 1,
// with ENOMEM when memory is exhausted.
Crypt_Context* Crypt_Create(int type);
// Frees the context; false with EINVAL for nullptr.
bool Crypt_Destroy(Crypt_Context* ctx);

// Encodes the *length bytes at block in place and doubles *length. When
// capacity is below twice the length it fails with ERANGE and still doubles
// *length, so that the caller learns the size needed. EINVAL for a null
// context, length or (with bytes to encode) block.
bool Crypt_Encode(Crypt_Context* ctx, char* block, std::size_t* length, std::size_t capacity);
// Decodes the *length letters at block in place and halves *length; the
// caller terminates the text when it needs to. The capacity is not used. An
// odd length or a character that no encoding yields fails with EINVAL and
// leaves the block unchanged.
bool Crypt_Decode(Crypt_Context* ctx, char* block, std::size_t* length, std::size_t capacity);

// Destroys a context at the end of a scope.
struct CryptDestroy {
    void operator()(Crypt_Context* ctx) const { Crypt_Destroy(ctx); }
};
using CryptContextPtr = std::unique_ptr<Crypt_Context, CryptDestroy>;
