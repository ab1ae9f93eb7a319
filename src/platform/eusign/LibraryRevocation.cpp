#include "platform/eusign/LibraryState.h"
#include "platform/eusign/RevocationValues.h"

#include <algorithm>
#include <memory>

namespace {

using namespace eusign;

constexpr char SignedWithoutRevocationCheck[] = "Стан сертифіката підписувача перед підписом не з'ясовано: ";
constexpr char VerifiedWithoutRevocationCheck[] = "Стан сертифіката підписувача не з'ясовано: ";
constexpr char NoLongTermEvidence[]
    = "немає відповіді OCSP чи списку відкликаних сертифікатів, які можна вкласти в підпис";

// The chain of Certificate to Store at Time, with Untrusted as possible intermediates; null when
// it does not hold. Revocation is left out of this check: the checker decides it, at the time asked
// about, whereas the store's CRLs are judged at that time too and a CRL newer than a past time
// would fail the chain.
X509StackPtr ChainAt(X509* Certificate, STACK_OF(X509) * Untrusted, X509_STORE* Store, std::time_t Time)
{
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), Store, Certificate, Untrusted) != 1)
        return nullptr;
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_clear_flags(parameters, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_VERIFY_PARAM_set_time(parameters, Time);
    X509StackPtr chain;
    if (X509_verify_cert(context.get()) == 1)
        chain.reset(X509_STORE_CTX_get1_chain(context.get()));
    ERR_clear_error();
    return chain;
}

} // namespace

int EuSignLibrary::State::CheckSignerRevocation(RevocationOutcome& Outcome)
{
    Outcome = RevocationOutcome {};
    if (const int code = EnsureTrustStore(); code != LibraryCode::Success)
        return code;
    const std::shared_ptr<const TrustStoreBuild> build = trust;
    const std::time_t now = std::time(nullptr);
    X509* certificate = key->Material.Certificate.get();
    const SignerStatusCache::Found found = signerStatus.Find(build->Number(), now);
    if (found.Status && found.Status->OutcomeKept) {
        Outcome = found.Status->Outcome;
        return LibraryCode::Success;
    }
    // The chain holds or fails alike until a certificate of the key or of the store enters or
    // leaves its validity period.
    const std::time_t chainUntil = std::min(build->NextValidityChange(now),
        SignerStatusCache::NextValidityChange(certificate, key->Material.Chain.get(), now));
    auto status = std::make_shared<SignerStatus>();
    if (found.Status && found.Status->Chain)
        status->Chain.reset(X509_chain_up_ref(found.Status->Chain.get()));
    else if (!found.Status)
        status->Chain = ChainAt(certificate, key->Material.Chain.get(), build->Store(), now);
    const X509StackPtr& chain = status->Chain;
    // An untrusted certificate's sources are not asked; a certificate trusted by itself has no
    // issuer here to check its status with.
    if (!chain || sk_X509_num(chain.get()) < 2) {
        status->OutcomeKept = true;
        signerStatus.Keep(found.Key, build->Number(), now, chainUntil, std::move(status));
        return LibraryCode::Success;
    }
    const RevocationPolicy mode
        = policy.Revocation == RevocationMode::Hard ? RevocationPolicy::Hard : RevocationPolicy::Soft;
    Outcome = revocation.Check({ certificate, sk_X509_value(chain.get(), 1), build->Store(), now, mode });
    // A good status is kept until its answer's next update; none to check until the store changes.
    std::time_t until = chainUntil;
    if (Outcome.Status == RevocationStatus::Good && Outcome.ValidUntil > now) {
        status->OutcomeKept = true;
        until = std::min(until, Outcome.ValidUntil);
    } else if (Outcome.Status == RevocationStatus::NotChecked) {
        status->OutcomeKept = true;
    }
    if (status->OutcomeKept)
        status->Outcome = Outcome;
    signerStatus.Keep(found.Key, build->Number(), now, until, std::move(status));
    switch (Outcome.Status) {
    case RevocationStatus::Revoked:
        note = Outcome.NotesText();
        return SignerRevoked;
    case RevocationStatus::Unknown:
    case RevocationStatus::Indeterminate:
        if (mode == RevocationPolicy::Hard) {
            note = Outcome.NotesText();
            return RevocationIndeterminate;
        }
        [[fallthrough]];
    case RevocationStatus::SourceUnreachable:
        signingNotice = SignedWithoutRevocationCheck + Outcome.NotesText();
        return LibraryCode::Success;
    case RevocationStatus::Good:
    case RevocationStatus::NotChecked:
        break;
    }
    return LibraryCode::Success;
}

int EuSignLibrary::State::AddLongTermEvidence(
    std::vector<std::uint8_t>& Der, const RevocationOutcome& Outcome)
{
    if (Outcome.EvidenceKind == RevocationEvidenceKind::None || Outcome.Evidence.empty()) {
        const std::string notes = Outcome.NotesText();
        note = NoLongTermEvidence + (notes.empty() ? std::string() : " (" + notes + ")");
        return RevocationDataMissing;
    }
    RevocationValues values;
    if (Outcome.EvidenceKind == RevocationEvidenceKind::OcspResponse)
        values.OcspResponses.push_back(Outcome.Evidence);
    else
        values.Crls.push_back(Outcome.Evidence);
    // The whole chain, the trusted root included, so that it can be followed offline.
    std::vector<std::vector<std::uint8_t>> certificates;
    const X509StackPtr chain = ChainAt(
        key->Material.Certificate.get(), key->Material.Chain.get(), trustStore.get(), std::time(nullptr));
    if (chain)
        for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
            std::vector<std::uint8_t> der;
            if (EncodeDer<X509>(sk_X509_value(chain.get(), i), i2d_X509, der))
                certificates.push_back(std::move(der));
        }
    return AddLongTermValues(Der, certificates, values) ? LibraryCode::Success : SigningFailed;
}

int EuSignLibrary::State::CheckVerifiedSigner(CMS_ContentInfo* Cms, const VerifiedSignature& Signature)
{
    // At the time stamp's time when the signature has one, else now.
    const std::time_t time = Signature.FromTimeStamp && Signature.SigningTime
        ? static_cast<std::time_t>(*Signature.SigningTime)
        : std::time(nullptr);
    // The chain that the signature's check followed, at the same time; built again only when the
    // check did not keep it.
    X509StackPtr built;
    if (!Signature.Chain) {
        const X509StackPtr certificates(CMS_get1_certs(Cms));
        built = ChainAt(Signature.Signer.get(), certificates.get(), trustStore.get(), time);
    }
    STACK_OF(X509)* chain = Signature.Chain ? Signature.Chain.get() : built.get();
    if (chain == nullptr || sk_X509_num(chain) < 2)
        return LibraryCode::Success;
    const RevocationPolicy mode
        = policy.Revocation == RevocationMode::Hard ? RevocationPolicy::Hard : RevocationPolicy::Soft;
    const RevocationQuery query { Signature.Signer.get(), sk_X509_value(chain, 1), trustStore.get(), time,
        mode };
    RevocationOutcome outcome;
    RevocationValues carried;
    if (ReadRevocationValues(Cms, carried) && (!carried.OcspResponses.empty() || !carried.Crls.empty()))
        outcome = revocation.CheckEmbedded(query, carried);
    if (outcome.Status == RevocationStatus::NotChecked)
        outcome = revocation.Check(query);
    ERR_clear_error();
    switch (outcome.Status) {
    case RevocationStatus::Revoked:
        note = outcome.NotesText();
        return SignerRevoked;
    case RevocationStatus::Unknown:
    case RevocationStatus::Indeterminate:
        note = outcome.NotesText();
        return RevocationIndeterminate;
    case RevocationStatus::SourceUnreachable:
        note
            += (note.empty() ? "" : "; ") + std::string(VerifiedWithoutRevocationCheck) + outcome.NotesText();
        return LibraryCode::Success;
    case RevocationStatus::Good:
    case RevocationStatus::NotChecked:
        break;
    }
    return LibraryCode::Success;
}
