/*
 * Implements the library interface with fixed answers: operations fail with one code, state
 * queries give 0 and the void calls do nothing. No state is kept, so the order of calls does not
 * matter. Output arguments are left untouched, so a caller must check the result before using
 * them.
 */
#pragma once

#include "key/SignatureLibrary.h"

// The library object used while this build carries no signature library: it never starts,
// and says so in its error description, so the program takes its real failure paths.
class UnavailableSignatureLibrary final : public SignatureLibrary {
public:
    // Must stay distinct from the LibraryCode values 0, 2, 17 and 24, or this failure would pass
    // for success or a key problem.
    static constexpr int NotAvailable = 1000;

    int EUInitialize() override { return NotAvailable; }
    int EUIsInitialized() override { return 0; }
    void EUSetUIMode(int) override { }
    void EUFinalize() override { }
    const char* EUGetErrorDesc(int Code) override;

    int EUReadPrivateKey(KeyMediaRecord*, KeyOwnerInfo*) override { return NotAvailable; }
    int EUReadPrivateKeyFile(const char*, const char*, KeyOwnerInfo*) override { return NotAvailable; }
    int EUIsPrivateKeyReaded() override { return 0; }
    // Nothing to release, as the reads above fill no record.
    void EUFreeCertOwnerInfo(KeyOwnerInfo*) override { }

    // Index 0 already fails, so a listing that stops at the first error finds no media.
    int EUEnumKeyMediaTypes(std::uint32_t, char*) override { return NotAvailable; }
    int EUEnumKeyMediaDevices(std::uint32_t, std::uint32_t, char*) override { return NotAvailable; }

    int EUSignDataContinue(const std::uint8_t*, std::uint32_t) override { return NotAvailable; }
    int EUSignDataEnd(char**, std::uint8_t**, std::uint32_t*) override { return NotAvailable; }
    int EUSignDataInternal(
        std::int32_t, const std::uint8_t*, std::uint32_t, char**, std::uint8_t**, std::uint32_t*) override
    {
        return NotAvailable;
    }

    int EUVerifyDataBegin(const char*, const std::uint8_t*, std::uint32_t) override { return NotAvailable; }
    int EUVerifyDataContinue(const std::uint8_t*, std::uint32_t) override { return NotAvailable; }
    int EUVerifyDataEnd(SignerInfo*) override { return NotAvailable; }
    int EUVerifyDataInternal(
        const char*, const std::uint8_t*, std::uint32_t, std::uint8_t**, std::uint32_t*, SignerInfo*) override
    {
        return NotAvailable;
    }
    void EUFreeSignInfo(SignerInfo*) override { }
};
