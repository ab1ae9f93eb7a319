/*
 * Gathers the certificates and revocation answers that a long-term signature carries, judges
 * whether they suffice, and writes them into the signature. The three steps hand one
 * LongTermEvidence on: gathering only records what it found for each certificate, and the decision
 * turns that into a result code according to the policy. Gathering can be repeated on the same
 * evidence for further certificates, since duplicates are left out. Alongside, failingSources
 * remembers which sources and certificates are failing, so that the user is told once per run of
 * failures and not at each signature.
 */
#include "platform/eusign/CertificateChains.h"
#include "platform/eusign/LibraryState.h"
#include "platform/eusign/RevocationValues.h"

#include <algorithm>

namespace {

using namespace eusign;

constexpr char NoLongTermEvidence[]
    = "немає відповіді OCSP чи списку відкликаних сертифікатів, які можна вкласти в підпис";
// This text and the next end in an open quotation mark; the certificate's name and the closing
// mark are appended when the message is put together.
constexpr char SignedWithoutEvidenceOf[] = "Підпис рівня LT створено без даних про стан сертифіката \"";
constexpr char NoEvidenceOf[] = "немає даних про стан сертифіката \"";
constexpr char NoSourceNamed[]
    = "сертифікат не називає жодного джерела даних про відкликання, а в довірених теках немає списку "
      "його видавця";

// The key of a certificate's run of missing evidence.
std::string CertificateKey(const std::string& Name)
{
    // The prefix keeps certificate names apart from the source addresses that share the
    // failingSources set.
    return "certificate:" + Name;
}

template <typename T> void AddMissing(std::vector<T>& Items, const T& Item)
{
    if (std::find(Items.begin(), Items.end(), Item) == Items.end())
        Items.push_back(Item);
}

} // namespace

bool EuSignLibrary::State::GatherChainEvidence(
    X509* Certificate, STACK_OF(X509) * Untrusted, LongTermEvidence& Evidence)
{
    // A chain that cannot be built returns false before anything is added to Evidence.
    const X509StackPtr chain = ChainAt(Certificate, Untrusted, trustStore.get(), std::time(nullptr));
    if (!chain)
        return false;
    // All certificates of the chain are embedded, the trust anchor included, although no status is
    // asked for the anchor below.
    for (std::vector<std::uint8_t>& der : ChainDer(chain.get()))
        AddMissing(Evidence.Certificates, der);
    const RevocationPolicy mode
        = policy.Revocation == RevocationMode::Hard ? RevocationPolicy::Hard : RevocationPolicy::Soft;
    // Every certificate but the last, the trust anchor, which nothing above it can revoke.
    for (int i = 0; i + 1 < sk_X509_num(chain.get()); ++i) {
        X509* certificate = sk_X509_value(chain.get(), i);
        std::vector<std::uint8_t> der;
        if (!EncodeDer<X509>(certificate, i2d_X509, der)
            || std::find(Evidence.Asked.begin(), Evidence.Asked.end(), der) != Evidence.Asked.end())
            continue;
        // Recorded before the query, whatever its outcome: an intermediate shared by two chains is
        // asked about once and shows up once in the lists below.
        Evidence.Asked.push_back(der);
        // The issuer is the next certificate up, which the loop's bound guarantees to exist. In a
        // chain of three, certificate 0 is checked against 1, and 1 against 2.
        RevocationQuery query { certificate, sk_X509_value(chain.get(), i + 1), trustStore.get(),
            Evidence.StampTime, mode };
        // The bound lies before the stamp time by the tolerance, so that an answer from a source
        // whose clock runs slightly behind is not turned down as too old.
        query.IssuedAfter = Evidence.StampTime - static_cast<std::time_t>(ClockTolerance.count());
        const RevocationOutcome outcome = revocation.Check(query);
        const std::string name = CertificateName(certificate);
        const std::string notes = outcome.NotesText();
        switch (outcome.Status) {
        case RevocationStatus::Good:
            NoteSources(outcome, {});
            // A good status is of use here only with an answer that can be embedded; without one
            // the certificate counts as missing evidence.
            if (outcome.EvidenceKind == RevocationEvidenceKind::OcspResponse)
                AddMissing(Evidence.Values.OcspResponses, outcome.Evidence);
            else if (outcome.EvidenceKind == RevocationEvidenceKind::Crl)
                AddMissing(Evidence.Values.Crls, outcome.Evidence);
            else
                Evidence.Missing.emplace_back(name, notes);
            break;
        case RevocationStatus::Revoked:
            // Only the first revoked certificate is named, as one is enough to refuse the
            // signature.
            if (Evidence.Revoked.empty())
                Evidence.Revoked
                    = "сертифікат \"" + name + "\" відкликано" + (notes.empty() ? "" : " (" + notes + ")");
            break;
        case RevocationStatus::Indeterminate:
            // An answer that failed its checks; under the hard policy also no current status,
            // which that policy refuses all the same.
            NoteSources(outcome, {}, true);
            Evidence.Distrusted.emplace_back(name, notes);
            break;
        case RevocationStatus::Unknown:
        case RevocationStatus::SourceUnreachable:
            // Silent, because the certificate's own entry in Missing already carries the notes;
            // telling of each source as well would say the same twice.
            NoteSources(outcome, {}, true);
            Evidence.Missing.emplace_back(name, notes);
            break;
        case RevocationStatus::NotChecked:
            Evidence.Missing.emplace_back(name, NoSourceNamed);
            break;
        }
        // Ends the certificate's run of missing evidence, so that the next gap is reported again.
        if (outcome.Status == RevocationStatus::Good)
            NoteAnswered(CertificateKey(name));
    }
    return true;
}

int EuSignLibrary::State::DecideLongTermEvidence(const LongTermEvidence& Evidence)
{
    // Revocation is decided first: it is a definite answer and outweighs whatever else is missing
    // or in doubt.
    if (!Evidence.Revoked.empty()) {
        note = Evidence.Revoked;
        return SignerRevoked;
    }
    // Closes the quotation mark that the message texts leave open: the name "CA 1" with the note
    // "timeout" becomes CA 1": timeout.
    const auto said = [](const std::pair<std::string, std::string>& Certificate) {
        return Certificate.first + "\": " + Certificate.second;
    };
    std::string refusals;
    // Answers that failed their checks refuse the signature under each policy, whereas answers
    // that are merely missing do so only under the hard one.
    for (const auto& distrusted : Evidence.Distrusted)
        refusals += (refusals.empty() ? "" : "; ") + (NoEvidenceOf + said(distrusted));
    if (policy.Revocation == RevocationMode::Hard)
        for (const auto& missing : Evidence.Missing)
            refusals += (refusals.empty() ? "" : "; ") + (NoEvidenceOf + said(missing));
    if (!refusals.empty()) {
        note = refusals;
        return RevocationIndeterminate;
    }
    // Soft: signed with what there is, each certificate without evidence said once for its run;
    // but with nothing at all to carry it would be no long-term signature.
    if (Evidence.Values.OcspResponses.empty() && Evidence.Values.Crls.empty()) {
        std::string missing;
        for (const auto& item : Evidence.Missing)
            missing += (missing.empty() ? " (" : "; ") + (NoEvidenceOf + said(item));
        note = NoLongTermEvidence + (missing.empty() ? std::string() : missing + ")");
        return RevocationDataMissing;
    }
    // Reached only when the signature goes ahead, so a refused attempt does not use up the one
    // notice of a run.
    for (const auto& missing : Evidence.Missing)
        NoteFailure(CertificateKey(missing.first), SignedWithoutEvidenceOf + said(missing));
    return LibraryCode::Success;
}

int EuSignLibrary::State::AddLongTermEvidence(
    std::vector<std::uint8_t>& Der, const LongTermEvidence& Evidence)
{
    return AddLongTermValues(Der, Evidence.Certificates, Evidence.Values) ? LibraryCode::Success
                                                                          : SigningFailed;
}

void EuSignLibrary::State::AddNotice(const std::string& Line)
{
    signingNotice += (signingNotice.empty() ? "" : "\n") + Line;
}

void EuSignLibrary::State::NoteFailure(const std::string& Key, const std::string& Line)
{
    // insert() reports true only for a key that was not yet in the set, so a run gives one line.
    // The key is entered even if Line is empty: a failure first noted silently stays quiet until
    // the source answers.
    if (failingSources.insert(Key).second && !Line.empty())
        AddNotice(Line);
}

void EuSignLibrary::State::NoteAnswered(const std::string& Key)
{
    failingSources.erase(Key);
}

void EuSignLibrary::State::NoteSources(
    const RevocationOutcome& Outcome, const std::string& Prefix, bool Silent)
{
    for (const RevocationOutcome::FailedSource& failed : Outcome.Failed)
        NoteFailure(failed.Url, Silent ? std::string() : Prefix + failed.Note);
    // Comes after the failures, so that a source that failed at first but then decided the outcome
    // ends up as answering.
    if (!Outcome.DecidedBy.empty())
        NoteAnswered(Outcome.DecidedBy);
}
