#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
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

    // An issuing CA whose key and certificate Parent issued (with CaExtensions among the
    // extensions), in Folder: its PKCS#12 files carry its own certificate as the chain.
    OpensslCa(const std::filesystem::path& Folder, const Issued& Own);

    // The extension lines of a CA certificate, for Issue: basic constraints, key usage for
    // certificates and CRLs, a subject key identifier.
    static constexpr const char* CaExtensions = "basicConstraints = critical,CA:true\n"
                                                "keyUsage = critical,keyCertSign,cRLSign\n"
                                                "subjectKeyIdentifier = hash";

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

    // Its database (openssl ca's index.txt) and its key, for an OCSP responder that speaks for it.
    std::string Index() const { return (folder / "index.txt").string(); }
    std::string Key() const { return (folder / "ca.key").string(); }

private:
    void WriteConfig();

    std::filesystem::path folder;
    std::string config;
    std::string certificate;
    int issued = 0;
};

// A time-stamping authority in this process (OpenSSL's TS_RESP_CTX, SHA-256, a policy of its own):
// the key and certificate of Tsa, the certificates of ChainFiles (PEM) in its tokens beside its
// own, and a clock Offset seconds from this machine's. Any thread may ask it.
class InProcessAuthority {
public:
    explicit InProcessAuthority(const Issued& Tsa, const std::vector<std::string>& ChainFiles = {});
    ~InProcessAuthority();
    InProcessAuthority(const InProcessAuthority&) = delete;
    InProcessAuthority& operator=(const InProcessAuthority&) = delete;

    void SetOffset(long Seconds);
    // The whole reply to Query; nothing when OpenSSL cannot make one.
    std::optional<Bytes> Reply(const Bytes& Query);

private:
    struct Context;
    std::unique_ptr<Context> context;
    std::mutex mutex;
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
