#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <cstdint>
#include <ctime>
#include <mutex>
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

// Where the system's CA store is: OpenSSL's default file and hashed folder, or those that the
// variables SSL_CERT_FILE and SSL_CERT_DIR (folders separated by ':') name.
struct SystemCaStore {
    std::string File;
    std::vector<std::string> Folders;
};
SystemCaStore SystemCaLocations();

// Every certificate and every certificate revocation list in the files of Folders (PEM with
// several blocks per file, or one DER certificate or CRL per file) is added to the system's
// store. The system's store is read whole into memory (its file, and the files of its hashed
// folders), so that no check of a chain ever looks at a folder again: OpenSSL's default paths
// would search the hashed folder, and read all of it, for every certificate or CRL that is not in
// memory. A certificate of a folder may be an intermediate CA: a chain that reaches it counts as
// trusted. Files that hold neither are passed over, and so are folders that do not exist.
// When the folders gave a CRL, every certificate of a chain whose issuer has a CRL is checked
// against it (revoked, or the CRL out of date or badly signed: the chain fails); an issuer
// without a CRL is not checked.
X509StorePtr BuildTrustStore(const std::vector<std::string>& Folders);
X509StorePtr BuildTrustStore(const std::vector<std::string>& Folders, const SystemCaStore& System);

// What a store of BuildTrustStore does with a failed check of a chain: lets a missing CRL pass,
// fails on everything else. Verification callbacks of our own call it for the cases they do not
// decide.
int TrustStoreVerifyCallback(int Ok, X509_STORE_CTX* Context);

// The certificates of Store in a store of their own that checks chains with partial chains
// allowed and without revocation, at the time its parameters are given.
X509StorePtr CertificatesOf(X509_STORE* Store);

// One build of the trust store, shared by everyone who uses it until the next build.
class TrustStoreBuild {
public:
    TrustStoreBuild(X509StorePtr Store, std::uint64_t Number);
    TrustStoreBuild(const TrustStoreBuild&) = delete;
    TrustStoreBuild& operator=(const TrustStoreBuild&) = delete;

    X509_STORE* Store() const { return store.get(); }
    // Another number for every build: what was worked out against one build holds for it alone.
    std::uint64_t Number() const { return number; }
    // The first moment after Now at which a certificate of the store enters or leaves its validity
    // period (the latest time there is when none does): until then, a chain that the store held or
    // refused at Now is held or refused alike.
    std::time_t NextValidityChange(std::time_t Now) const;

    // Calls Check with a store of the same certificates that judges chains at Time and leaves
    // revocation out (a time-stamped signature's chains are judged at the time stamp's time, and
    // its revocation by the library's own checks): made at the first call, and lent to one caller
    // at a time. Check gets null when the store cannot be made.
    template <typename Run> auto At(std::time_t Time, Run&& Check) const
    {
        const std::lock_guard lock(pastMutex);
        return Check(PastStore(Time));
    }

private:
    X509_STORE* PastStore(std::time_t Time) const;

    X509StorePtr store;
    std::uint64_t number;
    std::vector<std::time_t> validityChanges; // sorted
    mutable std::mutex pastMutex;
    mutable X509StorePtr past;
};

} // namespace eusign
