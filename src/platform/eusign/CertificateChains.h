#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <ctime>
#include <string>
#include <vector>

// Certificate chains as the revocation checks and long-term signatures need them: from a
// certificate to the trust anchor of the library's store, and the certificates of such a chain
// that need revocation evidence.
namespace eusign {

// The chain of Certificate to Store at Time, with Untrusted as possible intermediates, the
// certificate first and the trust anchor last; null when it does not hold. Revocation is left out
// of this check: the checker decides it, at the time asked about, whereas the store's CRLs are
// judged at that time too and a CRL newer than a past time would fail the chain.
X509StackPtr ChainAt(X509* Certificate, STACK_OF(X509) * Untrusted, X509_STORE* Store, std::time_t Time);

// The DER of each certificate of Chain, in its order.
std::vector<std::vector<std::uint8_t>> ChainDer(STACK_OF(X509) * Chain);

// How the journal names a certificate: its subject's common name, else its whole subject.
std::string CertificateName(const X509* Certificate);

} // namespace eusign
