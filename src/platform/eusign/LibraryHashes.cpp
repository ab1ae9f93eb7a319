// Signing and verifying a document the caller digested, for documents too large to hand over.
#include "platform/eusign/LibraryState.h"

int EuSignLibrary::EUSignHash(const std::uint8_t* Hash, std::uint32_t HashLength, char** SignatureText,
    std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    // Runs ahead of the checks, so it also happens on calls that are then refused.
    ClearCells(SignatureText, ResultBytes, ResultLength);
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        if (!state->key)
            return NoKeyRead;
        // The length alone selects the digest algorithm, so a length that fits none is refused
        // before anything is signed.
        if (Hash == nullptr || DigestOfLength(HashLength) == nullptr)
            return BadParameter;
        // MakeSignature gets the signing step as a callback. It captures Hash by reference, so it
        // may run only while this call lasts.
        return state->MakeSignature(
            [&](KeyMaterial& Key, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper) {
                return SignDigestCms(Key, Hash, HashLength, Der, Stamper);
            },
            SignatureText, ResultBytes, ResultLength);
    });
}

int EuSignLibrary::EUVerifyHash(const std::uint8_t* Hash, std::uint32_t HashLength, const char* SignatureText,
    const std::uint8_t* Signature, std::uint32_t SignatureLength, SignerInfo* Info)
{
    return state->Run([&] {
        // Comes before the checks, so that the outcome of an earlier verification does not outlive
        // a call that fails.
        state->DropVerification();
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        if (Hash == nullptr || DigestOfLength(HashLength) == nullptr)
            return BadParameter;
        CmsPtr cms;
        // The signature is decoded before the trust store is needed, so malformed input returns
        // early with its own code.
        if (const int code = state->SignatureBytes(SignatureText, Signature, SignatureLength, cms);
            code != LibraryCode::Success)
            return code;
        if (const int code = state->EnsureTrustStore(); code != LibraryCode::Success)
            return code;
        const std::vector<std::uint8_t> digest(Hash, Hash + HashLength);
        VerifiedSignature signature;
        // Each step runs only if the one before it succeeded: first the signature against the
        // digest, then the signer. Info is therefore filled only for a signature that passed both.
        int code = CodeOf(
            VerifyCmsDigest(cms.get(), digest, state->trustStore.get(), signature, state->trust.get()));
        if (code == LibraryCode::Success)
            code = state->CheckVerifiedSigner(cms.get(), signature);
        if (code == LibraryCode::Success)
            state->FillSigner(Info, signature);
        return code;
    });
}
