// Makes the trusted CA of the signature and key file fuzzers and their seed inputs: signatures of
// our own library (attached, detached, with a genuine and with an unsigned time stamp, by an
// untrusted signer, cut short) and key files (PKCS#12, PEM). The certificates stay valid for 30
// years, so the seeds keep reaching the verified paths. Run it again only to replace them all:
//   build-asan/fuzz/make_signature_seeds
// (the CA's private key is thrown away; the seeds of both fuzzers change together).

#include "EuSignTestSupport.h"
#include "FuzzPki.h"
#include "OpensslPki.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"

#include "DemoKey.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using eusigntest::Bytes;

namespace {

// 946,080,000 seconds, the same span as the 10950 days the time-stamp certificate gets below. Leap
// days are not counted, so it ends about a week before 30 calendar years are over.
constexpr std::int64_t Years30 = 30LL * 365 * 24 * 3600;

// Each fuzzer has a folder of its own name below this one, and Write() makes it when needed.
const fs::path Seeds = fs::path(QUILLMARK_FUZZ_DIR) / "seeds";

// Turns a library code other than 0 into an exception, which main() reports before it ends with
// status 1. A 5 from EUInitialize reads "EUInitialize failed with 5".
void Check(int Code, const char* Call)
{
    if (Code != 0)
        throw std::runtime_error(std::string(Call) + " failed with " + std::to_string(Code));
}

// Takes the library's output into memory of our own, because Sign() passes the same pointers to
// the next call. The parameter hides the type Bytes in the body, hence the braces in the return. A
// length of 0 gives an empty result.
Bytes Copy(const std::uint8_t* Bytes, std::uint32_t Length)
{
    return { Bytes, Bytes + Length };
}

// The signature fuzzer converts the same constant to the same code page for its detached check.
// The bytes must stay equal on both sides, or the detached seeds no longer verify there.
Bytes SignedData()
{
    const std::string data = cp1251::FromUtf8(fuzzpki::SignedData);
    return Bytes(data.begin(), data.end());
}

// A time-stamp authority under the CA, made with the openssl command, and a token of it.
struct TimeStampAuthority {
    // Everything the authority reads or writes lies in this folder, under fixed names.
    fs::path Folder;
    fs::path Config;
    fs::path Certificate;
    fs::path Key;

    // The steps build on each other: the CA's files and the configuration first, then the key with
    // its request, then the certificate the CA issues for it. Afterwards Token() needs only
    // Config, Certificate and Key.
    TimeStampAuthority(const fs::path& Work, const demokey::Issued& Ca)
        : Folder(Work / "tsa")
    {
        fs::create_directories(Folder);
        const fs::path log = Folder / "openssl.log";
        const fs::path caPem = Folder / "ca.pem";
        const fs::path caKey = Folder / "ca.key";
        demokey::WriteFile(caPem.string(), demokey::CertificatePem(Ca.Certificate.get()));
        // The empty password leaves the key unencrypted, so the openssl command can sign with it
        // without asking. It is needed only until the certificate is issued.
        demokey::WriteFile(caKey.string(), demokey::PrivateKeyPem(Ca.Key.get(), ""));
        Config = Folder / "openssl.cnf";
        Certificate = Folder / "tsa.pem";
        Key = Folder / "tsa.key";
        // The openssl command takes the serial number of the next token from this file and writes
        // back the following one.
        demokey::WriteFile((Folder / "tsaserial").string(), std::string("01\n"));
        // One file serves three commands: [req] makes the request, [tsa_cert] gives the
        // certificate its extensions and [tsa] governs the replies. The critical timeStamping
        // usage is required: without it openssl refuses the certificate as a time-stamp signer.
        demokey::WriteFile(Config.string(),
            "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
            "[tsa_cert]\nbasicConstraints = CA:false\nextendedKeyUsage = critical,timeStamping\n"
            "[tsa]\ndefault_tsa = this_tsa\n[this_tsa]\nserial = "
                + (Folder / "tsaserial").string()
                + "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
                  "accuracy = secs:1\nordering = no\ntsa_name = no\ness_cert_id_chain = no\n"
                  "ess_cert_id_alg = sha256\n");
        const fs::path request = Folder / "tsa.csr";
        // -nodes keeps the new key unencrypted for the unattended signing in Token(), and -subj
        // replaces the name in the configuration.
        eusigntest::RunOpenssl("openssl req -new -config " + eusigntest::Quoted(Config)
                + " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Fuzz TSA' -keyout "
                + eusigntest::Quoted(Key) + " -out " + eusigntest::Quoted(request),
            log);
        eusigntest::RunOpenssl("openssl x509 -req -days 10950 -set_serial 7 -in "
                + eusigntest::Quoted(request) + " -CA " + eusigntest::Quoted(caPem) + " -CAkey "
                + eusigntest::Quoted(caKey) + " -extfile " + eusigntest::Quoted(Config)
                + " -extensions tsa_cert -out " + eusigntest::Quoted(Certificate),
            log);
        fs::remove(caKey);
    }

    // Plays both sides of the exchange: makes a query for the SHA-256 digest of Data, then answers
    // it with the authority's key. -cert asks for the signer's certificate inside the token, and
    // -token_out leaves out the reply's status wrapper, so the result can be embedded in a
    // signature. Each call overwrites the files of the one before.
    Bytes Token(const Bytes& Data) const
    {
        const fs::path data = Folder / "stamped.bin";
        const fs::path query = Folder / "query.tsq";
        const fs::path token = Folder / "token.der";
        const fs::path log = Folder / "openssl.log";
        eusigntest::WriteBytes(data, Data);
        eusigntest::RunOpenssl("openssl ts -query -sha256 -cert -data " + eusigntest::Quoted(data) + " -out "
                + eusigntest::Quoted(query),
            log);
        eusigntest::RunOpenssl("openssl ts -reply -config " + eusigntest::Quoted(Config) + " -queryfile "
                + eusigntest::Quoted(query) + " -signer " + eusigntest::Quoted(Certificate) + " -inkey "
                + eusigntest::Quoted(Key) + " -token_out -out " + eusigntest::Quoted(token),
            log);
        return eusigntest::ReadBytes(token);
    }
};

// Signs with the key in Pkcs12 through our library: the attached container and the detached
// signature over the seed data.
struct Signatures {
    Bytes Attached;
    Bytes Detached;
};

// The signing calls take no key: they use the one read here, so each signer needs a call of its
// own that starts with its key file.
Signatures Sign(EuSignLibrary& Library, const std::string& Pkcs12)
{
    KeyOwnerInfo owner;
    Check(Library.EUReadPrivateKeyFile(
              cp1251::FromUtf8(Pkcs12).c_str(), cp1251::FromUtf8(fuzzpki::KeyPassword).c_str(), &owner),
        "EUReadPrivateKeyFile");
    // Only the key is wanted, so the owner's details are released unread.
    Library.EUFreeCertOwnerInfo(&owner);
    const Bytes data = SignedData();
    Signatures made;
    char* text = nullptr;
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    Check(Library.EUSignDataInternal(
              1, data.data(), static_cast<std::uint32_t>(data.size()), &text, &bytes, &length),
        "EUSignDataInternal");
    // Copied before the detached signature below reuses the pointer and the length.
    made.Attached = Copy(bytes, length);
    // The detached signature is fed its data first and closed by EUSignDataEnd, which hands out
    // the result.
    Check(Library.EUSignDataContinue(data.data(), static_cast<std::uint32_t>(data.size())),
        "EUSignDataContinue");
    Check(Library.EUSignDataEnd(&text, &bytes, &length), "EUSignDataEnd");
    made.Detached = Copy(bytes, length);
    return made;
}

void Write(const std::string& Fuzzer, const std::string& Name, const Bytes& Content)
{
    fs::create_directories(Seeds / Fuzzer);
    eusigntest::WriteBytes(Seeds / Fuzzer / Name, Content);
    std::cout << Fuzzer << "/" << Name << ": " << Content.size() << " bytes\n";
}

// For PEM text and PKCS#12 files, which come as strings. Copying by iterators keeps zero bytes,
// where a C string would end at the first.
void Write(const std::string& Fuzzer, const std::string& Name, const std::string& Content)
{
    Write(Fuzzer, Name, Bytes(Content.begin(), Content.end()));
}

// The new CA's certificate goes into the trusted folder before the library is initialised, and all
// signatures are made before the first seed is written. A failure while signing thus leaves the
// old seeds in place, though the trusted CA is already replaced.
void Make(const fs::path& Work)
{
    using demokey::KeyAlgorithm;
    // Starts an hour back, so the certificates are already valid when they are used right away.
    const demokey::Validity longValid { -3600, Years30 };
    const demokey::Issued ca = demokey::MakeCa(KeyAlgorithm::EcP256, "ЦСК для фазингу", longValid);
    // This CA is never written to the trusted folder, which is what makes its user the untrusted
    // signer.
    const demokey::Issued otherCa = demokey::MakeCa(KeyAlgorithm::EcP256, "Сторонній ЦСК", longValid);
    const demokey::Issued ec = demokey::MakeUser(ca, KeyAlgorithm::EcP256, {}, longValid);
    const demokey::Issued rsa = demokey::MakeUser(ca, KeyAlgorithm::Rsa2048, {}, longValid);
    const demokey::Issued untrusted = demokey::MakeUser(otherCa, KeyAlgorithm::EcP256, {}, longValid);
    const TimeStampAuthority tsa(Work, ca);

    const fs::path trusted = fuzzpki::TrustedFolder;
    fs::create_directories(trusted);
    demokey::WriteFile((trusted / "fuzz-ca.pem").string(), demokey::CertificatePem(ca.Certificate.get()));

    EuSignLibrary library;
    Check(library.EUInitialize(), "EUInitialize");

    // Sign() reads keys from files, so each signer is exported to the work folder together with
    // its issuer's certificate.
    const auto pkcs12 = [&](const demokey::Issued& User, const demokey::Issued& Issuer,
                            const std::string& Name) {
        const std::string path = (Work / Name).string();
        demokey::WriteFile(path, demokey::ExportPkcs12(User, Issuer.Certificate.get(), fuzzpki::KeyPassword));
        return path;
    };
    // The path is kept because the same file becomes a seed of the key file fuzzer.
    const std::string ecFile = pkcs12(ec, ca, "ec.p12");
    const Signatures own = Sign(library, ecFile);
    const Signatures byRsa = Sign(library, pkcs12(rsa, ca, "rsa.p12"));
    const Signatures byStranger = Sign(library, pkcs12(untrusted, otherCa, "untrusted.p12"));

    const std::string fuzzer = "signature_fuzzer";
    Write(fuzzer, "attached", own.Attached);
    Write(fuzzer, "detached", own.Detached);
    Write(fuzzer, "detached-rsa", byRsa.Detached);
    Write(fuzzer, "attached-untrusted", byStranger.Attached);
    // The stamp covers the signature value, not the signed data, so the token has to be made after
    // the signature.
    Write(fuzzer, "detached-time-stamp",
        eusigntest::WithTimeStamp(own.Detached, tsa.Token(eusigntest::SignatureValue(own.Detached))));
    // This token is made for the right signature value but without the authority's key.
    Write(fuzzer, "attached-unsigned-time-stamp",
        eusigntest::WithTimeStamp(own.Attached,
            eusigntest::UnsignedTimeStampToken(eusigntest::SignatureValue(own.Attached), 978307200)));
    // Without its last 40 bytes the signature is shorter than its outer DER length says: 1000
    // bytes would become 960.
    Write(fuzzer, "detached-cut", Bytes(own.Detached.begin(), own.Detached.end() - 40));

    const std::string keys = "key_file_fuzzer";
    Write(keys, "ec.p12", eusigntest::ReadBytes(ecFile));
    Write(keys, "rsa.p12", demokey::ExportPkcs12(rsa, ca.Certificate.get(), fuzzpki::KeyPassword));
    const std::string certificate = demokey::CertificatePem(ec.Certificate.get());
    // Encrypted with the password, unlike the key in plain-key.pem, whose empty password leaves it
    // readable.
    const std::string key = demokey::PrivateKeyPem(ec.Key.get(), fuzzpki::KeyPassword);
    Write(keys, "combined.pem", key + certificate + demokey::CertificatePem(ca.Certificate.get()));
    Write(keys, "plain-key.pem", demokey::PrivateKeyPem(ec.Key.get(), "") + certificate);
    Write(keys, "key-without-certificate.pem", key);
    Write(keys, "certificate-only.pem", certificate);
}

} // namespace

// The work folder comes from the call that sets up the trust, so that call has to precede Make().
int main()
{
    // The library trusts what the fuzzers trust.
    const fs::path work = fuzzpki::TrustTheFuzzingCa("signature-seeds");
    int status = 0;
    try {
        Make(work);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        status = 1;
    }
    return status;
}
