/*
 * Gives each test its own initialised library and helpers that load a key from a file or a medium
 * record. Both ways of loading fill the same owner record, which TearDown releases through that
 * library.
 */
#pragma once

#include "EuSignTestSupport.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace eusigntest {

// A started library; paths and passwords go in as the program hands them over (8-bit text).
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Pki();
        // A failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(library.EUInitialize(), 0);
    }

    void TearDown() override
    {
        library.EUFreeCertOwnerInfo(&owner);
        library.EUFreeSignInfo(&signer);
    }

    int ReadKeyFile(const std::string& Path, const std::string& PasswordUtf8)
    {
        // The converted strings last until this statement ends, so their pointers hold for the
        // call.
        return library.EUReadPrivateKeyFile(Cp(Path).c_str(), Cp(PasswordUtf8).c_str(), &owner);
    }

    int ReadKey(const KeyFiles& Key) { return ReadKeyFile(Key.Pkcs12, Pki().Password); }

    int ReadFromMedium(std::uint32_t Type, std::uint32_t Device, const std::string& PasswordUtf8)
    {
        KeyMediaRecord record;
        record.TypeIndex = Type;
        record.DeviceIndex = Device;
        const std::string password = Cp(PasswordUtf8);
        // The length counts converted bytes: six Cyrillic letters, 12 bytes in UTF-8, copy as 6.
        // Anything past the field's size is cut.
        std::memcpy(record.Password, password.data(), std::min(password.size(), sizeof record.Password));
        return library.EUReadPrivateKey(&record, &owner);
    }

    std::string Description(int Code) { return cp1251::ToUtf8(library.EUGetErrorDesc(Code)); }

    static std::string Text(const char* EightBit)
    {
        // Null becomes visible text, so a comparison with it fails readably.
        return EightBit != nullptr ? cp1251::ToUtf8(EightBit) : "(null)";
    }

    EuSignLibrary library;
    KeyOwnerInfo owner;
    SignerInfo signer;
};

} // namespace eusigntest
