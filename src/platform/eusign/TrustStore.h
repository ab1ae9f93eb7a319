#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <string>

// The certificates a signer's chain may end in: the system's CA store plus the PEM certificates
// of our own trusted-CA folder.
namespace eusign {

inline constexpr char TrustedCaVariable[] = "QUILLMARK_TRUSTED_CA";

// The folder named by QUILLMARK_TRUSTED_CA, else ${XDG_CONFIG_HOME:-~/.config}/Vesk/trusted-ca.
std::string TrustedCaFolder();

// Every certificate in every file of Folder (PEM, several per file allowed) is trusted, besides
// the system's store. A certificate of the folder may be an intermediate CA: a chain that reaches
// it counts as trusted. Files that hold no certificate are passed over.
X509StorePtr BuildTrustStore(const std::string& Folder);

} // namespace eusign
