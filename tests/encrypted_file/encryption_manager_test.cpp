/*
 * Checks the parameter codes of EncryptionManager, the round trip for the types in kShapes, one
 * AES-256 vector and the ways Decrypt fails. Keys, IVs and texts come from Pattern, so a run can
 * be repeated exactly. EncryptWith and DecryptWith derive the same IV from a Shape, which lets the
 * output of one be fed to the other. Encrypt hands back a new buffer that the caller frees with
 * delete[], while Decrypt fills the caller's buffer and uses its length argument both ways.
 */
#include "encryption_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The step of 37 is odd, so values repeat only after 256 bytes. The cast wraps: seed 200 gives
// 200, 237, then 274 - 256 = 18.
Bytes Pattern(size_t n, unsigned char seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(seed + 37 * i);
    return bytes;
}

// All lengths are in bytes. Later tests pick rows of kShapes by index (2, 3, 5 and 6), so a new
// row belongs at the end of the table.
struct Shape {
    CipherType type;
    int32_t key_length;
    int32_t iv_length;
    int32_t block;
};

// Types 7 and 254 (and every other unknown type) act as the 448-bit Blowfish.
const Shape kShapes[] = {{CIPHER_AES_128_CBC, 16, 16, 16},
                         {CIPHER_AES_192_CBC, 24, 16, 16},
                         {CIPHER_AES_256_CBC, 32, 16, 16},
                         {CIPHER_BF_128_CBC, 16, 8, 8},
                         {CIPHER_BF_256_CBC, 32, 8, 8},
                         {CIPHER_BF_448_CBC, 56, 8, 8},
                         {7, 56, 8, 8},
                         {254, 56, 8, 8},
                         {-1, 56, 8, 8}};

// Encrypt with fixed key and IV bytes; the result buffer is owned by the Bytes.
int EncryptWith(const Shape& s, const Bytes& key, const Bytes& plain, Bytes& out) {
    // Seed 200 is repeated in DecryptWith and DecryptFailures; the three must agree or the first
    // block decrypts to other text.
    const Bytes iv = Pattern(s.iv_length, 200);
    unsigned char* buffer = nullptr;
    int32_t length = 0;
    EncryptionManager manager;
    const int result =
        manager.Encrypt(plain.data(), static_cast<int32_t>(plain.size()), &buffer, &length, s.type,
                        key.data(), s.key_length, iv.data(), s.iv_length);
    // Takes ownership before the copy below, which may throw. A null buffer is fine here, as there
    // is then nothing to free.
    std::unique_ptr<unsigned char[]> owned(buffer);
    // Without a buffer the length is ignored and out ends up empty.
    out.assign(buffer, buffer + (buffer ? length : 0));
    return result;
}

int DecryptWith(const Shape& s, const Bytes& key, const Bytes& cipher, Bytes& out) {
    const Bytes iv = Pattern(s.iv_length, 200);
    out.assign(cipher.size() + 1, 0);
    // On entry this must equal the ciphertext length, or Decrypt answers -262; on return it holds
    // the plaintext length.
    int32_t length = static_cast<int32_t>(cipher.size());
    EncryptionManager manager;
    const int result =
        manager.Decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), out.data(), &length,
                        s.type, key.data(), s.key_length, iv.data(), s.iv_length);
    // Drops the spare byte and the padding: 21 bytes of text make 32 of AES ciphertext, a buffer
    // of 33, and are cut back to 21 here.
    out.resize(length);
    return result;
}

// Several rows are wrong in more than one way, and the expected code shows which check wins. The
// default record also lacks data and key, yet answers -254 for its type. The "no iv" row has a key
// too short for AES-256, yet answers -261, so a null IV is noticed before any length is compared.
TEST(EncryptionManagerTest, ParameterChecksInOrder) {
    const Bytes data(4, 1), key(64, 2), iv(16, 3);
    const unsigned char* d = data.data();
    const unsigned char* k = key.data();
    const unsigned char* v = iv.data();
    struct Case {
        const char* what;
        const unsigned char* data;
        int32_t data_length;
        CipherType type;
        const unsigned char* key;
        int32_t key_length;
        const unsigned char* iv;
        int32_t iv_length;
        int expected;
    };
    const Case cases[] = {
        {"default record", nullptr, 0, CIPHER_NONE, nullptr, 0, nullptr, 0, -254},
        {"no data", nullptr, 4, CIPHER_AES_256_CBC, nullptr, 0, nullptr, 0, -255},
        {"empty data", d, 0, CIPHER_AES_256_CBC, nullptr, 0, nullptr, 0, -255},
        {"negative length", d, -5, CIPHER_AES_256_CBC, k, 32, v, 16, -255},
        {"no key", d, 4, CIPHER_AES_256_CBC, nullptr, 32, nullptr, 16, -256},
        {"no iv", d, 4, CIPHER_AES_256_CBC, k, 16, nullptr, 16, -261},
        {"aes-256 short key", d, 4, CIPHER_AES_256_CBC, k, 16, v, 8, -257},
        {"aes-256 short iv", d, 4, CIPHER_AES_256_CBC, k, 32, v, 8, -258},
        {"unknown type wants 56", d, 4, 7, k, 32, v, 8, -257},
        {"bf iv is 8", d, 4, CIPHER_BF_128_CBC, k, 16, v, 16, -258},
        {"aes-128 fine", d, 4, CIPHER_AES_128_CBC, k, 16, v, 16, 0},
        {"unknown type fine", d, 4, 7, k, 56, v, 8, 0},
    };
    EncryptionManager manager;
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, manager.CheckParameters(c.data, c.data_length, c.type, c.key,
                                                      c.key_length, c.iv, c.iv_length))
            << c.what;
    }
}

TEST(EncryptionManagerTest, RefusedParametersLeaveOutputsUntouched) {
    const Bytes key(32, 1), iv(16, 2);
    unsigned char marker = 0;
    // A real address rather than null, so that an output reset to null would be noticed as well.
    // Nothing was allocated, so nothing is freed.
    unsigned char* output = &marker;
    int32_t length = 99;
    EncryptionManager manager;
    EXPECT_EQ(-255, manager.Encrypt(key.data(), 0, &output, &length, CIPHER_AES_256_CBC, key.data(),
                                    32, iv.data(), 16));
    EXPECT_EQ(&marker, output);
    EXPECT_EQ(99, length);
}

TEST(EncryptionManagerTest, RoundTripEveryTypeAndLength) {
    for (const Shape& s : kShapes) {
        const Bytes key = Pattern(s.key_length, 11);
        // The lengths sit on both sides of a block boundary: 1, 15, 16, 17 and 1000 for AES.
        for (size_t n :
             {size_t{1}, size_t(s.block - 1), size_t(s.block), size_t(s.block + 1), size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "type " << s.type << " length " << n);
            const Bytes plain = Pattern(n, 5);
            Bytes cipher, back;
            // Must stop the test on failure, since the comparison below reads n bytes of the
            // ciphertext.
            ASSERT_EQ(0, EncryptWith(s, key, plain, cipher));
            // Padding adds between 1 byte and a whole block, so a full block grows too: 16 bytes
            // give (16 / 16 + 1) * 16 = 32, and 1000 bytes with 8-byte blocks give 1008.
            EXPECT_EQ((n / s.block + 1) * s.block, cipher.size());
            EXPECT_NE(Bytes(plain.begin(), plain.end()), Bytes(cipher.begin(), cipher.begin() + n));
            ASSERT_EQ(0, DecryptWith(s, key, cipher, back));
            EXPECT_EQ(plain, back);
        }
    }
}

TEST(EncryptionManagerTest, Aes256MatchesPublishedVector) {
    // First block of the CBC-AES256 example vector; the second block is the padding.
    const Bytes key = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                       0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                       0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    const Bytes iv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes plain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                         0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    const Bytes expected = {0xf5, 0x8c, 0x4c, 0x04, 0xd6, 0xe5, 0xf1, 0xba,
                            0x77, 0x9e, 0xab, 0xfb, 0x5f, 0x7b, 0xfb, 0xd6};
    unsigned char* output = nullptr;
    int32_t length = 0;
    EncryptionManager manager;
    ASSERT_EQ(0, manager.Encrypt(plain.data(), 16, &output, &length, CIPHER_AES_256_CBC, key.data(),
                                 32, iv.data(), 16));
    std::unique_ptr<unsigned char[]> owned(output);
    // The input fills one block exactly, so padding adds a second. Stopping here on another length
    // protects the 16-byte read below.
    ASSERT_EQ(32, length);
    // In CBC a block depends only on itself and what precedes it, so the padding block cannot
    // change these 16 bytes.
    EXPECT_EQ(expected, Bytes(output, output + 16));
}

// EncryptWith passes the Shape's key length, not the vector's size, so the first call uses 16
// bytes of this key and the others all 56. Were the bytes after the 16th ignored, the first two
// results would be equal.
TEST(EncryptionManagerTest, BlowfishUsesTheWholeKey) {
    const Shape bf128 = kShapes[3], bf448 = kShapes[5], unknown = kShapes[6];
    const Bytes key = Pattern(56, 3);
    const Bytes plain = Pattern(20, 9);
    Bytes short_key, long_key, unknown_type;
    ASSERT_EQ(0, EncryptWith(bf128, key, plain, short_key));
    ASSERT_EQ(0, EncryptWith(bf448, key, plain, long_key));
    ASSERT_EQ(0, EncryptWith(unknown, key, plain, unknown_type));
    EXPECT_NE(short_key, long_key);
    EXPECT_EQ(long_key, unknown_type);
}

TEST(EncryptionManagerTest, SameInputsGiveSameCiphertext) {
    const Shape s = kShapes[2];
    const Bytes key = Pattern(32, 1), plain = Pattern(40, 2);
    Bytes a, b;
    ASSERT_EQ(0, EncryptWith(s, key, plain, a));
    // Uses a second manager, so equal output shows that no random salt or per-object state enters
    // the ciphertext.
    ASSERT_EQ(0, EncryptWith(s, key, plain, b));
    EXPECT_EQ(a, b);
}

TEST(EncryptionManagerTest, DecryptFailures) {
    const Shape aes = kShapes[2];
    const Bytes key = Pattern(32, 1), iv = Pattern(16, 200);
    Bytes cipher, out;
    ASSERT_EQ(0, EncryptWith(aes, key, Pattern(21, 4), cipher));
    EncryptionManager manager;

    // The in/out length must announce the ciphertext length; nothing is deciphered otherwise.
    Bytes buffer(cipher.size());
    // The 21 bytes of text became 32 of ciphertext, so this announces 31.
    int32_t length = static_cast<int32_t>(cipher.size()) - 1;
    EXPECT_EQ(-262,
              manager.Decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), buffer.data(),
                              &length, aes.type, key.data(), 32, iv.data(), 16));
    EXPECT_EQ(static_cast<int32_t>(cipher.size()) - 1, length);
    length = static_cast<int32_t>(cipher.size());
    EXPECT_EQ(-262, manager.Decrypt(cipher.data(), length, nullptr, &length, aes.type, key.data(),
                                    32, iv.data(), 16));
    EXPECT_EQ(-262, manager.Decrypt(cipher.data(), length, buffer.data(), nullptr, aes.type,
                                    key.data(), 32, iv.data(), 16));

    // Not a whole number of blocks.
    const Bytes partial(cipher.begin(), cipher.begin() + 15);
    // Announces the true length of the partial data, so the -262 check passes and the block check
    // is the one that answers.
    length = 15;
    EXPECT_EQ(-264, manager.Decrypt(partial.data(), 15, buffer.data(), &length, aes.type,
                                    key.data(), 32, iv.data(), 16));
    EXPECT_EQ(0, length);

    // A wrong key is noticed through the padding, or yields other text.
    const int result = DecryptWith(aes, Pattern(32, 99), cipher, out);
    // A wrong key can leave a last block that happens to end in valid padding, so success alone is
    // no error; the text must then differ.
    if (result == 0) {
        EXPECT_NE(Pattern(21, 4), out);
    } else {
        EXPECT_EQ(-264, result);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
