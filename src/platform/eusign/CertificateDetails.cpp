/*
 * Reads an X.509 certificate into the plain text fields of CertificateDetails.
 * ReadCertificateDetails draws on the issuer and subject names, the serial number, the alternative
 * names and the directory attributes, and the string values among them pass through ToUtf8. What
 * is absent or cannot be decoded leaves its field empty instead of raising an error, so the
 * fallbacks test for empty text. Pointers got from the certificate stay its property, while what
 * OpenSSL decodes or allocates anew is held by a handle that frees it.
 */
#include "platform/eusign/CertificateDetails.h"

#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/SafeText.h"

#include <openssl/objects.h>

#include <algorithm>

namespace eusign {

namespace {

// A certificate's text as UTF-8, fit for one line: a field holding a line break must not become
// two lines of the signer text.
std::string ToUtf8(const ASN1_STRING* Value)
{
    if (Value == nullptr)
        return {};
    // UTF-8 and ASCII strings are UTF-8 already (the code page conversion later turns anything
    // malformed into '?'); the others go through OpenSSL's conversion.
    switch (ASN1_STRING_type(Value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
        // The length is passed along because ASN.1 data may hold zero bytes.
        return SafeText(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Value)),
            static_cast<std::size_t>(ASN1_STRING_length(Value))));
    // A BMPString, for one, has two bytes a character, so its raw bytes would not read as UTF-8.
    default:
        break;
    }
    unsigned char* converted = nullptr;
    const int length = ASN1_STRING_to_UTF8(&converted, Value);
    // Takes the buffer OpenSSL allocated before the length is checked, so that every return frees
    // it.
    const OpenSslBytes utf8(converted);
    if (length < 0 || !utf8)
        return {};
    return SafeText(
        std::string_view(reinterpret_cast<const char*>(utf8.get()), static_cast<std::size_t>(length)));
}

// Every entry of that kind, in order; several (two units, say) are joined by ", ".
std::string NameEntries(const X509_NAME* Name, int Nid)
{
    std::string text;
    // The search begins after the index it is given: -1 starts at the first entry, and passing i
    // goes on from the last match. With OU=A, O=B, OU=C it finds 0, then 2, then a negative index
    // that ends the loop, which gives "A, C".
    for (int i = X509_NAME_get_index_by_NID(Name, Nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(Name, Nid, i)) {
        if (!text.empty())
            text += ", ";
        text += ToUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Name, i)));
    }
    return text;
}

std::string ObjectText(const ASN1_OBJECT* Object, bool NumericOnly)
{
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, Object, NumericOnly ? 1 : 0);
    if (length <= 0)
        return {};
    // OBJ_obj2txt returns the length of the whole text even when it had to cut it. For a text of
    // 200 characters the buffer holds 127 and a zero byte, so the length is capped at 127 to keep
    // the copy inside the buffer.
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

std::string SerialText(const X509* Certificate)
{
    const BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(Certificate), nullptr));
    if (!serial)
        return {};
    // Upper-case hexadecimal in whole bytes: serial 2748 gives "0ABC".
    const OpenSslText hex(BN_bn2hex(serial.get()));
    return hex ? std::string(hex.get()) : std::string();
}

// The first subject alternative name of that kind (GEN_DNS, GEN_EMAIL).
std::string AlternativeName(const X509* Certificate, int Kind)
{
    // A decoded copy, null when the extension is absent, malformed or present more than once.
    const GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(Certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names)
        return {};
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        int type = 0;
        const void* value = GENERAL_NAME_get0_value(name, &type);
        // The cast holds only for kinds whose value is a string, such as DNS names and e-mail
        // addresses; a directory name has another structure behind the pointer.
        if (type == Kind)
            return ToUtf8(static_cast<const ASN1_STRING*>(value));
    }
    return {};
}

// Guards the reads of value.asn1_string: ASN1_TYPE holds a union, and for a type such as an object
// identifier or a boolean that member is not a string.
bool IsTextType(int Type)
{
    switch (Type) {
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
        return true;
    default:
        return false;
    }
}

// The subject directory attributes extension is a sequence of attributes, each an object
// identifier with a set of values; the register codes are text values.
void ReadDirectoryAttributes(const X509* Certificate, CertificateDetails& Details)
{
    const int index = X509_get_ext_by_NID(Certificate, NID_subject_directory_attributes, -1);
    if (index < 0)
        return;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(Certificate, index));
    // The d2i functions move the pointer they are given, so they get a local one and the
    // extension's own data pointer stays put.
    const unsigned char* der = ASN1_STRING_get0_data(value);
    const Asn1SequencePtr attributes(d2i_ASN1_SEQUENCE_ANY(nullptr, &der, ASN1_STRING_length(value)));
    if (!attributes)
        return;
    for (int i = 0; i < sk_ASN1_TYPE_num(attributes.get()); ++i) {
        const ASN1_TYPE* element = sk_ASN1_TYPE_value(attributes.get(), i);
        if (element->type != V_ASN1_SEQUENCE)
            continue;
        // An element of type SEQUENCE keeps its complete DER, tag and length included, so it can
        // be decoded again as an attribute.
        const unsigned char* attributeDer = ASN1_STRING_get0_data(element->value.sequence);
        const X509AttributePtr attribute(
            d2i_X509_ATTRIBUTE(nullptr, &attributeDer, ASN1_STRING_length(element->value.sequence)));
        // An element that is no attribute, or has an empty set of values, is passed over without
        // losing the others.
        if (!attribute || X509_ATTRIBUTE_count(attribute.get()) < 1)
            continue;
        const ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(attribute.get(), 0);
        if (first == nullptr || !IsTextType(first->type))
            continue;
        // The dotted form is asked for, so the comparison does not depend on whether OpenSSL has a
        // name for the identifier.
        const std::string oid = ObjectText(X509_ATTRIBUTE_get0_object(attribute.get()), true);
        if (oid == EdrpouOid)
            Details.SubjectEDRPOUCode = ToUtf8(first->value.asn1_string);
        else if (oid == DrfoOid)
            Details.SubjectDRFOCode = ToUtf8(first->value.asn1_string);
    }
}

} // namespace

// Keeps the order of the entries in the certificate, as in "C=UA, O=Example, CN=Test". A type
// OpenSSL does not know is written as its dotted identifier.
std::string OneLineName(const X509_NAME* Name)
{
    std::string text;
    for (int i = 0; i < X509_NAME_entry_count(Name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(Name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        if (!text.empty())
            text += ", ";
        const int nid = OBJ_obj2nid(object);
        text += nid != NID_undef ? std::string(OBJ_nid2sn(nid)) : ObjectText(object, true);
        text += '=';
        text += ToUtf8(X509_NAME_ENTRY_get_data(entry));
    }
    return text;
}

CertificateDetails ReadCertificateDetails(const X509* Certificate)
{
    CertificateDetails details;
    const X509_NAME* issuer = X509_get_issuer_name(Certificate);
    const X509_NAME* subject = X509_get_subject_name(Certificate);
    details.Issuer = OneLineName(issuer);
    details.IssuerCN = NameEntries(issuer, NID_commonName);
    details.Serial = SerialText(Certificate);
    details.Subject = OneLineName(subject);
    details.SubjectCN = NameEntries(subject, NID_commonName);
    details.SubjectOrg = NameEntries(subject, NID_organizationName);
    details.SubjectOrgUnit = NameEntries(subject, NID_organizationalUnitName);
    details.SubjectTitle = NameEntries(subject, NID_title);
    details.SubjectState = NameEntries(subject, NID_stateOrProvinceName);
    details.SubjectLocality = NameEntries(subject, NID_localityName);
    // The full name is the "name" attribute when there is one, else the surname and given names.
    details.SubjectFullName = NameEntries(subject, NID_name);
    if (details.SubjectFullName.empty()) {
        const std::string surname = NameEntries(subject, NID_surname);
        const std::string givenName = NameEntries(subject, NID_givenName);
        // The space goes in only when both parts are there: "Doe" and "Jane" give "Doe Jane",
        // while "Doe" alone stays "Doe".
        details.SubjectFullName
            = surname.empty() || givenName.empty() ? surname + givenName : surname + ' ' + givenName;
    }
    details.SubjectAddress = NameEntries(subject, NID_streetAddress);
    details.SubjectPhone = NameEntries(subject, NID_telephoneNumber);
    details.SubjectEMail = NameEntries(subject, NID_pkcs9_emailAddress);
    // The address in the subject comes first; the alternative name is read only when the subject
    // has none.
    if (details.SubjectEMail.empty())
        details.SubjectEMail = AlternativeName(Certificate, GEN_EMAIL);
    details.SubjectDNS = AlternativeName(Certificate, GEN_DNS);
    ReadDirectoryAttributes(Certificate, details);
    return details;
}

} // namespace eusign
