// Any bytes as a certificate revocation list from the fuzzing signer's distribution point (DER or
// PEM), checked as a fetched list and as one carried in a long-term signature. A list that is
// believed must say good or revoked; one that is not must say why.

#include "RevocationFuzzing.h"
#include "platform/eusign/CrlFetch.h"

#include <cstdint>
#include <cstdlib>

namespace {

X509* ca = nullptr;
X509* signer = nullptr;
std::time_t seedTime = 0;
eusign::RevocationChecker* checker = nullptr;

void CheckAnswer(const eusign::RevocationAnswer& Answer)
{
    const bool believed
        = Answer.Verdict == eusign::AnswerVerdict::Good || Answer.Verdict == eusign::AnswerVerdict::Revoked;
    if (believed != Answer.Problem.empty() || Answer.Verdict == eusign::AnswerVerdict::Unknown
        || Answer.Verdict == eusign::AnswerVerdict::Declined)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ca = revocationfuzz::LoadCertificate("ca.pem");
    signer = revocationfuzz::LoadCertificate("signer.pem");
    seedTime = revocationfuzz::SeedTime();
    static revocationfuzz::NoTransport transport;
    checker = new eusign::RevocationChecker(transport, {}, [] { return seedTime; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const eusign::X509CrlPtr crl = eusign::ParseCrl(Data, Size);
    if (crl) {
        eusign::FreshnessRule online;
        online.Now = seedTime;
        online.StatusTime = seedTime;
        CheckAnswer(eusign::CheckCrl(crl.get(), signer, ca, online));
        eusign::FreshnessRule embedded = online;
        embedded.Embedded = true;
        CheckAnswer(eusign::CheckCrl(crl.get(), signer, ca, embedded));
    }
    eusign::RevocationValues values;
    values.Crls.emplace_back(Data, Data + Size);
    const eusign::RevocationOutcome outcome
        = checker->CheckEmbedded({ signer, ca, nullptr, seedTime, eusign::RevocationPolicy::Hard }, values);
    if (!crl && outcome.Status != eusign::RevocationStatus::NotChecked)
        std::abort(); // what is no list says nothing
    return 0;
}
