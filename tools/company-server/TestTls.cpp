/*
 * Builds the test certificates for the server's TLS side and writes them as PEM. One builder makes
 * both server certificates: given the CA it issues the trusted one, given null it makes a
 * self-signed one for the same names. The CA has to come first, since its name and key go into the
 * trusted certificate. All certificates are made in memory before the first file is written, so a
 * failure while making them leaves no partial set.
 */
#include "CompanyServer.h"

#include "DemoKey.h"
#include "platform/eusign/OpenSslErrors.h"

#include <openssl/rand.h>

#include <filesystem>
#include <stdexcept>

namespace companyserver {

namespace {

using Asn1IntegerPtr = eusign::OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;

// Callers rely on this not returning: they go on to use what they have just tested. What names the
// failed step, and OpenSSL's queued reasons follow it.
[[noreturn]] void Fail(const std::string& What)
{
    throw std::runtime_error(
        "Не вдалося створити сертифікат TLS (" + What + "): " + eusign::TakeOpenSslErrors());
}

void AddExtension(X509* Certificate, X509* Issuer, int Nid, const char* Value)
{
    X509V3_CTX context;
    // The context gives the extension code both certificates: "hash" is computed from the
    // subject's public key, "keyid" is taken from the issuer. The public key must therefore be set
    // before extensions are added.
    X509V3_set_ctx(&context, Issuer, Certificate, nullptr, nullptr, 0);
    const eusign::X509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, Nid, Value));
    // X509_add_ext stores a copy, so the smart pointer still frees its own; -1 appends at the end.
    if (!extension || X509_add_ext(Certificate, extension.get(), -1) != 1)
        Fail(OBJ_nid2sn(Nid));
}

// A certificate for the server's names, signed by Issuer (itself when Issuer is null).
demokey::Issued MakeServerCertificate(const demokey::Issued* Issuer)
{
    demokey::Issued server;
    server.Key = demokey::MakeKey(demokey::KeyAlgorithm::EcP256);
    server.Certificate.reset(X509_new());
    X509* certificate = server.Certificate.get();
    if (certificate == nullptr)
        Fail("X509_new");

    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        Fail("serial");
    // For example, 0xFF becomes 0x7F and 0x00 becomes 0x40. A clear top bit avoids a negative DER
    // integer, and the set bit below it keeps the first byte from being zero.
    random[0] = static_cast<unsigned char>((random[0] & 0x7F) | 0x40); // positive, full length
    const eusign::BignumPtr serial(BN_bin2bn(random, sizeof random, nullptr));
    // A failed BN_bin2bn is passed on as null, so the one test below covers both conversions.
    const Asn1IntegerPtr integer(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
    // Both times are offsets in seconds from now: an hour back, which tolerates a slightly slow
    // clock, and 730 days (63,072,000 seconds) ahead.
    if (!integer || X509_set_version(certificate, X509_VERSION_3) != 1
        || X509_set_serialNumber(certificate, integer.get()) != 1
        || X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) == nullptr
        || X509_gmtime_adj(X509_getm_notAfter(certificate), 730L * 24 * 3600) == nullptr
        || X509_set_pubkey(certificate, server.Key.get()) != 1)
        Fail("fields");

    X509_NAME* subject = X509_get_subject_name(certificate);
    // Both certificates carry the common name "localhost", so the organization is what tells their
    // subjects apart.
    const char* organization = Issuer != nullptr ? "Quillmark test company" : "Untrusted impostor";
    if (X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(organization), -1, -1, 0)
            != 1
        || X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0)
            != 1)
        Fail("subject");
    // When self-signed, the issuer name is the certificate's own subject, so the subject must be
    // complete by this point.
    X509* issuerCertificate = Issuer != nullptr ? Issuer->Certificate.get() : certificate;
    if (X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) != 1)
        Fail("issuer");

    AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(certificate, issuerCertificate, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate, issuerCertificate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    if (Issuer != nullptr)
        AddExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid");

    // Signing comes last because the signature covers every field and extension; a change after it
    // would make the certificate invalid.
    EVP_PKEY* signingKey = Issuer != nullptr ? Issuer->Key.get() : server.Key.get();
    if (X509_sign(certificate, signingKey, EVP_sha256()) <= 0)
        Fail("signature");
    return server;
}

} // namespace

TlsFiles TlsFilesIn(const std::string& Folder)
{
    const std::filesystem::path folder(Folder);
    TlsFiles files;
    files.CaFile = (folder / "test-ca.pem").string();
    files.CertFile = (folder / "server-cert.pem").string();
    files.KeyFile = (folder / "server-key.pem").string();
    files.UntrustedCertFile = (folder / "untrusted-cert.pem").string();
    files.UntrustedKeyFile = (folder / "untrusted-key.pem").string();
    return files;
}

TlsFiles MakeTestTls(const std::string& Folder)
{
    // With an error code, a folder that already exists is no failure, and a real one can be
    // reported with the folder's name.
    std::error_code error;
    std::filesystem::create_directories(Folder, error);
    if (error)
        throw std::runtime_error("Не вдалося створити теку " + Folder + ": " + error.message());

    // Only the CA's certificate is written below. Its key is not saved, so a later run cannot
    // issue more certificates under this CA.
    const demokey::Issued ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Quillmark Test TLS CA");
    const demokey::Issued server = MakeServerCertificate(&ca);
    const demokey::Issued impostor = MakeServerCertificate(nullptr);

    const TlsFiles files = TlsFilesIn(Folder);
    demokey::WriteFile(files.CaFile, demokey::CertificatePem(ca.Certificate.get()));
    demokey::WriteFile(files.CertFile, demokey::CertificatePem(server.Certificate.get()));
    demokey::WriteFile(files.KeyFile, demokey::PrivateKeyPem(server.Key.get(), ""));
    demokey::WriteFile(files.UntrustedCertFile, demokey::CertificatePem(impostor.Certificate.get()));
    demokey::WriteFile(files.UntrustedKeyFile, demokey::PrivateKeyPem(impostor.Key.get(), ""));
    return files;
}

} // namespace companyserver
