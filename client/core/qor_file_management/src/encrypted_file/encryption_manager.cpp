/*
 * Encrypts and decrypts single buffers through OpenSSL's EVP interface. Encrypt and Decrypt follow
 * the same path: CheckParameters refuses bad arguments, CipherOf picks the algorithm, a fresh
 * context is set up by InitContext, and an update and a final step produce the output. The context
 * lives for one call, so the only state shared between calls is the pair of loaded providers.
 * ShapeOf and CipherOf each switch on the cipher type and must agree, because the lengths accepted
 * by the first are used with the cipher chosen by the second.
 */
#include "encryption_manager.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace {

// Lengths in bytes. CheckParameters demands exact equality with them, so a key that is too long is
// refused as well, not truncated.
struct CipherShape {
    int32_t key_length;
    int32_t iv_length;
};

// Unknown types behave like the widest Blowfish key.
CipherShape ShapeOf(CipherType type) {
    switch (type) {
        case CIPHER_AES_128_CBC:
            return {16, 16};
        case CIPHER_AES_192_CBC:
            return {24, 16};
        case CIPHER_AES_256_CBC:
            return {32, 16};
        case CIPHER_BF_128_CBC:
            return {16, 8};
        case CIPHER_BF_256_CBC:
            return {32, 8};
        default:
            return {56, 8};
    }
}

// Blowfish lives in OpenSSL's legacy provider; loading any provider explicitly stops the
// default one from loading implicitly, so both are loaded, once per process, and kept loaded.
struct Providers {
    OSSL_PROVIDER* legacy;
    OSSL_PROVIDER* standard;
};

// The function-local static is initialised once even when several threads arrive first together.
// If the legacy provider cannot be loaded, AES still works and Blowfish fails later, in
// InitContext.
void LoadProviders() {
    static const Providers providers = {OSSL_PROVIDER_load(nullptr, "legacy"),
                                        OSSL_PROVIDER_load(nullptr, "default")};
    (void)providers;
}

const EVP_CIPHER* CipherOf(CipherType type) {
    LoadProviders();
    switch (type) {
        case CIPHER_AES_128_CBC:
            return EVP_aes_128_cbc();
        case CIPHER_AES_192_CBC:
            return EVP_aes_192_cbc();
        case CIPHER_AES_256_CBC:
            return EVP_aes_256_cbc();
        // One EVP cipher serves every Blowfish size; the 16, 32 or 56 byte key is told apart only
        // by the length InitContext sets.
        default:
            return EVP_bf_cbc();
    }
}

// As the deleter of CipherContext it releases the context, and the key material in it, on every
// early return.
struct ContextRelease {
    void operator()(EVP_CIPHER_CTX* ctx) const {
        EVP_CIPHER_CTX_cleanup(ctx);
        EVP_CIPHER_CTX_free(ctx);
    }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextRelease>;

CipherContext NewContext() {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (ctx) EVP_CIPHER_CTX_init(ctx.get());
    return ctx;
}

// The key length is set between a cipher-only and a key-only initialisation, which is what
// lets Blowfish take keys other than its default length.
bool InitContext(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, bool encrypt,
                 const unsigned char* key, int32_t key_length, const unsigned char* iv) {
    // This call only binds the cipher, so the encrypting form serves decryption too; the direction
    // is settled by the last call, which passes the key.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1) return false;
    // Must come before the key is passed, since the key is expanded at the length in force then.
    // For AES the length equals the cipher's fixed one, so the call changes nothing.
    if (EVP_CIPHER_CTX_set_key_length(ctx, key_length) != 1) return false;
    if (encrypt) return EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
}

}  // namespace

// The setters only store what they are given, in any order; nothing is validated until
// CheckParameters sees the values.
EncryptionParams::EncryptionParams()
    : m_type(CIPHER_NONE), m_key(nullptr), m_iv(nullptr), m_key_length(0), m_iv_length(0) {}

EncryptionParams& EncryptionParams::SetType(CipherType type) {
    m_type = type;
    return *this;
}

EncryptionParams& EncryptionParams::SetKey(const unsigned char* key) {
    m_key = key;
    return *this;
}

EncryptionParams& EncryptionParams::SetIv(const unsigned char* iv) {
    m_iv = iv;
    return *this;
}

EncryptionParams& EncryptionParams::SetKeyLength(int32_t length) {
    m_key_length = length;
    return *this;
}

EncryptionParams& EncryptionParams::SetIvLength(int32_t length) {
    m_iv_length = length;
    return *this;
}

CipherType EncryptionParams::GetType() const { return m_type; }
const unsigned char* EncryptionParams::GetKey() const { return m_key; }
const unsigned char* EncryptionParams::GetIv() const { return m_iv; }
int32_t EncryptionParams::GetKeyLength() const { return m_key_length; }
int32_t EncryptionParams::GetIvLength() const { return m_iv_length; }

EncryptionManager::EncryptionManager() = default;
EncryptionManager::~EncryptionManager() = default;

int EncryptionManager::CheckParameters(const unsigned char* data, int32_t data_length,
                                       CipherType type, const unsigned char* key,
                                       int32_t key_length, const unsigned char* iv,
                                       int32_t iv_length) const {
    // Has to precede ShapeOf, which would otherwise treat 255 like any unknown type and accept it
    // with a 56-byte key.
    if (type == CIPHER_NONE) return ENCRYPTION_NO_CIPHER_TYPE;
    // Empty input is refused, although padding could represent it, so callers must handle empty
    // contents themselves.
    if (data == nullptr || data_length < 1) return ENCRYPTION_NO_DATA;
    if (key == nullptr) return ENCRYPTION_NO_KEY;
    if (iv == nullptr) return ENCRYPTION_NO_IV;
    const CipherShape shape = ShapeOf(type);
    if (key_length != shape.key_length) return ENCRYPTION_BAD_KEY_LENGTH;
    if (iv_length != shape.iv_length) return ENCRYPTION_BAD_IV_LENGTH;
    return ENCRYPTION_OK;
}

int EncryptionManager::Encrypt(const unsigned char* plaintext, int32_t plaintext_length,
                               unsigned char** output, int32_t* output_length, CipherType type,
                               const unsigned char* key, int32_t key_length,
                               const unsigned char* iv, int32_t iv_length) const {
    const int checked =
        CheckParameters(plaintext, plaintext_length, type, key, key_length, iv, iv_length);
    if (checked != ENCRYPTION_OK) return checked;
    const EVP_CIPHER* cipher = CipherOf(type);
    CipherContext ctx = NewContext();
    if (cipher == nullptr || !ctx) return ENCRYPTION_ENCRYPT_UNAVAILABLE;
    *output = nullptr;
    *output_length = 0;
    if (!InitContext(ctx.get(), cipher, true, key, key_length, iv)) {
        return ENCRYPTION_ENCRYPT_FAILED;
    }

    // PKCS#7 always adds between one byte and a whole block.
    const int block = EVP_CIPHER_CTX_block_size(ctx.get());
    // Keeps the rounding up below within int32_t: with 16-byte blocks the longest accepted
    // plaintext is 2147483631 bytes.
    if (block < 1 || plaintext_length > std::numeric_limits<int32_t>::max() - block) {
        return ENCRYPTION_ENCRYPT_FAILED;
    }
    // Rounds up to the next whole block, adding a full one when the length already fits: 20 bytes
    // need 32, and 16 also need 32.
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[(plaintext_length / block + 1) * block]);
    if (!buffer) return ENCRYPTION_ENCRYPT_FAILED;
    int updated = 0;
    int finished = 0;
    // For 20 bytes of AES input, update writes 16 and final writes the padded last block behind
    // them, giving 32.
    if (EVP_EncryptUpdate(ctx.get(), buffer.get(), &updated, plaintext, plaintext_length) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), buffer.get() + updated, &finished) != 1) {
        return ENCRYPTION_ENCRYPT_FAILED;
    }
    *output = buffer.release();
    *output_length = updated + finished;
    return ENCRYPTION_OK;
}

int EncryptionManager::Decrypt(const unsigned char* ciphertext, int32_t ciphertext_length,
                               unsigned char* output, int32_t* inout_length, CipherType type,
                               const unsigned char* key, int32_t key_length,
                               const unsigned char* iv, int32_t iv_length) const {
    const int checked =
        CheckParameters(ciphertext, ciphertext_length, type, key, key_length, iv, iv_length);
    if (checked != ENCRYPTION_OK) return checked;
    // Success and a failed decryption both overwrite *inout_length, so it must be set again before
    // every call.
    if (output == nullptr || inout_length == nullptr || *inout_length != ciphertext_length) {
        return ENCRYPTION_BAD_OUTPUT;
    }
    const EVP_CIPHER* cipher = CipherOf(type);
    CipherContext ctx = NewContext();
    if (cipher == nullptr || !ctx) return ENCRYPTION_DECRYPT_UNAVAILABLE;
    *inout_length = 0;
    // Padding is held back until the final step, so update and final together never write
    // more than the ciphertext length.
    int updated = 0;
    int finished = 0;
    // With 32 bytes of AES ciphertext made from 20, update writes 16 and final adds the remaining
    // 4. Ciphertext that is not a whole number of blocks fails in the final step, when output may
    // already hold decrypted bytes; after a failure its contents mean nothing.
    if (!InitContext(ctx.get(), cipher, false, key, key_length, iv) ||
        EVP_DecryptUpdate(ctx.get(), output, &updated, ciphertext, ciphertext_length) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), output + updated, &finished) != 1) {
        return ENCRYPTION_DECRYPT_FAILED;
    }
    *inout_length = updated + finished;
    return ENCRYPTION_OK;
}
