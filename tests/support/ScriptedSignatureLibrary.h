#pragma once

#include "platform/SignatureLibrary.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A scripted stand-in for the signature library: tests set the result code of each operation
// (or a queue of codes for successive calls), the owner and signer records it fills, and read
// back how often and in what order each operation was called.
class ScriptedSignatureLibrary final : public SignatureLibrary {
public:
    // Every call, in order, by operation name. Other recorders may append to the same log.
    std::vector<std::string>* Log = &ownLog;

    // Codes: a queued code is used once, then the fixed code of the operation (0 unless set).
    std::map<std::string, int> Codes;
    std::map<std::string, std::deque<int>> QueuedCodes;

    // Whether EUInitialize makes the library report itself started.
    bool InitializeStarts = true;
    // Owner filled on a successful read (8-bit texts).
    std::string Serial = "0123ABCD";
    std::string OwnerName = "Owner";
    std::string OwnerOrganization = "Organisation";
    // Whether a successful read fills the owner record (a library may leave it unfilled).
    bool FillsOwner = true;
    // Passwords that read the key; empty: any password reads it.
    std::vector<std::string> GoodPasswords;
    std::string SignatureText = "TUlJ";
    std::map<int, std::string> ErrorDescriptions;
    // What EUGetErrorReasons tells after each call.
    std::string ErrorReasons;
    // What EUTakeSigningNotice hands out, one a call (then nothing).
    std::deque<std::string> SigningNotices;
    // Media types with their devices, as the enumeration reports them (8-bit names). A type that
    // is not enumerable fails its own call but not the types after it.
    struct MediaType {
        std::string Name;
        std::vector<std::string> Devices;
        bool Enumerable = true;
    };
    std::vector<MediaType> MediaTypes;
    // The digest the last EUSignHash or EUVerifyHash was given, and the signature text of the last
    // EUVerifyHash.
    std::vector<std::uint8_t> LastHash;
    std::string LastSignatureText;
    // Runs inside every key read, before its outcome (to look at the window during a read).
    std::function<void()> OnRead;

    int Calls(const std::string& Operation) const
    {
        int count = 0;
        for (const auto& entry : *Log)
            count += entry == Operation;
        return count;
    }
    bool Started() const { return started; }
    bool KeyReady() const { return keyReady; }
    const std::vector<std::string>& Passwords() const { return passwordsTried; }

    int EUInitialize() override
    {
        const int code = Take("EUInitialize");
        if (code == 0 && InitializeStarts)
            started = true;
        return code;
    }
    int EUIsInitialized() override
    {
        Take("EUIsInitialized");
        return started ? 1 : 0;
    }
    void EUSetUIMode(int) override { Take("EUSetUIMode"); }
    void EUFinalize() override
    {
        Take("EUFinalize");
        started = false;
        keyReady = false;
    }
    const char* EUGetErrorDesc(int Code) override
    {
        Take("EUGetErrorDesc");
        auto it = ErrorDescriptions.find(Code);
        description = it != ErrorDescriptions.end() ? it->second : "Code " + std::to_string(Code);
        return description.c_str();
    }
    int EUReadPrivateKey(KeyMediaRecord* Media, KeyOwnerInfo* Info) override
    {
        return Read("EUReadPrivateKey", Media->Password, Info);
    }
    int EUReadPrivateKeyFile(const char* FileName, const char* Password, KeyOwnerInfo* Info) override
    {
        lastFileName = FileName;
        return Read("EUReadPrivateKeyFile", Password, Info);
    }
    int EUIsPrivateKeyReaded() override
    {
        Take("EUIsPrivateKeyReaded");
        return keyReady ? 1 : 0;
    }
    void EUFreeCertOwnerInfo(KeyOwnerInfo*) override { Take("EUFreeCertOwnerInfo"); }
    int EUEnumKeyMediaTypes(std::uint32_t Type, char* Name) override
    {
        const int code = Take("EUEnumKeyMediaTypes");
        if (code != 0)
            return code;
        if (Type >= MediaTypes.size() || !MediaTypes[Type].Enumerable)
            return 1;
        std::strncpy(Name, MediaTypes[Type].Name.c_str(), KeyMediaNameBufferSize - 1);
        return 0;
    }
    int EUEnumKeyMediaDevices(std::uint32_t Type, std::uint32_t Device, char* Name) override
    {
        const int code = Take("EUEnumKeyMediaDevices");
        if (code != 0)
            return code;
        if (Type >= MediaTypes.size() || Device >= MediaTypes[Type].Devices.size())
            return 1;
        std::strncpy(Name, MediaTypes[Type].Devices[Device].c_str(), KeyMediaNameBufferSize - 1);
        return 0;
    }
    int EUSignDataContinue(const std::uint8_t*, std::uint32_t) override { return Take("EUSignDataContinue"); }
    int EUSignDataEnd(char** Text, std::uint8_t** Bytes, std::uint32_t* Length) override
    {
        const int code = Take("EUSignDataEnd");
        if (code == 0)
            Result(Text, Bytes, Length);
        return code;
    }
    int EUSignDataInternal(std::int32_t, const std::uint8_t*, std::uint32_t, char** Text,
        std::uint8_t** Bytes, std::uint32_t* Length) override
    {
        const int code = Take("EUSignDataInternal");
        if (code == 0)
            Result(Text, Bytes, Length);
        return code;
    }
    int EUSignHash(const std::uint8_t* Hash, std::uint32_t HashLength, char** Text, std::uint8_t** Bytes,
        std::uint32_t* Length) override
    {
        LastHash.assign(Hash, Hash + HashLength);
        const int code = Take("EUSignHash");
        if (code == 0)
            Result(Text, Bytes, Length);
        return code;
    }
    int EUVerifyHash(const std::uint8_t* Hash, std::uint32_t HashLength, const char* Text,
        const std::uint8_t*, std::uint32_t, SignerInfo* Info) override
    {
        LastHash.assign(Hash, Hash + HashLength);
        LastSignatureText = Text != nullptr ? Text : "";
        const int code = Take("EUVerifyHash");
        if (code == 0)
            Info->Filled = 1;
        return code;
    }
    int EUVerifyDataBegin(const char*, const std::uint8_t*, std::uint32_t) override
    {
        return Take("EUVerifyDataBegin");
    }
    int EUVerifyDataContinue(const std::uint8_t*, std::uint32_t) override
    {
        return Take("EUVerifyDataContinue");
    }
    int EUVerifyDataEnd(SignerInfo* Info) override
    {
        const int code = Take("EUVerifyDataEnd");
        if (code == 0)
            Info->Filled = 1;
        return code;
    }
    int EUVerifyDataInternal(const char*, const std::uint8_t*, std::uint32_t, std::uint8_t** Bytes,
        std::uint32_t* Length, SignerInfo* Info) override
    {
        const int code = Take("EUVerifyDataInternal");
        if (code == 0) {
            Info->Filled = 1;
            *Bytes = reinterpret_cast<std::uint8_t*>(SignatureText.data());
            *Length = static_cast<std::uint32_t>(SignatureText.size());
        }
        return code;
    }
    void EUFreeSignInfo(SignerInfo*) override { Take("EUFreeSignInfo"); }
    // Not logged: it only reads, and call orders stay as the Parts give them.
    std::string EUGetErrorReasons() override { return ErrorReasons; }
    std::string EUTakeSigningNotice() override
    {
        if (SigningNotices.empty())
            return {};
        std::string notice = SigningNotices.front();
        SigningNotices.pop_front();
        return notice;
    }

    std::string LastFileName() const { return lastFileName; }

private:
    int Take(const std::string& Operation)
    {
        Log->push_back(Operation);
        auto queued = QueuedCodes.find(Operation);
        if (queued != QueuedCodes.end() && !queued->second.empty()) {
            const int code = queued->second.front();
            queued->second.pop_front();
            return code;
        }
        auto fixed = Codes.find(Operation);
        return fixed != Codes.end() ? fixed->second : 0;
    }

    int Read(const std::string& Operation, const char* Password, KeyOwnerInfo* Info)
    {
        const std::string password(Password, strnlen(Password, 65));
        passwordsTried.push_back(password);
        if (OnRead)
            OnRead();
        int code = Take(Operation);
        if (code == 0 && !GoodPasswords.empty()) {
            bool good = false;
            for (const auto& candidate : GoodPasswords)
                good = good || candidate == password;
            code = good ? 0 : LibraryCode::BadPassword;
        }
        if (code == 0) {
            keyReady = true;
            if (!FillsOwner)
                return code;
            Info->Filled = 1;
            Info->Serial = Serial.c_str();
            Info->OwnerName = OwnerName.c_str();
            Info->OwnerOrganization = OwnerOrganization.c_str();
        }
        return code;
    }

    void Result(char** Text, std::uint8_t** Bytes, std::uint32_t* Length)
    {
        *Text = SignatureText.data();
        *Bytes = reinterpret_cast<std::uint8_t*>(SignatureText.data());
        *Length = static_cast<std::uint32_t>(SignatureText.size());
    }

    std::vector<std::string> ownLog;
    std::vector<std::string> passwordsTried;
    std::string description;
    std::string lastFileName;
    bool started = false;
    bool keyReady = false;
};
