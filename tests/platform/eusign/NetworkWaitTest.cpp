// A signature that waits for its time stamp holds no lock of the library's: another thread meanwhile
// finalizes the library, reads another key, sets another policy and signs with them; the waiting
// signature still ends as it began, with its own key at its own level, and the others' changes
// stay in force after it.
#include "CadesPki.h"
#include "LoopbackTimeStampServer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace eusigntest;

namespace {

// A time-stamp transport that tells when a query is waiting and holds it until let go.
class HeldTransport {
public:
    TimeStampTransport Transport()
    {
        return
            [this](const std::string& Url, const std::vector<std::uint8_t>& Query,
                std::chrono::milliseconds Timeout, std::vector<std::uint8_t>& Reply, std::string& Failure) {
                {
                    std::unique_lock lock(mutex);
                    waiting = true;
                    changed.notify_all();
                    changed.wait(lock, [this] { return released; });
                }
                return DirectTransport()(Url, Query, Timeout, Reply, Failure);
            };
    }
    bool WaitUntilWaiting()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return waiting; });
    }
    void Release()
    {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
};

class NetworkWaitTest : public CadesTest {
protected:
    std::string SignerName(const Bytes& Der, const Bytes& Data)
    {
        return VerifyDetached(Der, Data) == 0 ? Text(signer.SubjectCN) : std::string("(no signer)");
    }
};

TEST_F(NetworkWaitTest, OtherCallsGoOnWhileASignatureWaitsForItsTimeStamp)
{
    const LoopbackTimeStampServer authority([](const Bytes& Query) -> std::optional<Bytes> {
        return Cades().Ca.TimeStampReply(Cades().Tsa, Query);
    });
    HeldTransport held;
    SignaturePolicy level;
    level.Level = SignatureLevel::T;
    level.Authorities = { authority.Url() };
    library.EUSetSignaturePolicy(level, held.Transport());
    ASSERT_EQ(ReadCadesKey(Cades().P256), 0);
    const Bytes data = SampleData(1000);

    Bytes waited;
    int waitedCode = -1;
    std::thread signing([&] {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        waitedCode = library.EUSignDataContinue(data.data(), static_cast<std::uint32_t>(data.size()));
        if (waitedCode == 0)
            waitedCode = library.EUSignDataEnd(&text, &bytes, &length);
        if (waitedCode == 0)
            waited.assign(bytes, bytes + length);
    });
    struct Joined {
        HeldTransport& Held;
        std::thread& Thread;
        ~Joined()
        {
            Held.Release();
            if (Thread.joinable())
                Thread.join();
        }
    } joined { held, signing };
    ASSERT_TRUE(held.WaitUntilWaiting());

    // Meanwhile, as a key test and a settings change would: the library starts afresh with another
    // key and signs at level B.
    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    ASSERT_EQ(ReadCadesKey(Cades().Rsa), 0);
    library.EUSetSignaturePolicy(SignaturePolicy {}, DirectTransport());
    const Bytes meanwhile = SignDetached(data);
    ASSERT_FALSE(meanwhile.empty());
    EXPECT_EQ(SignerName(meanwhile, data), "RSA signer");
    EXPECT_EQ(signer.bTimeStamp, 0);

    held.Release();
    signing.join();
    ASSERT_EQ(waitedCode, 0) << library.EUGetErrorReasons();
    EXPECT_EQ(SignerName(waited, data), "P-256 signer");
    EXPECT_EQ(signer.bTimeStamp, 1);
    EXPECT_EQ(authority.Requests(), 1);

    // What the other thread set stays: its key, at level B.
    const Bytes after = SignDetached(data);
    EXPECT_EQ(SignerName(after, data), "RSA signer");
    EXPECT_EQ(signer.bTimeStamp, 0);
    EXPECT_EQ(authority.Requests(), 1);
}

} // namespace
