#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

// Certificates, revocation lists, signatures and time-stamp tokens made by the openssl command
// (req, ca, cms, ts) in a folder of their own, for tests that check what the library trusts.
// Every step that fails throws std::runtime_error with openssl's output.
namespace eusigntest {

using Bytes = std::vector<std::uint8_t>;

struct Issued {
    std::string Key; // path of the private key, PEM, not encrypted
    std::string Certificate; // path of the certificate, PEM
};

// A certificate authority with its own database, so that it can revoke what it issued and
// publish revocation lists.
class OpensslCa {
public:
    // A self-signed root with the common name Name, in Folder.
    OpensslCa(const std::filesystem::path& Folder, const std::string& Name);

    const std::string& Certificate() const { return certificate; }

    // A P-256 key and a certificate for it with the common name Name and these extension lines
    // (openssl's configuration syntax, one per line; none: a certificate without extensions).
    Issued Issue(const std::string& Name, const std::string& Extensions);

    void Revoke(const Issued& Certificate);

    // A CRL of everything revoked so far, as PEM, valid from LastUpdate to NextUpdate
    // (YYYYMMDDHHMMSSZ; empty: from now for a day).
    std::string Crl(const std::string& LastUpdate = {}, const std::string& NextUpdate = {});

    // A time-stamp token (DER) from the authority Tsa (a certificate of this CA with the
    // time-stamping purpose) over Data: the token openssl ts gives for a request with SHA-256.
    Bytes TimeStampToken(const Issued& Tsa, const Bytes& Data) const;

private:
    std::filesystem::path folder;
    std::string config;
    std::string certificate;
    int issued = 0;
};

// Runs a shell command line; throws with its output when it fails.
void RunOpenssl(const std::string& CommandLine, const std::filesystem::path& Log);

// "'path'", for a command line.
std::string Quoted(const std::filesystem::path& Path);

// The DER of an `openssl cms -sign` signature over Data by Signer: detached, SHA-256, with any
// further options of cms (such as "-noattr").
Bytes OpensslSign(const std::filesystem::path& Folder, const Issued& Signer, const Bytes& Data,
    const std::string& Options = {});

// Whether `openssl cms -verify` accepts the detached signature Der over Data with the CA file.
bool OpensslVerifies(
    const std::filesystem::path& Folder, const Bytes& Der, const Bytes& Data, const std::string& CaFile);

// The signature value of the first signer of the SignedData Der.
Bytes SignatureValue(const Bytes& Der);

// Der with Token added to the first signer's unsigned attributes as its signature time stamp.
Bytes WithTimeStamp(const Bytes& Der, const Bytes& Token);

// A time-stamp token that no one signed: a SignedData without signers around a TSTInfo that
// states Time and the SHA-256 imprint of Data.
Bytes UnsignedTimeStampToken(const Bytes& Data, std::time_t Time);

// The time a time-stamp token states, in seconds since 1970.
std::time_t TokenTime(const Bytes& Token);

} // namespace eusigntest
