// The exchange folder end to end on our real signature library, with a key made at test time and
// the `openssl cms` command as the outside check.
#include "core/EightBitText.h"
#include "folder_exchange/FolderExchange.h"
#include "folder_exchange/RealFolderFixture.h"
#include "signing/SigningCommands.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

class RealFolderExchangeTest : public RealFolderFixture {
public:
    // Puts a request, runs one tick and returns the result file (empty when there is none).
    QByteArray Exchange(const QByteArray& Command, const QByteArray& Data, const QByteArray& Ending = "\r\n")
    {
        Put(FolderExchange::RequestFileName, Command + "\r\n" + password8Bit + "\r\n" + Data + Ending);
        program->Folder().CheckFolder();
        EXPECT_FALSE(Has(FolderExchange::RequestFileName));
        return Read(FolderExchange::ResultFileName);
    }
    bool VerifiesWithOpenSsl(const QByteArray& Signature, const QByteArray& Content)
    {
        QFile::remove(Path("content.bin"));
        QFile content(Path("content.bin"));
        content.open(QIODevice::WriteOnly);
        content.write(Content);
        content.close();
        QFile signature(Path("signature.der"));
        signature.open(QIODevice::WriteOnly);
        signature.write(QByteArray::fromBase64(Signature));
        signature.close();
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { "cms", "-verify", "-binary", "-inform", "DER", "-in", Path("signature.der"), "-content",
                Path("content.bin"), "-CAfile", CaFile, "-out", Path("out.bin") });
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
    }

    const QByteArray password8Bit = QByteArray::fromStdString(TextTo8Bit(Password));
    // Raw bytes: 8-bit text with zero bytes and a CR LF inside.
    const QByteArray data = QByteArray("\xCF\xEB\xE0\xF2\xB3\xE6 \0\x01\r\n\xFF tail", 17);
};

TEST_F(RealFolderExchangeTest, FourCommandsEndToEnd)
{
    const QByteArray detached = Exchange("SignExternal", data);
    ASSERT_FALSE(detached.isEmpty());
    EXPECT_TRUE(VerifiesWithOpenSsl(detached, data)) << "the zero bytes are signed too";
    EXPECT_FALSE(VerifiesWithOpenSsl(detached, data.left(8)));

    Put(FolderExchange::SignedDataFileName, data);
    const QByteArray signer = Exchange("UnSignExternal", detached);
    EXPECT_FALSE(Has(FolderExchange::SignedDataFileName));
    EXPECT_TRUE(signer.contains(QByteArray::fromStdString(
        TextTo8Bit(QStringLiteral("\"SubjectCN\":\"Шевченко Тарас Григорович\"")))));
    EXPECT_FALSE(Has(FolderExchange::ErrorFileName));

    const QByteArray container = Exchange("SignInternal", data);
    ASSERT_FALSE(container.isEmpty());
    EXPECT_EQ(Exchange("UnSignInternal", container), data);

    // Changed data fails the check with the library's text in the error file.
    Put(FolderExchange::SignedDataFileName, data + "!");
    EXPECT_TRUE(Exchange("UnSignExternal", detached).isEmpty());
    EXPECT_TRUE(Read(FolderExchange::ErrorFileName)
                    .startsWith(QByteArray::fromStdString(
                        TextTo8Bit(QStringLiteral("Помилка під час виклику EUVerifyData")))));
}

TEST_F(RealFolderExchangeTest, RequestWithoutItsClosingLineEndIsRefusedNeverCut)
{
    // The data ends with bytes of its own, not with the closing CR LF: nothing of it is signed.
    EXPECT_TRUE(Exchange("SignExternal", data, "").isEmpty());
    EXPECT_EQ(Read(FolderExchange::ErrorFileName),
        QByteArray::fromStdString(TextTo8Bit(FolderExchange::UnfinishedRequestText())));
    EXPECT_FALSE(Session().KeyAvailable()) << "not even the key was read";

    // The same request closed by CR LF: the whole data, its own CR LF inside included, is signed.
    const QByteArray signature = Exchange("SignExternal", data);
    EXPECT_TRUE(VerifiesWithOpenSsl(signature, data));
    EXPECT_FALSE(Has(FolderExchange::ErrorFileName));
}

TEST_F(RealFolderExchangeTest, ReadyKeyServesOnlyItsOwnPassword)
{
    // A key user's stored password reads the key: it must never serve a request.
    State().UserPasswords[0] = Password;
    State().UserCount = 1;
    ASSERT_FALSE(Exchange("SignExternal", data).isEmpty());
    ASSERT_TRUE(Session().KeyAvailable());

    const QByteArray refused = QByteArray::fromStdString(TextTo8Bit(FolderExchange::PasswordRefusedText()));
    const QByteArray missing = QByteArray::fromStdString(TextTo8Bit(FolderExchange::PasswordMissingText()));
    struct Case {
        const char* Name;
        QByteArray Password;
        QByteArray Error;
    };
    const Case cases[] = {
        { "another password", "wrong", refused },
        { "an empty password after the key was dropped", "", missing },
        { "a password one byte longer", password8Bit + "x", refused },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Put(FolderExchange::RequestFileName, "SignExternal\r\n" + c.Password + "\r\n" + data + "\r\n");
        program->Folder().CheckFolder();
        EXPECT_FALSE(Has(FolderExchange::RequestFileName));
        EXPECT_FALSE(Has(FolderExchange::ResultFileName));
        EXPECT_EQ(Read(FolderExchange::ErrorFileName), c.Error);
        EXPECT_TRUE(Session().KeyAvailable()) << "the key that was ready is ready again";
    }

    // The right password signs.
    EXPECT_TRUE(VerifiesWithOpenSsl(Exchange("SignExternal", data), data));
}

} // namespace
