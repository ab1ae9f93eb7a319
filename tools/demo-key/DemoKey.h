#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <cstdint>
#include <string>
#include <vector>

// Demo certificates and keys: a demo CA, user certificates with Ukrainian subject fields and
// register codes, and the files the signature library reads. Failures throw std::runtime_error.
namespace demokey {

enum class KeyAlgorithm { EcP256, Rsa2048 };

// Subject fields of a user certificate (UTF-8). Empty fields are left out.
struct SubjectFields {
    std::string CommonName = "Шевченко Тарас Григорович";
    std::string Surname = "Шевченко";
    std::string GivenName = "Тарас Григорович";
    std::string Organization = "ТОВ \"Демонстраційна компанія\"";
    std::string OrganizationalUnit = "Відділ розрахунків";
    std::string Title = "Головний бухгалтер";
    std::string Country = "UA";
    std::string State = "Київська область";
    std::string Locality = "м. Київ";
    std::string Street = "вул. Хрещатик, 1";
    std::string Phone = "+380441234567";
    std::string Email = "demo@example.com";
    std::string DnsName = "demo.example.com"; // subject alternative name
    std::string Edrpou = "12345678"; // subject directory attributes
    std::string Drfo = "1234567890";
};

// Validity relative to now, in seconds.
struct Validity {
    std::int64_t NotBefore = -3600;
    std::int64_t NotAfter = 730LL * 24 * 3600;
};

struct Issued {
    eusign::EvpPkeyPtr Key;
    eusign::X509Ptr Certificate;
};

eusign::EvpPkeyPtr MakeKey(KeyAlgorithm Algorithm);

// A self-signed CA certificate.
Issued MakeCa(KeyAlgorithm Algorithm, const std::string& CommonName, const Validity& Period = {});

// A user certificate issued by Ca, for signatures (key usage digitalSignature, nonRepudiation).
Issued MakeUser(
    const Issued& Ca, KeyAlgorithm Algorithm, const SubjectFields& Subject = {}, const Validity& Period = {});

// PKCS#12 with OpenSSL's current default protection (AES-256, PBKDF2, SHA-256 MAC), holding the
// user's key and certificate and the CA certificate. Password is UTF-8.
std::vector<std::uint8_t> ExportPkcs12(
    const Issued& User, const X509* CaCertificate, const std::string& Password);

std::string CertificatePem(const X509* Certificate);

// PKCS#8 PEM, encrypted with AES-256 and the password; without a password, not encrypted.
std::string PrivateKeyPem(const EVP_PKEY* Key, const std::string& Password);

// Writes the file whole, readable by its owner only.
void WriteFile(const std::string& Path, const void* Bytes, std::size_t Length);
inline void WriteFile(const std::string& Path, const std::string& Text)
{
    WriteFile(Path, Text.data(), Text.size());
}
inline void WriteFile(const std::string& Path, const std::vector<std::uint8_t>& Bytes)
{
    WriteFile(Path, Bytes.data(), Bytes.size());
}

} // namespace demokey
