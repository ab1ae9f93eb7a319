/*
 * Verifies CMS signatures, either over data fed in pieces through a begin, continue and end
 * sequence, or over content carried inside the signed message. The shared state holds the parsed
 * signature and the bytes gathered so far, and nothing is verified until the end call passes them
 * to VerifyCms in one piece. The one-call form drops a sequence in progress, so the two ways
 * cannot be interleaved.
 */
#include "platform/eusign/LibraryState.h"

int EuSignLibrary::EUVerifyDataBegin(
    const char* SignatureText, const std::uint8_t* Signature, std::uint32_t SignatureLength)
{
    return state->Run([&] {
        // This comes before the checks, so a begin that fails does not leave an earlier sequence
        // open to be continued.
        state->DropVerification();
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        CmsPtr cms;
        const int code = state->SignatureBytes(SignatureText, Signature, SignatureLength, cms);
        if (code == LibraryCode::Success)
            state->verifySignature = std::move(cms);
        return code;
    });
}

int EuSignLibrary::EUVerifyDataContinue(const std::uint8_t* Data, std::uint32_t DataLength)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (!state->verifySignature)
            return CallOrder;
        // A null pointer with length 0 is accepted and appends nothing. A bad pointer leaves the
        // sequence open, unlike too much data below.
        if (Data == nullptr && DataLength > 0)
            return BadParameter;
        // The limit is on the running total. With MaxDataSize - 10 bytes held, a piece of 10 still
        // fits, while a piece of 11 ends the sequence and a new begin is needed.
        if (state->verifyData.size() + DataLength > MaxDataSize) {
            state->DropVerification();
            return DataTooLarge;
        }
        state->verifyData.insert(state->verifyData.end(), Data, Data + DataLength);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUVerifyDataEnd(SignerInfo* Info)
{
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        if (!state->verifySignature)
            return CallOrder;
        // Signature and data leave the state before anything can fail, so the sequence is over
        // whatever the outcome, and a second end call returns CallOrder.
        const CmsPtr cms = std::move(state->verifySignature);
        const std::vector<std::uint8_t> data = std::move(state->verifyData);
        state->DropVerification();
        if (const int code = state->EnsureTrustStore(); code != LibraryCode::Success)
            return code;
        VerifiedSignature signature;
        int code
            = CodeOf(VerifyCms(cms.get(), &data, state->trustStore.get(), signature, state->trust.get()));
        if (code == LibraryCode::Success)
            code = state->CheckVerifiedSigner(cms.get(), signature);
        if (code == LibraryCode::Success)
            state->FillSigner(Info, signature);
        return code;
    });
}

int EuSignLibrary::EUVerifyDataInternal(const char* SignedText, const std::uint8_t* Signed,
    std::uint32_t SignedLength, std::uint8_t** ResultBytes, std::uint32_t* ResultLength, SignerInfo* Info)
{
    ClearCells(nullptr, ResultBytes, ResultLength);
    return state->Run([&] {
        state->DropVerification();
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        CmsPtr cms;
        if (const int code = state->SignatureBytes(SignedText, Signed, SignedLength, cms);
            code != LibraryCode::Success)
            return code;
        if (const int code = state->EnsureTrustStore(); code != LibraryCode::Success)
            return code;
        // No separate data is passed to VerifyCms here; the content comes back in
        // signature.Content.
        VerifiedSignature signature;
        int code
            = CodeOf(VerifyCms(cms.get(), nullptr, state->trustStore.get(), signature, state->trust.get()));
        if (code == LibraryCode::Success)
            code = state->CheckVerifiedSigner(cms.get(), signature);
        if (code != LibraryCode::Success)
            return code;
        // The data go out with a zero byte after them, so that text data can be read as it is.
        state->resultBytes = std::move(signature.Content);
        // The length is taken before the zero byte is added: content of 5 bytes gives a buffer of
        // 6 and a ResultLength of 5.
        const std::size_t length = state->resultBytes.size();
        state->resultBytes.push_back(0);
        // The caller gets a pointer into the state's own buffer, so it must be taken after
        // push_back, which may move the bytes.
        if (ResultBytes != nullptr)
            *ResultBytes = state->resultBytes.data();
        if (ResultLength != nullptr)
            *ResultLength = static_cast<std::uint32_t>(length);
        state->FillSigner(Info, signature);
        return LibraryCode::Success;
    });
}

void EuSignLibrary::EUFreeSignInfo(SignerInfo* Info)
{
    if (Info == nullptr)
        return;
    const std::lock_guard lock(state->mutex);
    // The entry is keyed by the address in Info, so a copy of the structure at another address
    // would not find it.
    state->signerTexts.erase(Info);
    *Info = SignerInfo {};
}
