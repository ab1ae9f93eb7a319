#include "platform/eusign/LibraryState.h"

#include "platform/eusign/CertificateChains.h"

namespace {

constexpr char SignedWithoutTimeStamp[]
    = "Підпис створено без позначки часу: жоден сервер позначок часу не надав перевіреної позначки часу (";
constexpr char LongTermSignedWithoutTimeStamp[]
    = "Підпис створено без позначки часу, рівня B (без даних для довготривалої перевірки): жоден сервер "
      "позначок часу не надав перевіреної позначки часу (";
constexpr char UntrustedForLongTerm[]
    = "ланцюжок сертифіката підписувача не сягає довірених сертифікатів, тож даних про його стан немає";

std::string AuthorityNote(const std::string& Url, const std::string& Cause)
{
    return Url.empty() ? Cause : "Сервер позначок часу " + Url + ": " + Cause;
}

// Why an authority's reply was not taken, in Ukrainian, with OpenSSL's reasons (Why) after it.
std::string ReplyCause(TimeStampReply Reply, const std::string& Why)
{
    const std::string detail = Why.empty() ? std::string() : " (" + Why + ")";
    switch (Reply) {
    case TimeStampReply::Malformed:
        return "відповідь не є відповіддю сервера позначок часу" + detail;
    case TimeStampReply::Refused:
        return "сервер відмовив у позначці часу" + detail;
    case TimeStampReply::Invalid:
        return "позначка часу не перевіряється" + detail;
    case TimeStampReply::Token:
        break;
    }
    return detail;
}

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
    // Level T and LT with at least one authority: time-stamped; LT then carries the evidence of
    // both chains, or, when no time stamp was had and the policy signs all the same, nothing of it:
    // a clean baseline B signature.
    const bool stamped = policy.Level != SignatureLevel::B && !policy.Authorities.empty();
    const bool longTerm = stamped && policy.Level == SignatureLevel::LT;
    LongTermEvidence evidence;
    StampOutcome stampOutcome = StampOutcome::Unstamped;
    const std::time_t signingTime = std::time(nullptr);
    const SignatureStamper stamper
        = [&](const std::uint8_t* Signature, std::size_t SignatureLength, std::vector<std::uint8_t>& Token) {
              stampOutcome = StampSignature(
                  Signature, SignatureLength, signingTime, longTerm ? &evidence : nullptr, Token);
              return stampOutcome;
          };
    std::vector<std::uint8_t> der;
    if (!Sign(key->Material, der, stamped ? &stamper : nullptr))
        return stampOutcome == StampOutcome::Refused ? TimeStampUnavailable : SigningFailed;
    if (longTerm && stampOutcome == StampOutcome::Stamped) {
        // The signer's chain and its evidence, issued after the time stamp.
        if (!GatherChainEvidence(key->Material.Certificate.get(), key->Material.Chain.get(), evidence)) {
            note = UntrustedForLongTerm;
            return RevocationDataMissing;
        }
        if (const int code = DecideLongTermEvidence(evidence); code != LibraryCode::Success)
            return code;
        if (const int code = AddLongTermEvidence(der, evidence); code != LibraryCode::Success)
            return code;
    }
    SetSignatureResult(std::move(der), SignatureText, ResultBytes, ResultLength);
    return LibraryCode::Success;
}

StampOutcome EuSignLibrary::State::StampSignature(const std::uint8_t* Signature, std::size_t Length,
    std::time_t SigningTime, LongTermEvidence* Evidence, std::vector<std::uint8_t>& Token)
{
    // The authorities that failed, each with why.
    std::vector<std::pair<std::string, std::string>> failed;
    const auto failures = [&failed] {
        std::string text;
        for (const auto& [url, cause] : failed)
            text += (text.empty() ? "" : "; ") + AuthorityNote(url, cause);
        return text;
    };
    if (EnsureTrustStore() == LibraryCode::Success) {
        for (const std::string& url : policy.Authorities) {
            // A query of its own for each authority: a fresh nonce, so that no reply meant for
            // another query can pass.
            TimeStampQuery query;
            if (!MakeTimeStampQuery(Signature, Length, query)) {
                failed.emplace_back(url, "не вдалося скласти запит");
                continue;
            }
            std::vector<std::uint8_t> reply;
            std::string why;
            if (!transport) {
                failed.emplace_back(url, "немає транспорту для запитів позначок часу");
                continue;
            }
            if (!transport(url, query.Der, policy.Timeout, reply, why)) {
                failed.emplace_back(url, "недоступний (" + why + ")");
                continue;
            }
            const TimeStampReply checked = CheckTimeStampReply(
                reply.data(), reply.size(), query, trustStore.get(), Token, why, &timeStampAuthorities);
            if (checked != TimeStampReply::Token) {
                failed.emplace_back(url, ReplyCause(checked, why));
                continue;
            }
            // A token whose time does not fit the signature's is no evidence of it.
            const std::optional<std::time_t> stampTime = TimeStampTokenTime(Token);
            const std::string wrongTime = stampTime
                ? TimeStampTimeProblem(*stampTime, SigningTime, std::time(nullptr), ClockTolerance)
                : std::string("час позначки не читається");
            if (!wrongTime.empty()) {
                failed.emplace_back(url, wrongTime);
                continue;
            }
            if (Evidence != nullptr) {
                // Level LT: the authority's chain and its evidence; a revoked certificate in it
                // makes the token worthless.
                *Evidence = LongTermEvidence {};
                Evidence->StampTime = *stampTime;
                X509Ptr authority;
                X509StackPtr carried;
                if (!TimeStampTokenSigner(Token, authority, carried)
                    || !GatherChainEvidence(authority.get(), carried.get(), *Evidence)) {
                    failed.emplace_back(url, "ланцюжок сертифіката сервера не сягає довірених сертифікатів");
                    continue;
                }
                if (!Evidence->Revoked.empty()) {
                    failed.emplace_back(url, Evidence->Revoked);
                    continue;
                }
            }
            // The failures before it are told, each once for its run; this one's run ends.
            for (const auto& [failedUrl, cause] : failed)
                NoteFailure(failedUrl, AuthorityNote(failedUrl, cause));
            NoteAnswered(url);
            stampFailureRun = false;
            return StampOutcome::Stamped;
        }
    } else {
        failed.emplace_back("", "сховище довірених сертифікатів не вдалося побудувати");
    }
    Token.clear();
    if (Evidence != nullptr)
        *Evidence = LongTermEvidence {};
    ERR_clear_error();
    note = failures();
    if (policy.OnFailure == TimeStampFailure::Refuse) {
        // The refusal's detailed journal line says it all; each authority's run is told once.
        for (const auto& [url, cause] : failed)
            NoteFailure(url, AuthorityNote(url, cause));
        return StampOutcome::Refused;
    }
    // Made without one: said once for a run of such signatures, until a time stamp is had again,
    // in one line with every authority's failure.
    if (!stampFailureRun)
        AddNotice(
            (Evidence != nullptr ? LongTermSignedWithoutTimeStamp : SignedWithoutTimeStamp) + note + ")");
    for (const auto& [url, cause] : failed)
        NoteFailure(url, {});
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
