#pragma once

#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/Revocation.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

// What the check before a signature found for the key that is ready: its certificate's chain to
// the trust store, and its revocation status. It depends only on the key, the trust store's build
// and the time, so it is kept until the key goes, the store is built anew, or a moment comes at
// which it could turn out otherwise (a certificate entering or leaving its validity period, the
// next update of the answer that decided). Only what needs no source asked again is kept: a good
// status, or none to check; a revoked, unknown or unreachable one is asked about again each time.
// Fetching is none of its business: the revocation checker fetches and keeps answers of its own.
namespace eusign {

struct SignerStatus {
    X509StackPtr Chain; // null when the chain does not hold
    bool OutcomeKept = false; // Outcome holds too; otherwise only the chain does
    RevocationOutcome Outcome; // Good or NotChecked
};

class SignerStatusCache {
public:
    // What was kept, and which key it was for.
    struct Found {
        std::shared_ptr<const SignerStatus> Status; // null when nothing holds for Build at Now
        std::uint64_t Key = 0;
    };

    // What holds for the store's build Build at Now.
    Found Find(std::uint64_t Build, std::time_t Now) const;
    // Keeps Status for Build from Now until just before Until; ignored when the key changed since
    // Key was found.
    void Keep(std::uint64_t Key, std::uint64_t Build, std::time_t Now, std::time_t Until,
        std::shared_ptr<const SignerStatus> Status);
    // The key changed: nothing kept holds.
    void Clear();

    // The first moment after Now at which Certificate or one of Chain enters or leaves its validity
    // period; the latest time there is when none does.
    static std::time_t NextValidityChange(X509* Certificate, STACK_OF(X509) * Chain, std::time_t Now);

private:
    mutable std::mutex mutex;
    std::uint64_t key = 1;
    std::uint64_t build = 0;
    std::time_t from = 0;
    std::time_t until = 0;
    std::shared_ptr<const SignerStatus> status;
};

} // namespace eusign
