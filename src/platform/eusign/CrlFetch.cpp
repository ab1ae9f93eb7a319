/*
 * Finds where a certificate's CRLs can be fetched, decodes a fetched list, and decides what that
 * list says about one certificate. The fetching itself is left to the caller, who passes the bytes
 * to ParseCrl and the result to CheckCrl. CheckCrl settles issuer, signature, extensions, scope
 * and time window before it looks up the serial number, so an entry counts only in a list that
 * passed them all. The functions keep no state of their own, but they share OpenSSL's error queue
 * and empty it before returning a result they worked out with OpenSSL.
 */
#include "platform/eusign/CrlFetch.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>

namespace eusign {

namespace {

using IssuingDistPointPtr = OpenSslPtr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free>;
using DistPointsPtr = OpenSslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using Asn1EnumeratedPtr = OpenSslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free>;

// Problem must be a phrase that completes the sentence begun here, since it is appended to the
// fixed subject. The answer starts afresh, so times a caller had already gathered are not in it.
RevocationAnswer Refused(std::string Problem)
{
    ERR_clear_error();
    RevocationAnswer answer;
    answer.Verdict = AnswerVerdict::Refused;
    answer.Problem = "список відкликаних сертифікатів " + Problem;
    return answer;
}

// Empty when the issuing distribution point (if any) leaves Crl complete for Certificate.
std::string ScopeProblem(X509_CRL* Crl, X509* Certificate)
{
    int critical = 0;
    const IssuingDistPointPtr scope(static_cast<ISSUING_DIST_POINT*>(
        X509_CRL_get_ext_d2i(Crl, NID_issuing_distribution_point, &critical, nullptr)));
    // OpenSSL sets critical to -1 only when the extension is absent, which means an unrestricted
    // list. A null result with another value means a repeated or undecodable extension, so the
    // scope is unknown and the list is refused.
    if (!scope)
        return critical == -1 ? std::string() : std::string("має неправильну область дії");
    if (scope->indirectCRL != 0 || scope->onlyattr != 0 || scope->onlysomereasons != nullptr)
        return "неповний: лише деякі причини або сертифікати інших видавців";
    // X509_check_ca returns different nonzero codes for different kinds of CA, hence the
    // comparison with 0 and not with 1.
    const bool certificateIsCa = X509_check_ca(Certificate) != 0;
    if ((scope->onlyCA != 0 && !certificateIsCa) || (scope->onlyuser != 0 && certificateIsCa))
        return "не охоплює сертифікатів цього виду";
    return {};
}

// Empty when Crl has no critical extension apart from those we understand.
std::string ExtensionProblem(const X509_CRL* Crl)
{
    // The lookup returns an index, so 0 is a hit and -1 means absent. A delta list is turned away
    // here even if its extension is not marked critical, which the loop below would skip.
    if (X509_CRL_get_ext_by_NID(Crl, NID_delta_crl, -1) >= 0)
        return "є частковим (дельта-списком)";
    const int count = X509_CRL_get_ext_count(Crl);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_CRL_get_ext(Crl, i);
        if (X509_EXTENSION_get_critical(extension) == 0)
            continue;
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
        // The issuing distribution point may pass here only because CheckCrl calls ScopeProblem
        // next, which judges its contents.
        if (nid != NID_issuing_distribution_point && nid != NID_crl_number
            && nid != NID_authority_key_identifier)
            return "має невідоме критичне розширення";
    }
    return {};
}

} // namespace

std::vector<std::string> CrlDistributionPointUrls(X509* Certificate)
{
    std::vector<std::string> urls;
    const DistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(Certificate, NID_crl_distribution_points, nullptr, nullptr)));
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // A point for some reasons only, or on another CRL issuer's behalf, is not a full list.
        if (point->distpoint == nullptr || point->distpoint->type != 0 || point->reasons != nullptr
            || point->CRLissuer != nullptr)
            continue;
        // The name is a union; fullname may be read because the check above let only type 0
        // through.
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            const std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                static_cast<std::size_t>(ASN1_STRING_length(uri)));
            // An IA5String carries its own length and may hold a NUL, at which C string code would
            // cut the address short.
            if (url.find('\0') == std::string::npos && IsWebAddress(url))
                urls.push_back(url);
        }
    }
    ERR_clear_error();
    return urls;
}

X509CrlPtr ParseCrl(const std::uint8_t* Bytes, std::size_t Length)
{
    // The length is cast to long and to int below, so anything above INT_MAX is turned away first.
    if (Bytes == nullptr || Length == 0 || Length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return nullptr;
    const unsigned char* cursor = Bytes;
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(Length)));
    // d2i moves cursor past what it decoded. If a 500-byte list sits in 502 bytes, cursor stops at
    // 500 and the DER result is dropped.
    if (crl && cursor == Bytes + Length)
        return crl;
    crl.reset();
    const BioPtr text(BIO_new_mem_buf(Bytes, static_cast<int>(Length)));
    if (text)
        crl.reset(PEM_read_bio_X509_CRL(text.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return crl;
}

RevocationAnswer CheckCrl(X509_CRL* Crl, X509* Certificate, X509* Issuer, const FreshnessRule& Rule)
{
    if (Crl == nullptr || Certificate == nullptr || Issuer == nullptr)
        return Refused("відсутній");
    if (X509_NAME_cmp(X509_CRL_get_issuer(Crl), X509_get_subject_name(Issuer)) != 0)
        return Refused("видав не видавець сертифіката");
    // The flag is set only when the issuer has a key usage extension; without one the key is not
    // restricted.
    if ((X509_get_extension_flags(Issuer) & EXFLAG_KUSAGE) != 0
        && (X509_get_key_usage(Issuer) & KU_CRL_SIGN) == 0)
        return Refused("підписано ключем, не призначеним для підпису списків");
    // Borrowed from Issuer, so it must not be freed here.
    EVP_PKEY* issuerKey = X509_get0_pubkey(Issuer);
    // The call can also return a negative value on error, so only 1 counts as verified.
    if (issuerKey == nullptr || X509_CRL_verify(Crl, issuerKey) != 1)
        return Refused("має підпис, що не перевіряється");
    if (std::string problem = ExtensionProblem(Crl); !problem.empty())
        return Refused(problem);
    if (std::string problem = ScopeProblem(Crl, Certificate); !problem.empty())
        return Refused(problem);

    RevocationAnswer answer;
    const std::optional<std::time_t> lastUpdate = TimeOf(X509_CRL_get0_lastUpdate(Crl));
    if (!lastUpdate)
        return Refused("має неправильний час випуску");
    answer.ThisUpdate = *lastUpdate;
    // The field is optional: when absent, NextUpdate stays empty and CheckWindow gets it so, but a
    // time that is present and unreadable refuses the list.
    if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(Crl)) {
        answer.NextUpdate = TimeOf(next);
        if (!answer.NextUpdate)
            return Refused("має неправильний час наступного оновлення");
    }
    answer.IssuedAt = answer.ThisUpdate;
    bool stale = false;
    if (std::string window = CheckWindow(answer.ThisUpdate, answer.NextUpdate, Rule, Certificate, &stale);
        !window.empty()) {
        RevocationAnswer refusal = Refused(window);
        // Refused always sets the Refused verdict, so an out-of-date list is marked afterwards,
        // keeping its Problem text.
        if (stale)
            refusal.Verdict = AnswerVerdict::Stale;
        return refusal;
    }

    // Will point into Crl, which keeps ownership of the entry.
    X509_REVOKED* entry = nullptr;
    // 1: listed; 2: listed as removeFromCRL (a hold that was lifted), which is no revocation.
    if (X509_CRL_get0_by_serial(Crl, &entry, X509_get0_serialNumber(Certificate)) != 1 || entry == nullptr) {
        // A lifted hold ends here too, with Listed not set although the serial number is in the
        // list.
        answer.Verdict = AnswerVerdict::Good;
        ERR_clear_error();
        return answer;
    }
    const std::optional<std::time_t> revokedAt = TimeOf(X509_REVOKED_get0_revocationDate(entry));
    if (!revokedAt)
        return Refused("має неправильний час відкликання");
    answer.Listed = true;
    answer.RevocationTime = *revokedAt;
    int critical = 0;
    if (const Asn1EnumeratedPtr reason(static_cast<ASN1_ENUMERATED*>(
            X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr)));
        reason)
        answer.Reason = static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
    // Being listed does not settle the verdict by itself; the revocation time is weighed under
    // Rule.
    answer.Verdict = VerdictOfRevocation(*revokedAt, Rule);
    ERR_clear_error();
    return answer;
}

} // namespace eusign
