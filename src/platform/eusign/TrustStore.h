#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <string>
#include <vector>

// The certificates a signer's chain may end in, and the revocation lists that are checked on the
// way: the system's CA store plus the files of the organisation's and the user's trusted-CA
// folders.
namespace eusign {

inline constexpr char TrustedCaVariable[] = "QUILLMARK_TRUSTED_CA";
inline constexpr char OrganisationTrustedCaVariable[] = "QUILLMARK_ORG_TRUSTED_CA";
inline constexpr char OrganisationTrustedCaFolder[] = "/etc/quillmark/trusted-ca";

// The user's folder: the one named by QUILLMARK_TRUSTED_CA, else
// ${XDG_CONFIG_HOME:-~/.config}/Vesk/trusted-ca.
std::string TrustedCaFolder();

// The folders the trust store is built from: the organisation's (/etc/quillmark/trusted-ca, or
// the folder named by QUILLMARK_ORG_TRUSTED_CA, for tests) and the user's.
std::vector<std::string> TrustedCaFolders();

// Every certificate and every certificate revocation list in the files of Folders (PEM with
// several blocks per file, or one DER certificate or CRL per file) is added to the system's
// store. A certificate of a folder may be an intermediate CA: a chain that reaches it counts as
// trusted. Files that hold neither are passed over, and so are folders that do not exist.
// When the folders gave a CRL, every certificate of a chain whose issuer has a CRL is checked
// against it (revoked, or the CRL out of date or badly signed: the chain fails); an issuer
// without a CRL is not checked.
X509StorePtr BuildTrustStore(const std::vector<std::string>& Folders);

// What a store of BuildTrustStore does with a failed check of a chain: lets a missing CRL pass,
// fails on everything else. Verification callbacks of our own call it for the cases they do not
// decide.
int TrustStoreVerifyCallback(int Ok, X509_STORE_CTX* Context);

} // namespace eusign
