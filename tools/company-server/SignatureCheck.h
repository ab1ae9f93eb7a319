#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <string>
#include <string_view>

// Checks the body of a signature post: Base64 of Base64 of a DER CMS detached signature.
namespace companyserver {

struct SignatureCheck {
    bool Verified = false;
    std::string Detail; // why not, in Ukrainian, with OpenSSL's reasons
    std::string Signer; // the signer certificate's common name, when the signature named one
    bool Folded76 = false; // both Base64 layers folded as the client must fold them
};

class SignatureVerifier {
public:
    // TrustFile: PEM CA certificates the signer must chain to; empty: the signer's certificate is
    // not checked. Throws std::runtime_error when the file cannot be read.
    explicit SignatureVerifier(const std::string& TrustFile);

    // SignedBytes: the document exactly as it must have been signed (Windows-1251).
    SignatureCheck Check(std::string_view PostBody, const std::string& SignedBytes) const;

private:
    eusign::X509StorePtr trust;
};

} // namespace companyserver
