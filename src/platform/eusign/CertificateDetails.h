#pragma once

#include <openssl/x509.h>

#include <string>

// What the program is told about a certificate's owner and issuer, as UTF-8 texts.
namespace eusign {

// Object identifiers of the Ukrainian register codes in the subject directory attributes.
inline constexpr char EdrpouOid[] = "1.2.804.2.1.1.1.11.1.4.2.1"; // register code of a legal entity
inline constexpr char DrfoOid[] = "1.2.804.2.1.1.1.11.1.4.1.1"; // taxpayer number of a person

struct CertificateDetails {
    std::string Issuer; // one-line distinguished name, in the certificate's order
    std::string IssuerCN;
    std::string Serial; // hexadecimal, upper case
    std::string Subject;
    std::string SubjectCN;
    std::string SubjectOrg;
    std::string SubjectOrgUnit;
    std::string SubjectTitle;
    std::string SubjectState;
    std::string SubjectLocality;
    std::string SubjectFullName;
    std::string SubjectAddress;
    std::string SubjectPhone;
    std::string SubjectEMail;
    std::string SubjectDNS;
    std::string SubjectEDRPOUCode;
    std::string SubjectDRFOCode;
};

CertificateDetails ReadCertificateDetails(const X509* Certificate);

// "C=UA, O=..., CN=...": each entry as short name, "=" and its value, separated by ", ".
std::string OneLineName(const X509_NAME* Name);

} // namespace eusign
