/*
 * Builds and verifies a certificate's chain through OpenSSL at a chosen time, copies a chain out
 * as DER, and picks the name a certificate is shown by.
 */
#include "platform/eusign/CertificateChains.h"

#include "platform/eusign/CertificateDetails.h"

#include <openssl/err.h>

namespace eusign {

X509StackPtr ChainAt(X509* Certificate, STACK_OF(X509) * Untrusted, X509_STORE* Store, std::time_t Time)
{
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), Store, Certificate, Untrusted) != 1)
        return nullptr;
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // The context takes its flags from the store at init, so the CRL flags can only be cleared
    // after that, and must be before X509_verify_cert runs.
    X509_VERIFY_PARAM_clear_flags(parameters, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_VERIFY_PARAM_set_time(parameters, Time);
    X509StackPtr chain;
    if (X509_verify_cert(context.get()) == 1)
        chain.reset(X509_STORE_CTX_get1_chain(context.get()));
    // A failed verification can leave entries in the thread's error queue, where a later call's
    // error check would find them.
    ERR_clear_error();
    return chain;
}

std::vector<std::vector<std::uint8_t>> ChainDer(STACK_OF(X509) * Chain)
{
    std::vector<std::vector<std::uint8_t>> certificates;
    // A null chain, which ChainAt returns on failure, counts as -1 here and gives an empty list.
    for (int i = 0; i < sk_X509_num(Chain); ++i) {
        std::vector<std::uint8_t> der;
        if (EncodeDer<X509>(sk_X509_value(Chain, i), i2d_X509, der))
            certificates.push_back(std::move(der));
    }
    return certificates;
}

std::string CertificateName(const X509* Certificate)
{
    const CertificateDetails details = ReadCertificateDetails(Certificate);
    return details.SubjectCN.empty() ? details.Subject : details.SubjectCN;
}

} // namespace eusign
