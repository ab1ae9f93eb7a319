#pragma once

#include <cstdint>

// The records the signature library exchanges with the program, and the result codes the program
// tells apart. They are part of the program-wide state, so they live below the library's
// interface. Texts in them are zero-terminated 8-bit texts in the program's code page, owned by
// the library.

// Names a key on a key medium: which media type, which device of that type, and the password.
struct KeyMediaRecord {
    std::uint32_t TypeIndex = 0; // media type index, counted from 0
    std::uint32_t DeviceIndex = 0; // device index within the type, counted from 0
    char Password[65] = {}; // zero-terminated 8-bit text
};

// Describes the owner of the key that was read. Filled by the library on a successful read.
struct KeyOwnerInfo {
    std::int32_t Filled = 0; // non-zero when the library filled the record
    const char* Serial = nullptr; // the key's registration number
    const char* OwnerName = nullptr; // the key owner's name
    const char* OwnerOrganization = nullptr; // the owner's organisation
};

// Calendar time of a signature, field by field.
struct SignTime {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
};

// Describes the signer of a verified signature. Filled by the verifying calls.
struct SignerInfo {
    std::int32_t Filled = 0;
    const char* Issuer = nullptr;
    const char* IssuerCN = nullptr;
    const char* Serial = nullptr;
    const char* Subject = nullptr;
    const char* SubjectCN = nullptr;
    const char* SubjectOrg = nullptr;
    const char* SubjectOrgUnit = nullptr;
    const char* SubjectTitle = nullptr;
    const char* SubjectState = nullptr;
    const char* SubjectLocality = nullptr;
    const char* SubjectFullName = nullptr;
    const char* SubjectAddress = nullptr;
    const char* SubjectPhone = nullptr;
    const char* SubjectEMail = nullptr;
    const char* SubjectDNS = nullptr;
    const char* SubjectEDRPOUCode = nullptr;
    const char* SubjectDRFOCode = nullptr;
    std::int32_t bTime = 0; // the signature carries a signing time
    std::int32_t bTimeStamp = 0; // that time comes from a time stamp
    SignTime Time;
};

// Result codes the program tells apart. Every other non-zero code is described by EUGetErrorDesc.
namespace LibraryCode {
constexpr int Success = 0;
constexpr int KeyFileNotFound = 2; // the key file does not exist or cannot be opened
constexpr int NoKeyOnMedium = 17; // no key file on that media type and device, or no such device
constexpr int BadPassword = 24; // the password does not fit, or the key file cannot be decoded
} // namespace LibraryCode
