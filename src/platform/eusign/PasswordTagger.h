#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace eusign {

using PasswordTag = std::array<std::uint8_t, 32>;

// Tags passwords with HMAC-SHA-256 under a random key drawn at the first tag, so that a password
// can be recognised again without being kept. The key's inner and outer hash states are worked out
// once; a tag then costs two SHA-256 blocks and no allocation, where OpenSSL's HMAC copies its
// hash contexts through the provider each time (most of what a forced re-read of the same key
// cost). Not for use by two threads at once.
class PasswordTagger {
public:
    PasswordTagger();
    ~PasswordTagger();
    PasswordTagger(const PasswordTagger&) = delete;
    PasswordTagger& operator=(const PasswordTagger&) = delete;

    // The tag of Password; empty when no random key can be drawn.
    std::optional<PasswordTag> Tag(std::string_view Password);
    // Forgets the key: tags made from now on differ from those made before.
    void Forget();

private:
    struct States;
    std::unique_ptr<States> states;
    bool ready = false;
};

} // namespace eusign
