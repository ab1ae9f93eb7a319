// Password guessing through the exchange folder, on our real signature library with a key made at
// test time: the answers to repeated wrong passwords come late, and the window goes on meanwhile.
#include "core/EightBitText.h"
#include "folder_exchange/FolderExchange.h"
#include "folder_exchange/RealFolderFixture.h"
#include "signing/SigningCommands.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

namespace {

class FolderPasswordGuardTest : public RealFolderFixture {
public:
    // A complete request from a writer done a while ago: taken at the first look.
    void Put(const QByteArray& RequestPassword)
    {
        RealFolderFixture::Put(
            FolderExchange::RequestFileName, "SignExternal\r\n" + RequestPassword + "\r\nДані\r\n");
    }
    QByteArray Error() const { return Read(FolderExchange::ErrorFileName); }
    void Tick() { program->Folder().CheckFolder(); }

    const QByteArray refused = QByteArray::fromStdString(TextTo8Bit(FolderExchange::PasswordRefusedText()));
};

TEST_F(FolderPasswordGuardTest, RepeatedWrongPasswordsAreAnsweredLate)
{
    // Only the test looks at the folder: a tick of the window's timer right after the held answer
    // would take the next request and remove that answer before the test sees it.
    Form().FileExchangeTimer->SetEnabled(false);
    PasswordGuard& guard = program->Folder().Guard();
    PasswordGuard::Timing timing;
    timing.FirstDelay = std::chrono::milliseconds(400);
    guard.SetTiming(timing);

    // The first three wrong passwords are answered at once.
    for (int i = 0; i < 3; ++i) {
        Put("wrong");
        Tick();
        EXPECT_FALSE(Has(FolderExchange::RequestFileName));
        EXPECT_EQ(Error(), refused) << i;
    }

    // The fourth: taken, its answer held back while the window's thread goes on.
    Put("wrong");
    const auto start = std::chrono::steady_clock::now();
    Tick();
    // The tick is over while the answer is still held back: it did not wait for it.
    EXPECT_FALSE(Has(FolderExchange::RequestFileName));
    EXPECT_FALSE(Has(FolderExchange::ErrorFileName));
    EXPECT_TRUE(guard.Holding());
    // The signing lock is free meanwhile.
    auto locked = std::async(std::launch::async, [&] { return Session().TryLock().owns_lock(); });
    EXPECT_TRUE(locked.get());

    // A request that comes meanwhile waits: the one answer file must not carry the held answer
    // after it was read as this one's.
    Put(QByteArray::fromStdString(TextTo8Bit(Password)));
    Tick();
    EXPECT_TRUE(Has(FolderExchange::RequestFileName));

    ASSERT_TRUE(QTest::qWaitFor([&] { return Has(FolderExchange::ErrorFileName); }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timing.FirstDelay);
    EXPECT_EQ(Error(), refused);
    EXPECT_FALSE(guard.Holding());

    // Now the right password is served.
    Tick();
    EXPECT_FALSE(Has(FolderExchange::RequestFileName));
    EXPECT_TRUE(Has(FolderExchange::ResultFileName));
    EXPECT_FALSE(Has(FolderExchange::ErrorFileName));
}

} // namespace
