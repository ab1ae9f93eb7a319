// Two threads on one library at once, as the program has them: the GUI thread lists the key
// media and their devices without the program's signing lock, while an endpoint thread reads
// keys, signs and verifies under it. The library's own lock must keep its state whole (the
// sanitizer builds see to that); then both threads call it with no lock of their own at all.

#include "LibraryFixture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace eusigntest;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<std::uint8_t>;

class ConcurrencyTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // One media type with two devices, each holding a key file.
        const fs::path media = NewFolder("concurrent-media");
        fs::create_directories(media / "usb" / "stick-ec");
        fs::create_directories(media / "usb" / "stick-rsa");
        fs::copy_file(Pki().Ec.Pkcs12, media / "usb" / "stick-ec" / "Key-6.dat");
        fs::copy_file(Pki().Rsa.Pkcs12, media / "usb" / "stick-rsa" / "Key-6.dat");
        ::setenv("QUILLMARK_KEY_MEDIA", media.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("QUILLMARK_KEY_MEDIA");
        LibraryTest::TearDown();
    }

    // Runs Body on two threads, each over and over, until Duration has passed and each has run it
    // Rounds times; a slow machine (a sanitizer build on a busy one) stops after a minute whatever
    // the count. Body gets the thread's number and the round; the rounds done come back.
    static std::array<int, 2> OnTwoThreads(
        std::chrono::milliseconds Duration, int Rounds, const std::function<void(int, int)>& Body)
    {
        const Clock::time_point start = Clock::now();
        std::array<int, 2> done = { 0, 0 };
        const auto run = [&](int Thread) {
            for (;;) {
                const Clock::duration elapsed = Clock::now() - start;
                if ((elapsed >= Duration && done[Thread] >= Rounds) || elapsed >= std::chrono::minutes(1))
                    return;
                Body(Thread, done[Thread]++);
            }
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        return done;
    }

    // The key of a file, a detached signature and its check, an attached one and its check.
    // Every step must succeed; the number of the first step that did not is returned.
    int SignAndVerify(const std::string& KeyFile, KeyOwnerInfo& Owner, SignerInfo& Signer)
    {
        if (library.EUReadPrivateKeyFile(KeyFile.c_str(), Cp(Pki().Password).c_str(), &Owner) != 0)
            return 1;
        char* text = nullptr;
        if (library.EUSignDataContinue(data.data(), static_cast<std::uint32_t>(data.size())) != 0
            || library.EUSignDataEnd(&text, nullptr, nullptr) != 0)
            return 2;
        const std::string signature = text;
        if (library.EUVerifyDataBegin(signature.c_str(), nullptr, 0) != 0
            || library.EUVerifyDataContinue(data.data(), static_cast<std::uint32_t>(data.size())) != 0
            || library.EUVerifyDataEnd(&Signer) != 0)
            return 3;
        library.EUFreeSignInfo(&Signer);
        if (library.EUSignDataInternal(
                -1, data.data(), static_cast<std::uint32_t>(data.size()), &text, nullptr, nullptr)
            != 0)
            return 4;
        const std::string container = text;
        std::uint8_t* out = nullptr;
        std::uint32_t length = 0;
        if (library.EUVerifyDataInternal(container.c_str(), nullptr, 0, &out, &length, &Signer) != 0
            || Bytes(out, out + length) != data)
            return 5;
        library.EUFreeSignInfo(&Signer);
        return 0;
    }

    // The key location list's and the device list's walk over every type and device.
    void ListMedia()
    {
        for (std::uint32_t type = 0; type < 8; ++type) {
            char name[KeyMediaNameBufferSize] = {};
            if (library.EUEnumKeyMediaTypes(type, name) != 0)
                break;
            for (std::uint32_t device = 0; device < 8; ++device) {
                char deviceName[KeyMediaNameBufferSize] = {};
                if (library.EUEnumKeyMediaDevices(type, device, deviceName) != 0)
                    break;
            }
        }
        library.EUIsInitialized();
        library.EUIsPrivateKeyReaded();
        library.EUGetErrorDesc(EuSignLibrary::SignerKeyUsage);
        library.EUGetErrorReasons();
    }

    const Bytes data = SampleData(4000);
};

} // namespace

TEST_F(ConcurrencyTest, MediaListingBesideSigningUnderTheProgramsLock)
{
    // Stands for the program's SigningLock: key reads, signing runs and the key test take it,
    // the media listing does not.
    std::mutex signingLock;
    std::atomic<int> failedStep { 0 };
    KeyOwnerInfo owners[2];
    SignerInfo signers[2];
    // Every fourth round of the GUI thread is a key test; 16 rounds make four of them.
    const std::array<int, 2> rounds
        = OnTwoThreads(std::chrono::milliseconds(1200), 16, [&](int Thread, int Round) {
              if (Thread == 1) {
                  // The endpoint: read the key (a new password, every fourth request here, drops it
                  // and starts the library anew first), sign, verify.
                  {
                      const std::lock_guard lock(signingLock);
                      if (Round % 4 == 0)
                          library.EUFinalize();
                      library.EUInitialize();
                      const std::string& key = Round % 2 == 0 ? Pki().Ec.Pkcs12 : Pki().Rsa.Pkcs12;
                      if (const int step = SignAndVerify(Cp(key), owners[1], signers[1]); step != 0)
                          failedStep = step;
                  }
                  // A pause between requests, so that the lock is not taken back at once and the GUI
                  // thread gets its turn however busy the machine is.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  return;
              }
              // The GUI thread: the media lists without the lock; now and then the key test and the
              // manual panel, which read the key from a medium and sign, under it.
              ListMedia();
              if (Round % 4 != 3)
                  return;
              const std::lock_guard lock(signingLock);
              library.EUInitialize();
              KeyMediaRecord medium;
              medium.DeviceIndex = static_cast<std::uint32_t>(Round / 4 % 2);
              std::strncpy(medium.Password, Cp(Pki().Password).c_str(), sizeof medium.Password - 1);
              if (library.EUReadPrivateKey(&medium, &owners[0]) != 0)
                  failedStep = 10;
              else if (const int step
                       = SignAndVerify(Cp(medium.DeviceIndex == 0 ? Pki().Ec.Pkcs12 : Pki().Rsa.Pkcs12),
                           owners[0], signers[0]);
                       step != 0)
                  failedStep = 10 + step;
          });
    for (int i = 0; i < 2; ++i) {
        library.EUFreeCertOwnerInfo(&owners[i]);
        library.EUFreeSignInfo(&signers[i]);
    }
    EXPECT_EQ(failedStep, 0);
    EXPECT_GE(rounds[0], 16);
    EXPECT_GE(rounds[1], 16);
}

TEST_F(ConcurrencyTest, NoLockOfTheCallersAtAll)
{
    // Sequences of the two threads interleave here, so their outcomes may fail with the library's
    // codes; the library itself must stay whole and serve correctly afterwards.
    ASSERT_EQ(ReadKey(Pki().Ec), 0);
    char* text = nullptr;
    ASSERT_EQ(library.EUSignDataInternal(
                  -1, data.data(), static_cast<std::uint32_t>(data.size()), &text, nullptr, nullptr),
        0);
    const std::string container = text;
    KeyOwnerInfo owners[2];
    SignerInfo signers[2];
    // Each thread goes through every kind of call four times at least.
    const std::array<int, 2> rounds = OnTwoThreads(
        std::chrono::milliseconds(600), 24, [&](int Thread, int Round) {
            std::uint8_t* out = nullptr;
            std::uint32_t length = 0;
            switch (Round % 6) {
            case 0:
                ListMedia();
                break;
            case 1:
                library.EUReadPrivateKeyFile(Cp(Thread == 0 ? Pki().Ec.Pkcs12 : Pki().Rsa.Pkcs12).c_str(),
                    Cp(Pki().Password).c_str(), &owners[Thread]);
                break;
            case 2:
                library.EUSignDataContinue(data.data(), static_cast<std::uint32_t>(data.size()));
                library.EUSignDataEnd(nullptr, nullptr, nullptr);
                break;
            case 3:
                library.EUVerifyDataInternal(container.c_str(), nullptr, 0, &out, &length, &signers[Thread]);
                library.EUFreeSignInfo(&signers[Thread]);
                break;
            case 4:
                library.EUVerifyDataBegin(container.c_str(), nullptr, 0);
                library.EUVerifyDataContinue(data.data(), static_cast<std::uint32_t>(data.size()));
                library.EUVerifyDataEnd(&signers[Thread]);
                break;
            default:
                if (Thread == 1)
                    library.EUFinalize();
                library.EUInitialize();
                break;
            }
        });
    for (int i = 0; i < 2; ++i) {
        library.EUFreeCertOwnerInfo(&owners[i]);
        library.EUFreeSignInfo(&signers[i]);
    }
    EXPECT_GE(rounds[0], 24);
    EXPECT_GE(rounds[1], 24);
    library.EUInitialize();
    EXPECT_EQ(SignAndVerify(Cp(Pki().Rsa.Pkcs12), owner, signer), 0);
}
