#pragma once

#include "platform/SignatureLibrary.h"

#include <cstdint>
#include <memory>
#include <string>

// The signature library on OpenSSL 3: key files and key media, CMS signatures at CAdES baseline B,
// T (time-stamped) or LT (with the chain and revocation data), and their verification against the
// trust store, with the signer's revocation status from OCSP, CRLs or what the signature carries. The object
// holds all of the library's state and one lock that every call takes, so any thread may call it; the order
// of calls within a signing or verifying sequence is still the caller's to keep.
class EuSignLibrary final : public SignatureLibrary {
public:
    // Our own result codes, beside those of LibraryCode. EUGetErrorDesc describes each.
    static constexpr int NotInitialized = 100;
    static constexpr int InitializationFailed = 101;
    static constexpr int BadParameter = 102;
    static constexpr int NoKeyRead = 103;
    static constexpr int CallOrder = 104; // verification data or end without EUVerifyDataBegin
    static constexpr int DataTooLarge = 105;
    static constexpr int MalformedBase64 = 106;
    static constexpr int MalformedSignature = 107;
    static constexpr int NoSignedContent = 108;
    static constexpr int SignerCertificateMissing = 109;
    static constexpr int UnsupportedAlgorithm = 110;
    static constexpr int BadSignature = 111;
    static constexpr int DataMismatch = 112;
    static constexpr int SignerNotTrusted = 113;
    static constexpr int SignerExpired = 114;
    static constexpr int SignerKeyUsage = 115;
    static constexpr int KeyCertificateMissing = 116;
    static constexpr int NoSuchMediaType = 117;
    static constexpr int SigningFailed = 118;
    static constexpr int VerificationFailed = 119;
    static constexpr int InternalError = 120;
    static constexpr int SignerRevoked = 121; // a CRL or an OCSP answer says the certificate is revoked
    static constexpr int RevocationListInvalid = 122; // the CRL that decides is out of date or badly signed
    static constexpr int PinFinalTry = 123; // the token's PIN did not fit, and one more wrong PIN locks it
    static constexpr int PinLocked = 124;
    static constexpr int TokenModuleFailed = 125; // the PKCS#11 module cannot be loaded
    static constexpr int TokenNoSigningKey = 126;
    static constexpr int TokenFailed = 127;
    static constexpr int ContentTypeMismatch = 128;
    static constexpr int WeakDigest = 129; // MD5 or SHA-1
    static constexpr int WeakRsaKey = 130; // under 2048 bits: refused at reading and when verifying
    static constexpr int CounterSignatureInvalid = 131;
    static constexpr int KeyAlgorithmUnsupported = 132; // refused at reading (Ed25519, Ed448, DSA, ...)
    static constexpr int TimeStampUnavailable
        = 133; // no authority gave a good time stamp, and the policy refuses
    static constexpr int RevocationIndeterminate = 140; // no source could tell the signer's status
    static constexpr int RevocationDataMissing = 141; // a long-term signature lacks its revocation data

    // The media types: 0 to 3 the drives (floppy, USB flash or removable disk, CD/DVD, hard
    // disk), 4 the PKCS#11 tokens, whose devices are the tokens present.
    static constexpr std::uint32_t TokenMediaType = 4;

    // The most data one signing or verifying call sequence takes.
    static constexpr std::uint64_t MaxDataSize = 64u << 20;

    EuSignLibrary();
    ~EuSignLibrary() override;
    EuSignLibrary(const EuSignLibrary&) = delete;
    EuSignLibrary& operator=(const EuSignLibrary&) = delete;

    int EUInitialize() override;
    int EUIsInitialized() override;
    void EUSetUIMode(int Mode) override;
    void EUFinalize() override;
    const char* EUGetErrorDesc(int Code) override;

    int EUReadPrivateKey(KeyMediaRecord* Media, KeyOwnerInfo* Info) override;
    int EUReadPrivateKeyFile(const char* FileName, const char* Password, KeyOwnerInfo* Info) override;
    int EUIsPrivateKeyReaded() override;
    void EUFreeCertOwnerInfo(KeyOwnerInfo* Info) override;

    int EUEnumKeyMediaTypes(std::uint32_t TypeIndex, char* Name) override;
    int EUEnumKeyMediaDevices(std::uint32_t TypeIndex, std::uint32_t DeviceIndex, char* Name) override;

    int EUSignDataContinue(const std::uint8_t* Data, std::uint32_t DataLength) override;
    int EUSignDataEnd(char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength) override;
    int EUSignDataInternal(std::int32_t AppendCert, const std::uint8_t* Data, std::uint32_t DataLength,
        char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength) override;

    int EUSignHash(const std::uint8_t* Hash, std::uint32_t HashLength, char** SignatureText,
        std::uint8_t** ResultBytes, std::uint32_t* ResultLength) override;
    int EUVerifyHash(const std::uint8_t* Hash, std::uint32_t HashLength, const char* SignatureText,
        const std::uint8_t* Signature, std::uint32_t SignatureLength, SignerInfo* Info) override;

    int EUVerifyDataBegin(
        const char* SignatureText, const std::uint8_t* Signature, std::uint32_t SignatureLength) override;
    int EUVerifyDataContinue(const std::uint8_t* Data, std::uint32_t DataLength) override;
    int EUVerifyDataEnd(SignerInfo* Info) override;
    int EUVerifyDataInternal(const char* SignedText, const std::uint8_t* Signed, std::uint32_t SignedLength,
        std::uint8_t** ResultBytes, std::uint32_t* ResultLength, SignerInfo* Info) override;
    void EUFreeSignInfo(SignerInfo* Info) override;

    std::string EUGetErrorReasons() override;
    bool EUSetPkcs11Module(const std::string& ModulePath) override;

    void EUSetSignaturePolicy(const SignaturePolicy& Policy, TimeStampTransport Transport) override;
    void EUSetRevocationTransport(std::shared_ptr<eusign::RevocationTransport> Transport) override;
    std::string EUTakeSigningNotice() override;

    void EUDeferTokenList(bool Deferred) override;
    // Loads the module the token list will use (the one set, else the default).
    void EULoadTokenModuleAhead() override;
    bool EUTokenModuleLoading() override;

    // How many times a key file was decoded in full, or a token logged in to, rather than the key
    // kept from the read before served (tests and benchmarks watch the shortcut with it).
    std::uint64_t FullKeyReads() const;
    // How many times the trust store was built from the folders.
    std::uint64_t TrustStoreBuilds() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
