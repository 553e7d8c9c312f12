#pragma once
// Block ciphers in CBC mode with PKCS#7 padding, one buffer per call, no state kept between
// calls. Key and IV are supplied by the caller and never stored.

#include <cstdint>

typedef int32_t CipherType;
constexpr CipherType CIPHER_AES_128_CBC = 0;  // key 16, IV 16
constexpr CipherType CIPHER_AES_192_CBC = 1;  // key 24, IV 16
constexpr CipherType CIPHER_AES_256_CBC = 2;  // key 32, IV 16
constexpr CipherType CIPHER_BF_128_CBC = 3;   // Blowfish, key 16, IV 8
constexpr CipherType CIPHER_BF_256_CBC = 4;   // Blowfish, key 32, IV 8
constexpr CipherType CIPHER_BF_448_CBC = 5;   // Blowfish, key 56, IV 8; also every unknown type
constexpr CipherType CIPHER_NONE = 255;       // refused by every operation

// Results of EncryptionManager operations.
constexpr int ENCRYPTION_OK = 0;
constexpr int ENCRYPTION_NO_CIPHER_TYPE = -254;
constexpr int ENCRYPTION_NO_DATA = -255;
constexpr int ENCRYPTION_NO_KEY = -256;
constexpr int ENCRYPTION_BAD_KEY_LENGTH = -257;
constexpr int ENCRYPTION_BAD_IV_LENGTH = -258;
constexpr int ENCRYPTION_ENCRYPT_UNAVAILABLE = -259;
constexpr int ENCRYPTION_ENCRYPT_FAILED = -260;
constexpr int ENCRYPTION_NO_IV = -261;
constexpr int ENCRYPTION_BAD_OUTPUT = -262;
constexpr int ENCRYPTION_DECRYPT_UNAVAILABLE = -263;
constexpr int ENCRYPTION_DECRYPT_FAILED = -264;

// Cipher choice handed from a file's owner to the file store. The key and IV bytes are lent:
// they must outlive every use of the record. A default record is refused (-254).
class EncryptionParams {
public:
    EncryptionParams();

    EncryptionParams& SetType(CipherType type);
    EncryptionParams& SetKey(const unsigned char* key);
    EncryptionParams& SetIv(const unsigned char* iv);
    EncryptionParams& SetKeyLength(int32_t length);
    EncryptionParams& SetIvLength(int32_t length);

    CipherType GetType() const;
    const unsigned char* GetKey() const;
    const unsigned char* GetIv() const;
    int32_t GetKeyLength() const;
    int32_t GetIvLength() const;

private:
    CipherType m_type;
    const unsigned char* m_key;
    const unsigned char* m_iv;
    int32_t m_key_length;
    int32_t m_iv_length;
};

// Safe to use from several threads, one instance per thread.
class EncryptionManager {
public:
    EncryptionManager();
    virtual ~EncryptionManager();

    EncryptionManager(const EncryptionManager&) = delete;
    EncryptionManager& operator=(const EncryptionManager&) = delete;

    // First failing test decides: -254 type none, -255 no data (null or length below 1),
    // -256 no key, -261 no IV, -257 key length, -258 IV length.
    int CheckParameters(const unsigned char* data, int32_t data_length, CipherType type,
                        const unsigned char* key, int32_t key_length, const unsigned char* iv,
                        int32_t iv_length) const;

    // On 0, *output is a new buffer of *output_length bytes (a whole number of cipher blocks,
    // always longer than the plaintext) that the caller releases with delete[].
    // Otherwise *output is null, or untouched when the parameters were refused.
    int Encrypt(const unsigned char* plaintext, int32_t plaintext_length, unsigned char** output,
                int32_t* output_length, CipherType type, const unsigned char* key,
                int32_t key_length, const unsigned char* iv, int32_t iv_length) const;

    // output must hold at least ciphertext_length bytes and *inout_length must equal
    // ciphertext_length (-262 otherwise); on 0 it holds the plaintext length. The output is not
    // zero-terminated. A wrong key or damaged text is noticed only through invalid padding.
    int Decrypt(const unsigned char* ciphertext, int32_t ciphertext_length, unsigned char* output,
                int32_t* inout_length, CipherType type, const unsigned char* key,
                int32_t key_length, const unsigned char* iv, int32_t iv_length) const;
};
