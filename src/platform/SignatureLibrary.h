#pragma once

#include "platform/LibraryRecords.h"
#include "platform/RevocationTransport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The signature library as the program sees it: one method per library operation, with the
// operation's own name. The three records it exchanges with the program are in LibraryRecords.h.
//
// Texts crossing this interface are zero-terminated 8-bit texts in the program's code page.
// Texts the library hands out (the record fields, error descriptions, result cells) belong to
// the library: the record texts stay valid until EUFreeCertOwnerInfo / EUFreeSignInfo, error
// descriptions for the library's life, result cells until the next signing or verifying call
// or EUFinalize.

// Size of the buffers that EUEnumKeyMediaTypes / EUEnumKeyMediaDevices write names into.
constexpr int KeyMediaNameBufferSize = 5001;

// What a signature carries beside the signature itself. B: the signed attributes only. T: also a
// signature time stamp from one of the time-stamping authorities. LT: also the signer's chain and
// revocation data (an OCSP response or a CRL), so that it verifies offline years later.
enum class SignatureLevel { B, T, LT };

// What signing does when no authority gives a time stamp: refuse the signature, or make it
// without one (and say so once for each run of such failures).
enum class TimeStampFailure { Refuse, SignWithout };

// What signing and verification do when no source of revocation data can be reached: go on
// (and say so in the journal), or take the signer's status as unknown and refuse.
enum class RevocationMode { Soft, Hard };

struct SignaturePolicy {
    SignatureLevel Level = SignatureLevel::B;
    std::vector<std::string> Authorities; // RFC 3161 over HTTP: the addresses, tried in this order
    TimeStampFailure OnFailure = TimeStampFailure::Refuse;
    std::chrono::milliseconds Timeout { 5000 }; // for each authority
    RevocationMode Revocation = RevocationMode::Soft;
};

// Posts a time-stamp query (DER) to the authority at Url and gives the reply's body; false, with
// the reason (UTF-8) in Failure, when no reply with status 200 came within Timeout.
using TimeStampTransport = std::function<bool(const std::string& Url, const std::vector<std::uint8_t>& Query,
    std::chrono::milliseconds Timeout, std::vector<std::uint8_t>& Reply, std::string& Failure)>;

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

    // Signing a document the caller digested: a detached signature like EUSignDataEnd's (the same
    // signed attributes, level, time stamp and revocation data) whose message-digest attribute is
    // Hash. Its length names the digest: 32 bytes SHA-256, 48 SHA-384, 64 SHA-512.
    virtual int EUSignHash(const std::uint8_t* Hash, std::uint32_t HashLength, char** SignatureText,
        std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
        = 0;
    // Checks a detached signature (as Base64 text, or as bytes when SignatureText is null) against
    // such a digest of the signed document, as EUVerifyDataBegin ... EUVerifyDataEnd check it
    // against the document.
    virtual int EUVerifyHash(const std::uint8_t* Hash, std::uint32_t HashLength, const char* SignatureText,
        const std::uint8_t* Signature, std::uint32_t SignatureLength, SignerInfo* Info)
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

    // The level of the signatures made from now on, and how time stamps reach their authorities.
    virtual void EUSetSignaturePolicy(const SignaturePolicy& /*Policy*/, TimeStampTransport /*Transport*/) { }

    // How revocation checks reach OCSP responders and CRL distribution points; none: every such
    // source counts as unreachable.
    virtual void EUSetRevocationTransport(std::shared_ptr<eusign::RevocationTransport> /*Transport*/) { }

    // What the journal should say about the last signature made or verified beyond its code: a
    // signature made without a time stamp (once for each run of such signatures), each
    // time-stamping authority or revocation source that failed (once for each run of its
    // failures), a certificate a long-term signature carries no evidence for. One journal line
    // each, separated by line feeds, as 8-bit text; empty when there is nothing to say. Taking it
    // empties it.
    virtual std::string EUTakeSigningNotice() { return {}; }

    // Listing the tokens loads the PKCS#11 module first, which loads every module the system has
    // registered and takes a while. While the token list is deferred, the token type lists no
    // devices unless the module is loaded already; a load begun ahead runs on a thread of its own
    // (the next call that needs tokens takes the module from there, waiting if it must), and
    // EUTokenModuleLoading tells whether it still runs.
    virtual void EUDeferTokenList(bool /*Deferred*/) { }
    virtual void EULoadTokenModuleAhead() { }
    virtual bool EUTokenModuleLoading() { return false; }
};
