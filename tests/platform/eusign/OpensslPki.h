#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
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

    // A key and a certificate for it with the common name Name and these extension lines
    // (openssl's configuration syntax, one per line; none: a certificate without extensions).
    // KeyOptions are openssl req's options that make the key (default: EC P-256).
    Issued Issue(const std::string& Name, const std::string& Extensions,
        const std::string& KeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:P-256");

    // The key and certificate of Certificate, with this CA's certificate, as a PKCS#12 file
    // protected by Password (ASCII).
    std::string Pkcs12(const Issued& Certificate, const std::string& Password);

    void Revoke(const Issued& Certificate);

    // A CRL of everything revoked so far, as PEM, valid from LastUpdate to NextUpdate
    // (YYYYMMDDHHMMSSZ; empty: from now for a day).
    std::string Crl(const std::string& LastUpdate = {}, const std::string& NextUpdate = {});

    // A time-stamp token (DER) from the authority Tsa (a certificate of this CA with the
    // time-stamping purpose) over Data: the token openssl ts gives for a request with SHA-256.
    Bytes TimeStampToken(const Issued& Tsa, const Bytes& Data) const;

    // The whole reply (status and token) of `openssl ts -reply` by the authority Tsa to Query.
    Bytes TimeStampReply(const Issued& Tsa, const Bytes& Query) const;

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

// What `gpgsm --verify` says of the detached signature Der over Data, with CaFile as its only
// trusted root (in a GnuPG home of its own, CRL checks off); nothing when gpgsm is not installed.
// Log gets gpgsm's output.
std::optional<bool> GpgsmVerifies(
    const std::filesystem::path& Folder, const Bytes& Der, const Bytes& Data, const std::string& CaFile);

// Whether a program is on the PATH.
bool Installed(const std::string& Program);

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
