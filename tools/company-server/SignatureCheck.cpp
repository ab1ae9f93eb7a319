/*
 * Verifies a posted signature against the document bytes the caller supplies. The body is
 * unwrapped layer by layer, and the first step that fails ends the check with its reason in
 * Detail; a bad signature is a result, not an exception. The trust store is loaded once at
 * construction, and whether it exists decides if signer certificates are checked. OpenSSL's error
 * queue belongs to the thread, so it is emptied on entry to keep older errors out of Detail.
 */
#include "SignatureCheck.h"

#include "ExchangeText.h"
#include "platform/eusign/OpenSslErrors.h"

#include <openssl/err.h>

#include <stdexcept>
#include <vector>

namespace companyserver {

namespace {

std::string CommonName(const X509* Certificate)
{
    const X509_NAME* name = X509_get_subject_name(Certificate);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return {};
    // The UTF-8 buffer was allocated by OpenSSL, so it is copied and then released with
    // OPENSSL_free.
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string SignerName(CMS_ContentInfo* Cms)
{
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(Cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0)
        return {};
    // Borrowed from the CMS structure, so it must not be freed here.
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &certificate, nullptr, nullptr);
    return certificate != nullptr ? CommonName(certificate) : std::string();
}

} // namespace

SignatureVerifier::SignatureVerifier(const std::string& TrustFile)
{
    // Leaves the store null, which Check takes as the sign to skip the certificate chain.
    if (TrustFile.empty())
        return;
    trust.reset(X509_STORE_new());
    if (!trust || X509_STORE_load_file(trust.get(), TrustFile.c_str()) != 1) {
        const std::string reasons = eusign::TakeOpenSslErrors();
        throw std::runtime_error("Не вдалося прочитати довірені сертифікати " + TrustFile + ": " + reasons);
    }
}

SignatureCheck SignatureVerifier::Check(std::string_view PostBody, const std::string& SignedBytes) const
{
    ERR_clear_error();
    SignatureCheck check;
    const std::vector<std::uint8_t> inner = DecodeBase64Lenient(PostBody);
    const std::string innerText(inner.begin(), inner.end());
    const std::vector<std::uint8_t> der = DecodeBase64Lenient(innerText);
    // Reported beside the result only: wrong folding does not stop verification.
    check.Folded76 = IsFolded76(PostBody) && IsFolded76(innerText);
    if (der.empty()) {
        check.Detail = "Підпис порожній";
        return check;
    }

    // d2i moves the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = der.data();
    const eusign::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cms) {
        check.Detail = "Підпис не розібрано як CMS: " + eusign::TakeOpenSslErrors();
        return check;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        check.Detail = "Це не підписані дані CMS (signedData)";
        return check;
    }
    if (CMS_is_detached(cms.get()) != 1) {
        check.Detail = "Підпис не відокремлений: він містить дані";
        check.Signer = SignerName(cms.get());
        return check;
    }

    // The BIO reads SignedBytes in place without copying, so the string must outlive it.
    const eusign::BioPtr data(BIO_new_mem_buf(SignedBytes.data(), static_cast<int>(SignedBytes.size())));
    // Without CMS_BINARY the content is converted as text, line ends included, and the digest
    // could differ from that of the exact bytes.
    unsigned int flags = CMS_BINARY;
    if (!trust)
        flags |= CMS_NO_SIGNER_CERT_VERIFY;
    check.Verified = data && CMS_verify(cms.get(), nullptr, trust.get(), data.get(), nullptr, flags) == 1;
    if (!check.Verified)
        check.Detail = "Підпис не перевірено: " + eusign::TakeOpenSslErrors();
    // Read after CMS_verify, because verification is what ties a signer entry to its certificate.
    check.Signer = SignerName(cms.get());
    ERR_clear_error();
    return check;
}

} // namespace companyserver
