#include "platform/eusign/CertificateChains.h"
#include "platform/eusign/LibraryState.h"
#include "platform/eusign/RevocationValues.h"

#include <algorithm>
#include <memory>

namespace {

using namespace eusign;

constexpr char SignedWithoutRevocationCheck[] = "Стан сертифіката підписувача перед підписом не з'ясовано: ";
constexpr char VerifiedWithoutRevocationCheck[] = "Стан сертифіката підписувача не з'ясовано: ";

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
    case RevocationStatus::Indeterminate:
        // An answer that failed its checks (forged, wrongly signed) refuses under either policy.
        NoteSources(Outcome, {}, true);
        note = Outcome.NotesText();
        return RevocationIndeterminate;
    case RevocationStatus::Unknown:
        if (mode == RevocationPolicy::Hard) {
            NoteSources(Outcome, {}, true);
            note = Outcome.NotesText();
            return RevocationIndeterminate;
        }
        [[fallthrough]];
    case RevocationStatus::SourceUnreachable:
        // Each source that gave no current status is said once for its run of failures.
        NoteSources(Outcome, SignedWithoutRevocationCheck);
        if (Outcome.Failed.empty())
            NoteFailure(SignedWithoutRevocationCheck + Outcome.NotesText(),
                SignedWithoutRevocationCheck + Outcome.NotesText());
        return LibraryCode::Success;
    case RevocationStatus::Good:
    case RevocationStatus::NotChecked:
        NoteSources(Outcome, {});
        break;
    }
    return LibraryCode::Success;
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
    // What the signature carries says nothing current (soft): the sources are asked.
    if (outcome.Status == RevocationStatus::NotChecked
        || outcome.Status == RevocationStatus::SourceUnreachable) {
        std::vector<std::string> carriedNotes = std::move(outcome.Notes);
        outcome = revocation.Check(query);
        outcome.Notes.insert(outcome.Notes.begin(), carriedNotes.begin(), carriedNotes.end());
    }
    ERR_clear_error();
    switch (outcome.Status) {
    case RevocationStatus::Revoked:
        note = outcome.NotesText();
        return SignerRevoked;
    case RevocationStatus::Unknown:
    case RevocationStatus::Indeterminate:
        NoteSources(outcome, {}, true);
        note = outcome.NotesText();
        return RevocationIndeterminate;
    case RevocationStatus::SourceUnreachable:
        // Soft: no source gave a current status (none answered, or only out of date): a line
        // for each such source, once for its run of failures; the verbose journal has them all.
        NoteSources(outcome, VerifiedWithoutRevocationCheck);
        if (outcome.Failed.empty())
            NoteFailure(VerifiedWithoutRevocationCheck + outcome.NotesText(),
                VerifiedWithoutRevocationCheck + outcome.NotesText());
        note
            += (note.empty() ? "" : "; ") + std::string(VerifiedWithoutRevocationCheck) + outcome.NotesText();
        return LibraryCode::Success;
    case RevocationStatus::Good:
    case RevocationStatus::NotChecked:
        NoteSources(outcome, {});
        break;
    }
    return LibraryCode::Success;
}
