#pragma once

#include <cstdint>
#include <string>

// The signature library as the program sees it: one method per library operation, with the
// operation's own name, and the three records it exchanges with the program.
//
// Texts crossing this interface are zero-terminated 8-bit texts in the program's code page.
// Texts the library hands out (the record fields, error descriptions, result cells) belong to
// the library: the record texts stay valid until EUFreeCertOwnerInfo / EUFreeSignInfo, error
// descriptions for the library's life, result cells until the next signing or verifying call
// or EUFinalize.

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

// Size of the buffers that EUEnumKeyMediaTypes / EUEnumKeyMediaDevices write names into.
constexpr int KeyMediaNameBufferSize = 5001;

class SignatureLibrary {
public:
    virtual ~SignatureLibrary() = default;

    // Start and stop.
    virtual int EUInitialize() = 0;
    virtual int EUIsInitialized() = 0;
    virtual void EUSetUIMode(int Mode) = 0;
    virtual void EUFinalize() = 0;
    virtual const char* EUGetErrorDesc(int Code) = 0;

    // Key reading.
    virtual int EUReadPrivateKey(KeyMediaRecord* Media, KeyOwnerInfo* Info) = 0;
    virtual int EUReadPrivateKeyFile(const char* FileName, const char* Password, KeyOwnerInfo* Info) = 0;
    virtual int EUIsPrivateKeyReaded() = 0;
    virtual void EUFreeCertOwnerInfo(KeyOwnerInfo* Info) = 0;

    // Key media: Name must hold KeyMediaNameBufferSize bytes, zero-filled by the caller.
    virtual int EUEnumKeyMediaTypes(std::uint32_t TypeIndex, char* Name) = 0;
    virtual int EUEnumKeyMediaDevices(std::uint32_t TypeIndex, std::uint32_t DeviceIndex, char* Name) = 0;

    // Signing. SignatureText receives the Base64 text of the signature (or container),
    // ResultBytes / ResultLength its binary form.
    virtual int EUSignDataContinue(const std::uint8_t* Data, std::uint32_t DataLength) = 0;
    virtual int EUSignDataEnd(char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
        = 0;
    virtual int EUSignDataInternal(std::int32_t AppendCert, const std::uint8_t* Data,
        std::uint32_t DataLength, char** SignatureText, std::uint8_t** ResultBytes,
        std::uint32_t* ResultLength)
        = 0;

    // Verifying. EUVerifyDataInternal gives the data taken out of the container in ResultBytes.
    virtual int EUVerifyDataBegin(
        const char* SignatureText, const std::uint8_t* Signature, std::uint32_t SignatureLength)
        = 0;
    virtual int EUVerifyDataContinue(const std::uint8_t* Data, std::uint32_t DataLength) = 0;
    virtual int EUVerifyDataEnd(SignerInfo* Info) = 0;
    virtual int EUVerifyDataInternal(const char* SignedText, const std::uint8_t* Signed,
        std::uint32_t SignedLength, std::uint8_t** ResultBytes, std::uint32_t* ResultLength, SignerInfo* Info)
        = 0;
    virtual void EUFreeSignInfo(SignerInfo* Info) = 0;

    // What the library can tell about this thread's last call beyond its code, as one line of
    // 8-bit text: the reasons of a failure (OpenSSL's, for our library); after a verification that
    // succeeded, why it passed over part of the signature (a time stamp it could not verify).
    // Empty when there is nothing to tell.
    virtual std::string EUGetErrorReasons() { return {}; }

    // The PKCS#11 module for keys on tokens, as the settings name it: a path or file name in
    // UTF-8, empty for the library's own choice. True when that changes the module, whose tokens
    // then replace those listed before.
    virtual bool EUSetPkcs11Module(const std::string& /*ModulePath*/) { return false; }
};
