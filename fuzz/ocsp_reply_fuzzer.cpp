// Any bytes as an OCSP responder's reply about the fuzzing signer's certificate: as the answer to
// a request with a nonce, as one without, and as a reply carried in a long-term signature. A
// reply that is believed must say good, revoked or unknown; one that is not must say why.

#include "RevocationFuzzing.h"
#include "platform/eusign/OcspClient.h"

#include <cstdint>
#include <cstdlib>

namespace {

X509* ca = nullptr;
X509* signer = nullptr;
std::time_t seedTime = 0;
eusign::OcspRequestPtr request;
eusign::RevocationChecker* checker = nullptr;

void CheckAnswer(const eusign::RevocationAnswer& Answer)
{
    const bool refused = Answer.Verdict == eusign::AnswerVerdict::Refused
        || Answer.Verdict == eusign::AnswerVerdict::Declined
        || Answer.Verdict == eusign::AnswerVerdict::Stale;
    if (refused == Answer.Problem.empty())
        std::abort(); // a refusal says why; a belief needs no excuse
    if (Answer.Verdict == eusign::AnswerVerdict::Revoked && !Answer.Listed)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ca = revocationfuzz::LoadCertificate("ca.pem");
    signer = revocationfuzz::LoadCertificate("signer.pem");
    seedTime = revocationfuzz::SeedTime();
    auto query = eusign::MakeOcspRequest(signer, ca, EVP_sha256());
    if (!query)
        std::abort();
    request = std::move(query->Request);
    static revocationfuzz::NoTransport transport;
    checker = new eusign::RevocationChecker(transport, {}, [] { return seedTime; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    eusign::FreshnessRule online;
    online.Now = seedTime;
    online.StatusTime = seedTime;
    CheckAnswer(eusign::CheckOcspResponse(Data, Size, signer, ca, nullptr, online));
    CheckAnswer(eusign::CheckOcspResponse(Data, Size, signer, ca, request.get(), online));
    eusign::FreshnessRule embedded = online;
    embedded.Embedded = true;
    CheckAnswer(eusign::CheckOcspResponse(Data, Size, signer, ca, nullptr, embedded));

    eusign::RevocationValues values;
    values.OcspResponses.emplace_back(Data, Data + Size);
    const eusign::RevocationOutcome outcome
        = checker->CheckEmbedded({ signer, ca, nullptr, seedTime, eusign::RevocationPolicy::Hard }, values);
    const bool decided = outcome.Status == eusign::RevocationStatus::Good
        || outcome.Status == eusign::RevocationStatus::Revoked;
    if (decided && outcome.Evidence != values.OcspResponses.front())
        std::abort(); // what decided is what will be embedded
    if (!decided && outcome.Status != eusign::RevocationStatus::NotChecked && outcome.Notes.empty())
        std::abort();
    return 0;
}
