/*
 * Builds X.509 certificates and keys with OpenSSL and turns them into PKCS#12, PEM text and files.
 * MakeCa and MakeUser follow one order: make the key, let NewCertificate fill in serial number,
 * dates and public key, add names and extensions, and call Sign last, because the signature covers
 * all of that. MakeUser needs a finished CA, whose subject becomes the issuer and whose key signs.
 * The export functions return bytes or text in memory, and WriteFile puts them on disk. Check and
 * Fail turn a failed OpenSSL call into std::runtime_error, and the handles free what was built so
 * far.
 */
#include "DemoKey.h"

#include "platform/eusign/CertificateDetails.h"
#include "platform/eusign/OpenSslErrors.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

using namespace eusign;

namespace demokey {

namespace {

using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Pkcs12Ptr = eusign::Pkcs12Ptr;

// Call it straight after the failing OpenSSL call, so that the error text taken here belongs to
// that call.
[[noreturn]] void Fail(const std::string& What)
{
    throw std::runtime_error(What + ": " + TakeOpenSslErrors());
}

// Passes a good value through, so an OpenSSL call can be wrapped right inside a handle's
// constructor. A null pointer throws before the handle is made.
template <typename T> T Check(T Value, const char* What)
{
    if (!Value)
        Fail(What);
    return Value;
}

// An empty value adds nothing, which is how empty SubjectFields are left out.
void AddEntry(X509_NAME* Name, int Nid, const std::string& Value)
{
    if (Value.empty())
        return;
    // The -1 appends and the 0 starts a new name component, so the subject keeps the order of the
    // calls. OpenSSL applies its size limits here: a country that is not two letters long fails.
    if (X509_NAME_add_entry_by_NID(Name, Nid, MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(Value.data()), static_cast<int>(Value.size()), -1, 0)
        != 1)
        Fail("subject entry");
}

// Value is in OpenSSL's configuration syntax. Through the context "hash" is computed from
// Certificate's public key and "keyid" is taken from Issuer's subject key identifier, so both must
// be in place before the call.
void AddExtension(X509* Certificate, X509* Issuer, int Nid, const char* Value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, Issuer, Certificate, nullptr, nullptr, 0);
    const X509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, Nid, Value));
    // X509_add_ext stores a copy, so the handle still frees its own extension.
    if (!extension || X509_add_ext(Certificate, extension.get(), -1) != 1)
        Fail(std::string("extension ") + OBJ_nid2sn(Nid));
}

// SEQUENCE OF Attribute, each attribute a register code as PrintableString.
void AddDirectoryAttributes(X509* Certificate, const SubjectFields& Subject)
{
    const Asn1SequencePtr attributes(Check(sk_ASN1_TYPE_new_null(), "attributes"));
    const std::pair<const char*, const std::string*> codes[]
        = { { EdrpouOid, &Subject.Edrpou }, { DrfoOid, &Subject.Drfo } };
    for (const auto& [oid, value] : codes) {
        if (value->empty())
            continue;
        // The 1 accepts only the dotted numeric form, not a name.
        const Asn1ObjectPtr object(Check(OBJ_txt2obj(oid, 1), "object identifier"));
        const X509AttributePtr attribute(
            Check(X509_ATTRIBUTE_create_by_OBJ(nullptr, object.get(), V_ASN1_PRINTABLESTRING, value->data(),
                      static_cast<int>(value->size())),
                "attribute"));
        // Null makes OpenSSL allocate the buffer, which then has to be released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int length = i2d_X509_ATTRIBUTE(attribute.get(), &der);
        if (length <= 0)
            Fail("attribute encoding");
        // i2d_ASN1_SEQUENCE_ANY takes a stack of ASN1_TYPE, so each finished attribute encoding,
        // tag and length included, is wrapped as a ready-made SEQUENCE element.
        ASN1_TYPE* element = ASN1_TYPE_new();
        ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        const bool stored
            = element != nullptr && sequence != nullptr && ASN1_STRING_set(sequence, der, length) == 1;
        // ASN1_STRING_set has copied the bytes, so the buffer goes before the check and both
        // outcomes release it.
        OPENSSL_free(der);
        if (!stored) {
            // Both free functions accept null, so this also covers the case where only one
            // allocation failed.
            ASN1_TYPE_free(element);
            ASN1_STRING_free(sequence);
            Fail("attribute");
        }
        // From here element owns sequence, so a failed push frees element alone; after a
        // successful push the stack owns element.
        ASN1_TYPE_set(element, V_ASN1_SEQUENCE, sequence);
        if (sk_ASN1_TYPE_push(attributes.get(), element) <= 0) {
            ASN1_TYPE_free(element);
            Fail("attribute");
        }
    }
    // With neither code given the extension is left out altogether rather than added as an empty
    // sequence.
    if (sk_ASN1_TYPE_num(attributes.get()) == 0)
        return;
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_SEQUENCE_ANY(attributes.get(), &der);
    if (length <= 0)
        Fail("directory attributes");
    // An extension's value is an OCTET STRING around the DER encoding. The 0 passed below marks
    // the extension as not critical.
    const Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    const bool stored = value && ASN1_OCTET_STRING_set(value.get(), der, length) == 1;
    OPENSSL_free(der);
    if (!stored)
        Fail("directory attributes");
    const X509ExtensionPtr extension(
        X509_EXTENSION_create_by_NID(nullptr, NID_subject_directory_attributes, 0, value.get()));
    if (!extension || X509_add_ext(Certificate, extension.get(), -1) != 1)
        Fail("directory attributes");
}

// Fills in what CA and user certificates share. Subject, issuer, extensions and signature are left
// to the caller, and Key stays the caller's.
X509Ptr NewCertificate(EVP_PKEY* Key, const Validity& Period)
{
    X509Ptr certificate(Check(X509_new(), "certificate"));
    X509_set_version(certificate.get(), X509_VERSION_3);
    // A random positive serial number of 127 bits.
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        Fail("serial number");
    // Clearing the top bit keeps the number positive within 16 bytes, and setting the next one
    // fixes its length: a first byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
    random[0] &= 0x7F;
    random[0] |= 0x40;
    const BignumPtr serial(Check(BN_bin2bn(random, sizeof random, nullptr), "serial number"));
    const Asn1IntegerPtr integer(Check(BN_to_ASN1_INTEGER(serial.get(), nullptr), "serial number"));
    // X509_gmtime_adj adds the seconds to the current time. The default NotBefore of -3600 starts
    // validity an hour ago, so a reader whose clock is slightly behind still accepts the
    // certificate.
    if (X509_set_serialNumber(certificate.get(), integer.get()) != 1
        || !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(Period.NotBefore))
        || !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(Period.NotAfter))
        || X509_set_pubkey(certificate.get(), Key) != 1)
        Fail("certificate");
    return certificate;
}

// Must be the last step: a later change to the certificate would no longer match the signature.
// X509_sign returns the signature's size, and 0 on failure.
void Sign(X509* Certificate, EVP_PKEY* IssuerKey)
{
    if (X509_sign(Certificate, IssuerKey, EVP_sha256()) <= 0)
        Fail("certificate signature");
}

} // namespace

EvpPkeyPtr MakeKey(KeyAlgorithm Algorithm)
{
    // Any value other than EcP256 gives RSA. The length is written as std::size_t because
    // EVP_PKEY_Q_keygen is variadic and reads that type; a plain int would not be converted.
    EVP_PKEY* key = Algorithm == KeyAlgorithm::EcP256
        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t { 2048 });
    return EvpPkeyPtr(Check(key, "key generation"));
}

Issued MakeCa(KeyAlgorithm Algorithm, const std::string& CommonName, const Validity& Period)
{
    Issued ca;
    ca.Key = MakeKey(Algorithm);
    ca.Certificate = NewCertificate(ca.Key.get(), Period);
    // This points into the certificate, so AddEntry changes the subject in place and nothing has
    // to be freed.
    X509_NAME* name = X509_get_subject_name(ca.Certificate.get());
    AddEntry(name, NID_countryName, "UA");
    AddEntry(name, NID_organizationName, "Демонстраційний центр сертифікації ключів");
    AddEntry(name, NID_commonName, CommonName);
    // Copies the name, so it has to follow the last AddEntry; issuer and subject are then equal,
    // as a self-signed certificate requires.
    X509_set_issuer_name(ca.Certificate.get(), name);
    AddExtension(ca.Certificate.get(), ca.Certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.Certificate.get(), ca.Certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // MakeUser's "keyid" extension reads this identifier from the CA certificate.
    AddExtension(ca.Certificate.get(), ca.Certificate.get(), NID_subject_key_identifier, "hash");
    Sign(ca.Certificate.get(), ca.Key.get());
    return ca;
}

Issued MakeUser(
    const Issued& Ca, KeyAlgorithm Algorithm, const SubjectFields& Subject, const Validity& Period)
{
    Issued user;
    user.Key = MakeKey(Algorithm);
    user.Certificate = NewCertificate(user.Key.get(), Period);
    X509* certificate = user.Certificate.get();
    X509_NAME* name = X509_get_subject_name(certificate);
    AddEntry(name, NID_countryName, Subject.Country);
    AddEntry(name, NID_stateOrProvinceName, Subject.State);
    AddEntry(name, NID_localityName, Subject.Locality);
    AddEntry(name, NID_streetAddress, Subject.Street);
    AddEntry(name, NID_organizationName, Subject.Organization);
    AddEntry(name, NID_organizationalUnitName, Subject.OrganizationalUnit);
    AddEntry(name, NID_title, Subject.Title);
    AddEntry(name, NID_surname, Subject.Surname);
    AddEntry(name, NID_givenName, Subject.GivenName);
    AddEntry(name, NID_commonName, Subject.CommonName);
    AddEntry(name, NID_telephoneNumber, Subject.Phone);
    AddEntry(name, NID_pkcs9_emailAddress, Subject.Email);
    X509_set_issuer_name(certificate, X509_get_subject_name(Ca.Certificate.get()));
    AddExtension(certificate, Ca.Certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(
        certificate, Ca.Certificate.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
    AddExtension(certificate, Ca.Certificate.get(), NID_subject_key_identifier, "hash");
    AddExtension(certificate, Ca.Certificate.get(), NID_authority_key_identifier, "keyid");
    // Builds a comma-separated list such as "DNS:host,email:box". Without a DNS name it starts at
    // "email:" with no leading comma, and with neither value no extension is added. A comma inside
    // a value would be read as a separator.
    std::string alternative;
    if (!Subject.DnsName.empty())
        alternative = "DNS:" + Subject.DnsName;
    if (!Subject.Email.empty())
        alternative += (alternative.empty() ? "email:" : ",email:") + Subject.Email;
    if (!alternative.empty())
        AddExtension(certificate, Ca.Certificate.get(), NID_subject_alt_name, alternative.c_str());
    AddDirectoryAttributes(certificate, Subject);
    Sign(certificate, Ca.Key.get());
    return user;
}

// CaCertificate may be null; the container then holds only the user's key and certificate.
std::vector<std::uint8_t> ExportPkcs12(
    const Issued& User, const X509* CaCertificate, const std::string& Password)
{
    const X509StackPtr chain(Check(sk_X509_new_null(), "chain"));
    if (CaCertificate != nullptr) {
        // The stack needs a certificate of its own, and the caller's is const, so a copy goes in.
        X509Ptr copy(Check(X509_dup(CaCertificate), "chain"));
        if (sk_X509_push(chain.get(), copy.get()) <= 0)
            Fail("chain");
        // The stack holds the copy now, so the handle lets go of it. Releasing it before the push
        // succeeded would leak it when Fail throws.
        copy.release();
    }
    const std::string friendlyName = "Quillmark demo key";
    // The zeros select OpenSSL's defaults for ciphers and iteration counts. The call fails if the
    // key does not belong to the certificate.
    const Pkcs12Ptr container(Check(PKCS12_create(Password.c_str(), friendlyName.c_str(), User.Key.get(),
                                        User.Certificate.get(), chain.get(), 0, 0, 0, 0, 0),
        "PKCS#12"));
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(container.get(), &der);
    if (length <= 0)
        Fail("PKCS#12 encoding");
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string CertificatePem(const X509* Certificate)
{
    const BioPtr output(Check(BIO_new(BIO_s_mem()), "PEM"));
    if (PEM_write_bio_X509(output.get(), Certificate) != 1)
        Fail("PEM");
    char* text = nullptr;
    // text points into the BIO's own memory and has no terminator, so the string is built from the
    // length, before output is destroyed.
    const long length = BIO_get_mem_data(output.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

std::string PrivateKeyPem(const EVP_PKEY* Key, const std::string& Password)
{
    const BioPtr output(Check(BIO_new(BIO_s_mem()), "PEM"));
    // A null cipher writes the key unencrypted. With a password its length is passed explicitly,
    // so no terminator is relied on.
    const int written = Password.empty()
        ? PEM_write_bio_PKCS8PrivateKey(output.get(), Key, nullptr, nullptr, 0, nullptr, nullptr)
        : PEM_write_bio_PKCS8PrivateKey(output.get(), Key, EVP_aes_256_cbc(), Password.data(),
            static_cast<int>(Password.size()), nullptr, nullptr);
    if (written != 1)
        Fail("PEM");
    char* text = nullptr;
    const long length = BIO_get_mem_data(output.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

// Opening truncates the file, so a failure part way leaves it shorter than Length. A Length of 0
// skips the loop and gives an empty file.
void WriteFile(const std::string& Path, const void* Bytes, std::size_t Length)
{
    const int file = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        throw std::runtime_error(Path + ": " + std::strerror(errno));
    const char* cursor = static_cast<const char*>(Bytes);
    std::size_t left = Length;
    // write may take fewer bytes than asked: of 10 bytes with 6 taken, cursor moves on by 6 and
    // left becomes 4.
    while (left > 0) {
        const ssize_t written = ::write(file, cursor, left);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, since retrying without progress could loop for ever.
        if (written <= 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(file);
            throw std::runtime_error(Path + ": " + std::strerror(error));
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so its result matters.
    if (::close(file) != 0)
        throw std::runtime_error(Path + ": " + std::strerror(errno));
}

} // namespace demokey
