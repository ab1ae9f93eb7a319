#pragma once

#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/Revocation.h"

#include <openssl/pem.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

// What the OCSP reply, CRL and long-term values fuzzers share: the CA, the certificate asked about
// and the time their seeds were made (fuzz/revocation/, made by make_revocation_seeds.sh), and a
// transport that must never be called.
namespace revocationfuzz {

inline constexpr char Folder[] = QUILLMARK_FUZZ_DIR "/revocation";

inline X509* LoadCertificate(const std::string& Name)
{
    const eusign::BioPtr in(BIO_new_file((std::string(Folder) + "/" + Name).c_str(), "r"));
    X509* certificate = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (certificate == nullptr)
        std::abort();
    return certificate;
}

// When the seeds were made: their replies and lists are current then.
inline std::time_t SeedTime()
{
    std::ifstream in(std::string(Folder) + "/time");
    long long seconds = 0;
    if (!(in >> seconds))
        std::abort();
    return static_cast<std::time_t>(seconds);
}

// Checks of data carried in a signature fetch nothing.
class NoTransport final : public eusign::RevocationTransport {
public:
    eusign::RevocationFetchReply Fetch(const eusign::RevocationFetch&) override { std::abort(); }
};

} // namespace revocationfuzz
