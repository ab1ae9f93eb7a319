// SHA-256's own functions keep their state in a plain structure that can be copied, which the
// tagger needs; OpenSSL 3 marks them as deprecated in favour of EVP, whose contexts cannot be.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/eusign/PasswordTagger.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace eusign {

struct PasswordTagger::States {
    SHA256_CTX Inner {}; // after the key XOR ipad
    SHA256_CTX Outer {}; // after the key XOR opad
};

PasswordTagger::PasswordTagger()
    : states(std::make_unique<States>())
{
}

PasswordTagger::~PasswordTagger()
{
    Forget();
}

void PasswordTagger::Forget()
{
    OPENSSL_cleanse(states.get(), sizeof(States));
    ready = false;
}

std::optional<PasswordTag> PasswordTagger::Tag(std::string_view Password)
{
    if (!ready) {
        std::array<unsigned char, SHA256_CBLOCK> key {};
        // A 32-byte key, zero-padded to the block, as HMAC pads a key shorter than a block.
        if (RAND_bytes(key.data(), 32) != 1) {
            OPENSSL_cleanse(key.data(), key.size());
            return std::nullopt;
        }
        std::array<unsigned char, SHA256_CBLOCK> inner {};
        std::array<unsigned char, SHA256_CBLOCK> outer {};
        for (std::size_t i = 0; i < key.size(); ++i) {
            inner[i] = key[i] ^ 0x36;
            outer[i] = key[i] ^ 0x5C;
        }
        const bool made = SHA256_Init(&states->Inner) == 1
            && SHA256_Update(&states->Inner, inner.data(), inner.size()) == 1
            && SHA256_Init(&states->Outer) == 1
            && SHA256_Update(&states->Outer, outer.data(), outer.size()) == 1;
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(inner.data(), inner.size());
        OPENSSL_cleanse(outer.data(), outer.size());
        if (!made)
            return std::nullopt;
        ready = true;
    }
    SHA256_CTX work = states->Inner;
    PasswordTag innerDigest {};
    PasswordTag tag {};
    bool made = SHA256_Update(&work, Password.data(), Password.size()) == 1
        && SHA256_Final(innerDigest.data(), &work) == 1;
    work = states->Outer;
    made = made && SHA256_Update(&work, innerDigest.data(), innerDigest.size()) == 1
        && SHA256_Final(tag.data(), &work) == 1;
    OPENSSL_cleanse(&work, sizeof work);
    OPENSSL_cleanse(innerDigest.data(), innerDigest.size());
    if (!made)
        return std::nullopt;
    return tag;
}

} // namespace eusign
