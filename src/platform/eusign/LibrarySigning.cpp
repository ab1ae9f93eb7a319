#include "platform/eusign/LibraryState.h"

namespace {

constexpr char SignedWithoutTimeStamp[]
    = "Підпис створено без позначки часу: жоден сервер позначок часу не надав перевіреної позначки часу (";

} // namespace

int EuSignLibrary::State::MakeSignature(const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    return MakeSignature(
        [&](KeyMaterial& Key, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper) {
            return SignCms(Key, Data, Length, Detached, IncludeCertificates, Der, Stamper);
        },
        SignatureText, ResultBytes, ResultLength);
}

int EuSignLibrary::State::MakeSignature(
    const SignatureMaker& Sign, char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    signingNotice.clear();
    // A revoked key never signs.
    RevocationOutcome revocationOutcome;
    if (const int code = CheckSignerRevocation(revocationOutcome); code != LibraryCode::Success)
        return code;
    // Level T and LT with at least one authority: time-stamped.
    const bool stamped = policy.Level != SignatureLevel::B && !policy.Authorities.empty();
    bool refused = false;
    const SignatureStamper stamper = [this, &refused](const std::uint8_t* Signature,
                                         std::size_t SignatureLength, std::vector<std::uint8_t>& Token) {
        const StampOutcome outcome = StampSignature(Signature, SignatureLength, Token);
        refused = outcome == StampOutcome::Refused;
        return outcome;
    };
    std::vector<std::uint8_t> der;
    if (!Sign(key->Material, der, stamped ? &stamper : nullptr))
        return refused ? TimeStampUnavailable : SigningFailed;
    // LT: the chain and the signer's revocation data travel with the signature.
    if (policy.Level == SignatureLevel::LT)
        if (const int code = AddLongTermEvidence(der, revocationOutcome); code != LibraryCode::Success)
            return code;
    SetSignatureResult(std::move(der), SignatureText, ResultBytes, ResultLength);
    return LibraryCode::Success;
}

StampOutcome EuSignLibrary::State::StampSignature(
    const std::uint8_t* Signature, std::size_t Length, std::vector<std::uint8_t>& Token)
{
    std::string failures;
    const auto failure = [&failures](const std::string& Url, const std::string& Why) {
        failures += (failures.empty() ? "" : "; ") + Url + ": " + Why;
    };
    if (EnsureTrustStore() == LibraryCode::Success) {
        for (const std::string& url : policy.Authorities) {
            // A query of its own for each authority: a fresh nonce, so that no reply meant for
            // another query can pass.
            TimeStampQuery query;
            if (!MakeTimeStampQuery(Signature, Length, query)) {
                failure(url, "the query cannot be made");
                continue;
            }
            std::vector<std::uint8_t> reply;
            std::string why;
            if (!transport) {
                failure(url, "no transport for time-stamp queries");
                continue;
            }
            if (!transport(url, query.Der, policy.Timeout, reply, why)) {
                failure(url, why);
                continue;
            }
            if (CheckTimeStampReply(
                    reply.data(), reply.size(), query, trustStore.get(), Token, why, &timeStampAuthorities)
                == TimeStampReply::Token) {
                stampFailureRun = false;
                return StampOutcome::Stamped;
            }
            failure(url, why);
        }
    } else {
        failure("trust store", "cannot be built");
    }
    ERR_clear_error();
    note = failures;
    if (policy.OnFailure == TimeStampFailure::Refuse)
        return StampOutcome::Refused;
    // Made without one: said once for a run of such signatures, until a time stamp is had again.
    if (!stampFailureRun)
        signingNotice = SignedWithoutTimeStamp + failures + ")";
    stampFailureRun = true;
    return StampOutcome::Unstamped;
}

int EuSignLibrary::EUSignDataContinue(const std::uint8_t* Data, std::uint32_t DataLength)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (!state->key)
            return NoKeyRead;
        if (Data == nullptr && DataLength > 0)
            return BadParameter;
        if (state->signData.size() + DataLength > MaxDataSize) {
            state->signData.clear();
            return DataTooLarge;
        }
        state->signData.insert(state->signData.end(), Data, Data + DataLength);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUSignDataEnd(
    char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    ClearCells(SignatureText, ResultBytes, ResultLength);
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        const std::vector<std::uint8_t> data = std::move(state->signData);
        state->signData.clear();
        if (!state->key)
            return NoKeyRead;
        return state->MakeSignature(
            data.data(), data.size(), true, true, SignatureText, ResultBytes, ResultLength);
    });
}

int EuSignLibrary::EUSignDataInternal(std::int32_t AppendCert, const std::uint8_t* Data,
    std::uint32_t DataLength, char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    ClearCells(SignatureText, ResultBytes, ResultLength);
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        if (!state->key)
            return NoKeyRead;
        if (Data == nullptr && DataLength > 0)
            return BadParameter;
        if (DataLength > MaxDataSize)
            return DataTooLarge;
        return state->MakeSignature(
            Data, DataLength, false, AppendCert != 0, SignatureText, ResultBytes, ResultLength);
    });
}
