// Keys on PKCS#11 tokens: software tokens of SoftHSM2 made at test time, read as media type 4,
// signing on the token, and the checks of their signatures by the openssl command.

#include "LibraryFixture.h"
#include "OpensslPki.h"

#include "platform/eusign/Base64.h"
#include "platform/eusign/CertificateDetails.h"
#include "platform/eusign/Pkcs11Token.h"
#include "support/SoftTokens.h"

#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

// Runs the library's calls against software tokens made for the test at hand and checks the codes,
// signatures and login counts that come back. The fixture makes the tokens and imports their keys;
// a test then finds a token's device index by its name, reads the key with a PIN and signs with
// the key read last. That ready key is shared state in the library, so a read has to come before
// Sign, and a failed read takes the key away. The module decides the order of devices, so a test
// that wants a particular one of two tokens looks it up by name.
constexpr std::uint32_t TokenType = EuSignLibrary::TokenMediaType;
const std::string EcPin = "Пін-1234"; // Cyrillic: the PIN reaches the token as UTF-8
const std::string RsaPin = "5678";

class TokenTest : public LibraryTest {
protected:
    // CountPinTries is handed to SoftTokens while the fixture is built and cannot be changed from
    // a test body, so a test that needs counted tries uses a derived fixture.
    explicit TokenTest(bool CountPinTries = false)
        : tokens(NewFolder("tokens"), CountPinTries)
    {
    }

    // The EC key of the test PKI on a token, and the RSA key on another.
    void TwoTokens()
    {
        // The serial that AddToken returns is what Import, DeleteToken and WrongPins go by; the
        // label is only for the list and may occur twice.
        ecSerial = tokens.AddToken("Підпис EC", EcPin);
        tokens.Import(ecSerial, EcPin, Pki().Ec.Issued.Key.get(), Pki().Ec.Issued.Certificate.get(), "01");
        rsaSerial = tokens.AddToken("Підпис RSA", RsaPin);
        tokens.Import(
            rsaSerial, RsaPin, Pki().Rsa.Issued.Key.get(), Pki().Rsa.Issued.Certificate.get(), "02");
    }

    int ReadToken(std::uint32_t Device, const std::string& PinUtf8)
    {
        return ReadFromMedium(TokenType, Device, PinUtf8);
    }

    // The token devices as the location list shows them: their names, in order.
    std::vector<std::string> TokenNames(int& Code)
    {
        // The type name and the code of this call are not looked at; it puts the enumeration of
        // types before that of devices.
        char name[KeyMediaNameBufferSize] = {};
        library.EUEnumKeyMediaTypes(0, name);
        std::vector<std::string> names;
        // The first nonzero code ends the loop and goes out through Code. With two tokens, indexes
        // 0 and 1 succeed and index 2 gives NoKeyOnMedium. A module that fails to load ends it at
        // index 0 with another code, so an empty result has to be read together with Code.
        for (std::uint32_t device = 0;; ++device) {
            char deviceName[KeyMediaNameBufferSize] = {};
            Code = library.EUEnumKeyMediaDevices(TokenType, device, deviceName);
            if (Code != 0)
                return names;
            // The name arrives in cp1251 and has to be UTF-8 to compare equal to the literals in
            // the tests.
            names.push_back(cp1251::ToUtf8(deviceName));
        }
    }

    // The device index of the token named Name (the module decides the order).
    std::uint32_t Device(const std::string& Name)
    {
        // Enumerates anew at each call, so the index fits the list as it is now; adding or
        // deleting a token afterwards can shift it.
        int code = -1;
        const std::vector<std::string> names = TokenNames(code);
        const auto found = std::find(names.begin(), names.end(), Name);
        // ASSERT cannot be used in a function that returns a value. When the name is missing the
        // test is marked as failed but goes on, with an index equal to the number of names, one
        // past the last device.
        EXPECT_NE(found, names.end()) << Name;
        return static_cast<std::uint32_t>(found - names.begin());
    }

    // The DER of a signature made with the key that is ready: detached or attached.
    Bytes Sign(const Bytes& Data, bool Detached)
    {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        const auto size = static_cast<std::uint32_t>(Data.size());
        // Detached takes two calls, data and then end; if the first fails, -1 stands for the code
        // and the end is not asked for. Attached is a single call that returns the data inside the
        // signature.
        const int code = Detached ? (library.EUSignDataContinue(Data.data(), size) == 0
                                 ? library.EUSignDataEnd(&text, &bytes, &length)
                                 : -1)
                                  : library.EUSignDataInternal(-1, Data.data(), size, &text, &bytes, &length);
        EXPECT_EQ(code, 0) << library.EUGetErrorReasons();
        // Copied into a vector of its own, so later library calls cannot change what the test
        // holds; a failure gives an empty one.
        return code == 0 ? Bytes(bytes, bytes + length) : Bytes();
    }

    // As a member of this class it is built after the LibraryTest base and destroyed before it.
    SoftTokens tokens;
    // Empty until TwoTokens or the test itself adds the EC token.
    std::string ecSerial;
    std::string rsaSerial;
};

// The same fixture with PIN tries counted, for the codes that depend on how many tries are left.
class CountedTokenTest : public TokenTest {
protected:
    CountedTokenTest()
        : TokenTest(true)
    {
    }
};

// A key and certificate of the openssl command's CA, loaded.
struct LoadedPair {
    eusign::EvpPkeyPtr Key;
    eusign::X509Ptr Certificate;
};

LoadedPair Load(const eusigntest::Issued& Files)
{
    LoadedPair issued;
    // The two BIOs are needed only while the PEM is parsed; BIO_free closes the files on return,
    // and the parsed objects live on in the returned pair.
    const std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_file(Files.Key.c_str(), "r"), BIO_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> certificate(
        BIO_new_file(Files.Certificate.c_str(), "r"), BIO_free);
    // No password and no callback are given, so the key file has to be unencrypted.
    issued.Key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr));
    issued.Certificate.reset(PEM_read_bio_X509(certificate.get(), nullptr, nullptr, nullptr));
    return issued;
}

} // namespace

// A name depends on the other tokens in the list, so NameTokens takes them all at once: "Ключ"
// occurs twice and both get their serial, "Інший" occurs once and stays as it is, and the fourth
// goes by its serial alone.
TEST(TokenNames, RepeatedLabelsCarryTheSerialNumber)
{
    std::vector<eusign::Token> tokens = {
        { 1, "Ключ", "A1", {} },
        { 2, "Ключ", "B2", {} },
        { 3, "Інший", "C3", {} },
        { 4, "", "D4", {} },
    };
    eusign::NameTokens(tokens);
    EXPECT_EQ(tokens[0].Name, "Ключ (A1)");
    EXPECT_EQ(tokens[1].Name, "Ключ (B2)");
    EXPECT_EQ(tokens[2].Name, "Інший");
    EXPECT_EQ(tokens[3].Name, "D4");
}

TEST_F(TokenTest, TokensAreTheDevicesOfTypeFour)
{
    TwoTokens();
    char name[KeyMediaNameBufferSize] = {};
    ASSERT_EQ(library.EUEnumKeyMediaTypes(TokenType, name), 0);
    EXPECT_EQ(cp1251::ToUtf8(name), "Токен PKCS#11");
    int code = -1;
    // SoftHSM2's empty slot for a further token is no device; the module decides the order.
    std::vector<std::string> names = TokenNames(code);
    // Byte order puts "EC" before "RSA", which is the order the expected list is written in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({ "Підпис EC", "Підпис RSA" }));
    EXPECT_EQ(code, LibraryCode::NoKeyOnMedium);

    // SoftHSM2 takes notice of a token made by another program when it is loaded anew, as the
    // key test does (a reader's token shows at once).
    const std::string third = tokens.AddToken("Підпис EC", "0000");
    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    names = TokenNames(code);
    std::sort(names.begin(), names.end());
    // The serials are known only at run time, so the order of the two EC names cannot be written
    // down; both lists are sorted instead.
    std::vector<std::string> expected
        = { "Підпис EC (" + ecSerial + ")", "Підпис RSA", "Підпис EC (" + third + ")" };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected)
        << "a new token shows at the next enumeration, and two labels alike carry their serial numbers";
}

TEST_F(TokenTest, KeysAreReadWithTheUserPinAndSignOnTheToken)
{
    TwoTokens();
    const Bytes data = SampleData(20480);
    const fs::path folder = NewFolder("token-signatures");
    struct Case {
        std::uint32_t device;
        const std::string& pin;
        const KeyFiles& key;
    };
    // Both indexes are looked up before the first read; they hold for the whole loop because no
    // token is added or deleted in it.
    for (const Case& c :
        { Case { Device("Підпис EC"), EcPin, Pki().Ec }, Case { Device("Підпис RSA"), RsaPin, Pki().Rsa } }) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(ReadToken(c.device, c.pin), 0) << library.EUGetErrorReasons();
        EXPECT_EQ(library.EUIsPrivateKeyReaded(), 1);
        EXPECT_EQ(Text(owner.OwnerName), "Шевченко Тарас Григорович");
        // The owner's name is expected to be the same for both keys, so it is the serial that ties
        // the record to this case's certificate.
        EXPECT_EQ(Text(owner.Serial), eusign::ReadCertificateDetails(c.key.Issued.Certificate.get()).Serial);

        const Bytes detached = Sign(data, true);
        EXPECT_TRUE(OpensslVerifies(folder, detached, data, Pki().CaPem));
        const Bytes attached = Sign(data, false);
        WriteBytes(folder / "attached.der", attached);
        // openssl gets no data file here, as the content is inside the signature, and writes out
        // what it found. The test must stop on failure: both cases write to the same content.bin,
        // and a file left by the first could be compared in the second.
        ASSERT_TRUE(
            RunCommand("openssl cms -verify -binary -inform DER -in '" + (folder / "attached.der").string()
                    + "' -CAfile '" + Pki().CaPem + "' -out '" + (folder / "content.bin").string() + "'",
                folder / "openssl.log"));
        EXPECT_EQ(ReadBytes(folder / "content.bin"), data);

        // Our own verification sees the signer, the signing time and the data.
        std::uint8_t* content = nullptr;
        std::uint32_t length = 0;
        const std::string base64 = eusign::EncodeBase64(attached.data(), attached.size());
        // The original data is not passed in; it comes out of the signature through content and
        // length.
        ASSERT_EQ(library.EUVerifyDataInternal(base64.c_str(), nullptr, 0, &content, &length, &signer), 0);
        EXPECT_EQ(Bytes(content, content + length), data);
        EXPECT_EQ(signer.bTime, 1);
        // Freed in each round, before the next case fills the same record again.
        library.EUFreeSignInfo(&signer);
    }
}

TEST_F(TokenTest, AWrongPinAnEmptyOneAndNoSuchTokenGiveTheCodesOfFiles)
{
    TwoTokens();
    const std::uint32_t ec = Device("Підпис EC");
    // A good read comes first so that a key is ready; without it, finding none after the wrong PIN
    // would prove nothing.
    ASSERT_EQ(ReadToken(ec, EcPin), 0);
    EXPECT_EQ(ReadToken(ec, "9999"), LibraryCode::BadPassword);
    EXPECT_EQ(library.EUIsPrivateKeyReaded(), 0) << "a failed read leaves no key ready";
    EXPECT_EQ(ReadToken(ec, ""), LibraryCode::BadPassword);
    // Two tokens take the indexes 0 and 1, so 2 is the first one without a token.
    EXPECT_EQ(ReadToken(2, EcPin), LibraryCode::NoKeyOnMedium);
    EXPECT_EQ(ReadToken(Device("Підпис RSA"), EcPin), LibraryCode::BadPassword) << "the other token's PIN";
    char* text = nullptr;
    EXPECT_EQ(library.EUSignDataEnd(&text, nullptr, nullptr), EuSignLibrary::NoKeyRead);
}

TEST_F(TokenTest, TheSameKeyWithTheSamePinIsNotLoggedInToAgain)
{
    TwoTokens();
    const std::uint32_t ec = Device("Підпис EC");
    ASSERT_EQ(ReadToken(ec, EcPin), 0);
    // A running count, so only differences from this value are checked: 0 for the same key and
    // PIN, 2 after going to the other token and back, 3 after a restart.
    const std::uint64_t logins = library.FullKeyReads();
    // The location list's enumeration between two reads must not end the session.
    int code = -1;
    TokenNames(code);
    EXPECT_EQ(ReadToken(ec, EcPin), 0);
    EXPECT_EQ(library.FullKeyReads(), logins) << "the session lasts: no new login";
    // The unchanged count alone would not show that the kept session is usable; a signature does.
    EXPECT_FALSE(Sign(SampleData(100), true).empty());

    EXPECT_EQ(ReadToken(Device("Підпис RSA"), RsaPin), 0);
    EXPECT_EQ(ReadToken(ec, EcPin), 0);
    EXPECT_EQ(library.FullKeyReads(), logins + 2) << "another token's key in between logs in anew";

    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    // The count goes on from where it was, so it outlives EUFinalize while the token session does
    // not.
    EXPECT_EQ(ReadToken(ec, EcPin), 0);
    EXPECT_EQ(library.FullKeyReads(), logins + 3) << "a library started anew logs in anew";
}

TEST_F(TokenTest, ListingOnOneThreadWhileAnotherSignsWithTheTokenKey)
{
    // The GUI thread fills the location list while an endpoint thread reads the key and signs: the
    // listing must neither disturb a signature nor end the session that the reads rely on.
    TwoTokens();
    const std::uint32_t ec = Device("Підпис EC");
    ASSERT_EQ(ReadToken(ec, EcPin), 0);
    const std::uint64_t logins = library.FullKeyReads();
    const Bytes data = SampleData(2000);
    constexpr int Rounds = 25;
    // A plain int is enough: the lister alone writes it, and this thread reads it after the join.
    int listed = 0;
    std::thread lister([&] {
        for (int round = 0; round < Rounds; ++round) {
            int code = -1;
            // Counts a listing only if it shows both tokens, so one that came up short during a
            // signature is noticed at the end.
            listed += TokenNames(code).size() == 2 ? 1 : 0;
        }
    });
    int signatures = 0;
    KeyOwnerInfo endpointOwner;
    for (int round = 0; round < Rounds; ++round) {
        KeyMediaRecord record;
        record.TypeIndex = TokenType;
        record.DeviceIndex = ec;
        // strcpy checks no length: the PIN and its final zero have to fit in record.Password.
        std::strcpy(record.Password, Cp(EcPin).c_str());
        char* text = nullptr;
        // A round counts only if the read, the data and the end all succeed. Failures are counted
        // and not asserted, because leaving the test here with the lister still joinable would
        // terminate the program.
        if (library.EUReadPrivateKey(&record, &endpointOwner) == 0
            && library.EUSignDataContinue(data.data(), static_cast<std::uint32_t>(data.size())) == 0
            && library.EUSignDataEnd(&text, nullptr, nullptr) == 0)
            ++signatures;
    }
    lister.join();
    library.EUFreeCertOwnerInfo(&endpointOwner);
    EXPECT_EQ(listed, Rounds);
    EXPECT_EQ(signatures, Rounds);
    EXPECT_EQ(library.FullKeyReads(), logins) << "no read logged in again";
}

TEST_F(TokenTest, ATokenThatVanishesBetweenTwoReadsIsNoLongerThere)
{
    ecSerial = tokens.AddToken("Підпис EC", EcPin);
    tokens.Import(ecSerial, EcPin, Pki().Ec.Issued.Key.get(), Pki().Ec.Issued.Certificate.get(), "01");
    // The only token there is, so its index is 0 and needs no lookup.
    ASSERT_EQ(ReadToken(0, EcPin), 0);
    tokens.DeleteToken(ecSerial);
    // Device and PIN are those of the session just used, yet the kept key is not given out: the
    // read fails and leaves no key ready.
    EXPECT_EQ(ReadToken(0, EcPin), LibraryCode::NoKeyOnMedium) << "the forced re-read notices";
    EXPECT_EQ(library.EUIsPrivateKeyReaded(), 0);
    int code = -1;
    EXPECT_TRUE(TokenNames(code).empty());
    char* text = nullptr;
    EXPECT_EQ(library.EUSignDataEnd(&text, nullptr, nullptr), EuSignLibrary::NoKeyRead);
}

TEST_F(TokenTest, TheFirstKeyWhoseCertificateMaySignIsUsed)
{
    OpensslCa ca(NewFolder("token-ca"), "Token CA");
    const LoadedPair server = Load(ca.Issue("TLS server", "extendedKeyUsage = serverAuth"));
    const LoadedPair signing = Load(ca.Issue("Signer", "keyUsage = critical,nonRepudiation"));
    const std::string serial = tokens.AddToken("Кілька ключів", "1111");
    // The unsuitable pair is imported first, so a read that simply took the first import would
    // show "TLS server" as the owner.
    tokens.Import(serial, "1111", server.Key.get(), server.Certificate.get(), "0A");
    tokens.Import(serial, "1111", signing.Key.get(), signing.Certificate.get(), "0B");
    // The server pair alone on a token: the PIN is right and a key is present, but none that may
    // sign, which has a code of its own.
    const std::string onlyServer = tokens.AddToken("Лише TLS", "2222");
    tokens.Import(onlyServer, "2222", server.Key.get(), server.Certificate.get(), "0C");
    ASSERT_EQ(ReadToken(Device("Кілька ключів"), "1111"), 0) << library.EUGetErrorReasons();
    EXPECT_EQ(Text(owner.OwnerName), "Signer");
    EXPECT_EQ(ReadToken(Device("Лише TLS"), "2222"), EuSignLibrary::TokenNoSigningKey);
    EXPECT_NE(library.EUGetErrorReasons(), "");
}

TEST_F(TokenTest, AModuleThatCannotBeLoadedLeavesTheTypeWithoutDevices)
{
    ::setenv("QUILLMARK_PKCS11_MODULE", "/nonexistent/pkcs11-module.so", 1);
    int code = -1;
    EXPECT_TRUE(TokenNames(code).empty());
    EXPECT_EQ(code, EuSignLibrary::TokenModuleFailed);
    EXPECT_NE(library.EUGetErrorReasons().find("/nonexistent/pkcs11-module.so"), std::string::npos);
    // The read tells of the module too, and not NoKeyOnMedium, so a wrong setup can be told from a
    // missing token.
    EXPECT_EQ(ReadToken(0, EcPin), EuSignLibrary::TokenModuleFailed);
    char name[KeyMediaNameBufferSize] = {};
    EXPECT_EQ(library.EUEnumKeyMediaTypes(3, name), 0) << "the drives are listed all the same";

    // The module the settings name goes before the environment's.
    TwoTokens();
    // The result says whether the path changed: true the first time, false when the same path is
    // set again.
    EXPECT_TRUE(library.EUSetPkcs11Module(tokens.Module()));
    EXPECT_FALSE(library.EUSetPkcs11Module(tokens.Module()));
    EXPECT_EQ(TokenNames(code).size(), 2u);
    EXPECT_EQ(ReadToken(Device("Підпис EC"), EcPin), 0);
}

TEST_F(TokenTest, AModuleLoadedAheadServesTheListOnlyWhenItIsTheOneSet)
{
    TwoTokens();
    int code = -1;
    // Loaded ahead from the environment's module: the list and a key read use it.
    library.EULoadTokenModuleAhead();
    EXPECT_EQ(TokenNames(code).size(), 2u);
    EXPECT_EQ(ReadToken(Device("Підпис RSA"), RsaPin), 0);

    // A failure found ahead is told when the list is asked for, as a failure found then would be.
    library.EUFinalize();
    // Started again so that the next load goes by the changed variable and not by the module
    // already in use.
    ASSERT_EQ(library.EUInitialize(), 0);
    ::setenv("QUILLMARK_PKCS11_MODULE", "/nonexistent/pkcs11-module.so", 1);
    library.EULoadTokenModuleAhead();
    EXPECT_TRUE(TokenNames(code).empty());
    EXPECT_EQ(code, EuSignLibrary::TokenModuleFailed);
    EXPECT_NE(library.EUGetErrorReasons().find("/nonexistent/pkcs11-module.so"), std::string::npos);

    // A module loaded ahead for another path than the one set before the list is dropped.
    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    // The variable still names a missing file, so this load cannot succeed; the path set next must
    // keep its failure out of the list.
    library.EULoadTokenModuleAhead();
    EXPECT_TRUE(library.EUSetPkcs11Module(tokens.Module()));
    EXPECT_EQ(TokenNames(code).size(), 2u);
    EXPECT_EQ(ReadToken(Device("Підпис EC"), EcPin), 0);
}

TEST_F(TokenTest, ADeferredListHasNoTokensUntilTheModuleIsLoaded)
{
    TwoTokens();
    int code = -1;
    // Deferred, the list neither loads the module nor says anything about it.
    library.EUDeferTokenList(true);
    EXPECT_TRUE(TokenNames(code).empty());
    // The code is the one that ends any complete list, so it does not reveal that tokens were left
    // out.
    EXPECT_EQ(code, LibraryCode::NoKeyOnMedium);
    EXPECT_EQ(library.EUGetErrorReasons(), "");
    EXPECT_FALSE(library.EUTokenModuleLoading());

    // Loaded ahead, the module is there in the end; the deferred list then names the tokens.
    library.EULoadTokenModuleAhead();
    // Looks up to 2000 times, 5 ms apart, so a load that never ends stops the test after ten
    // seconds or a little more.
    for (int look = 0; look < 2000 && library.EUTokenModuleLoading(); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(library.EUTokenModuleLoading());
    library.EUDeferTokenList(false);
    EXPECT_EQ(TokenNames(code).size(), 2u);
    library.EUDeferTokenList(true);
    EXPECT_EQ(TokenNames(code).size(), 2u) << "a module that is loaded is listed at once";
    EXPECT_EQ(ReadToken(Device("Підпис EC"), EcPin), 0) << "a key read never waits for the list";
}

TEST_F(CountedTokenTest, TheLastTryAndALockedPinHaveTheirOwnCodes)
{
    TwoTokens();
    const std::uint32_t ec = Device("Підпис EC");
    // Each new wrong PIN uses up a try: one gives BadPassword, the second PinFinalTry, and a third
    // would lock the token.
    EXPECT_EQ(ReadToken(ec, "1000"), LibraryCode::BadPassword);
    EXPECT_EQ(ReadToken(ec, "1001"), EuSignLibrary::PinFinalTry);
    EXPECT_EQ(Description(EuSignLibrary::PinFinalTry),
        "PIN-код не підходить до токена. Залишилася остання спроба: ще один неправильний PIN-код заблокує "
        "токен");
    // The refused PINs are given again in reverse order and each gets its own first answer, so
    // more than the latest refusal is remembered. "1000" gives BadPassword even though one try is
    // left by now.
    EXPECT_EQ(ReadToken(ec, "1001"), EuSignLibrary::PinFinalTry);
    EXPECT_EQ(ReadToken(ec, "1000"), LibraryCode::BadPassword);
    EXPECT_EQ(tokens.WrongPins(ecSerial), 2) << "a PIN the token refused is not sent again";
    EXPECT_EQ(ReadToken(ec, ""), LibraryCode::BadPassword);
    EXPECT_EQ(tokens.WrongPins(ecSerial), 2) << "nor is an empty one";

    // The right PIN sets the count back to 0, so the lock below again takes three wrong ones.
    ASSERT_EQ(ReadToken(ec, EcPin), 0);
    EXPECT_EQ(tokens.WrongPins(ecSerial), 0);
    // PINs not used before, since one already refused might not be sent to the token and would
    // then use up no try.
    EXPECT_EQ(ReadToken(ec, "1002"), LibraryCode::BadPassword);
    EXPECT_EQ(ReadToken(ec, "1003"), EuSignLibrary::PinFinalTry);
    EXPECT_EQ(ReadToken(ec, "1004"), EuSignLibrary::PinLocked);
    EXPECT_EQ(ReadToken(ec, EcPin), EuSignLibrary::PinLocked) << "locked: not even the right PIN";
    // Three wrong PINs were counted; the right one, refused by the locked token, adds nothing.
    EXPECT_EQ(tokens.WrongPins(ecSerial), 3);
    EXPECT_EQ(ReadToken(Device("Підпис RSA"), RsaPin), 0) << "the other token is not locked";
}
