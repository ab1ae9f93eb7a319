// The signing commands and the manual panel on our real signature library, with a key made at
// test time, and the `openssl cms` command as the outside check.
#include "app/shell/EightBitText.h"
#include "signing/Base64.h"
#include "support/RealKeyFixture.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>

#include <cstdlib>

namespace {

class RealSigningTest : public RealKeyFixture {
public:
    RealSigningTest() { StartProgram(); }
    void Write(const char* Name, const QByteArray& Bytes)
    {
        QFile file(Path(Name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Bytes);
    }
    QByteArray Read(const char* Name)
    {
        QFile file(Path(Name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Runs `openssl cms` with the arguments; true when it exits with 0.
    bool OpenSsl(const QStringList& Arguments)
    {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), QStringList { QStringLiteral("cms") } + Arguments);
        if (!openssl.waitForFinished(30000))
            return false;
        if (openssl.exitCode() != 0)
            ADD_FAILURE() << openssl.readAllStandardError().toStdString();
        return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    }
    SigningOutcome Run(const QString& Command, const QString& Data, const QString& Signature = {})
    {
        return program->Signing().RunSigningCommand(
            { Command, Password, Data, Signature, SigningChannel::HttpEndpoint });
    }
    // The data as the library signs it: 8-bit text.
    const QString data = QStringLiteral("Платіжне доручення № 7 на 1 250,00 грн");
    const QByteArray data8Bit = QByteArray::fromStdString(TextTo8Bit(data));
};

TEST_F(RealSigningTest, DetachedSignatureVerifiesWithOpenSslAndWithUs)
{
    const auto signature = Run(QStringLiteral("SignExternal"), base64::Encode(data));
    ASSERT_TRUE(signature.Success) << signature.Failure.toStdString();
    Write("data.bin", data8Bit);
    Write("signature.der", base64::Decode(signature.Result));
    EXPECT_TRUE(OpenSsl({ "-verify", "-binary", "-inform", "DER", "-in", Path("signature.der"), "-content",
        Path("data.bin"), "-CAfile", CaFile, "-out", Path("out.bin") }));

    const auto check = Run(QStringLiteral("UnSignExternal"), base64::Encode(data), signature.Result);
    ASSERT_TRUE(check.Success) << check.Failure.toStdString();
    const QString signer = QString::fromUtf8(base64::Decode(check.Result));
    EXPECT_TRUE(signer.contains(QStringLiteral("\"SubjectCN\":\"Шевченко Тарас Григорович\"")));
    EXPECT_TRUE(signer.contains(QStringLiteral("\"SubjectEDRPOUCode\":\"12345678\"")));
    EXPECT_TRUE(signer.contains(QStringLiteral("\"bTime\":\"true\"")));

    const auto changed
        = Run(QStringLiteral("UnSignExternal"), base64::Encode(data + QLatin1Char('0')), signature.Result);
    EXPECT_FALSE(changed.Success);
    EXPECT_TRUE(changed.JournalText.startsWith(QStringLiteral("Помилка під час виклику EUVerifyData")));
}

TEST_F(RealSigningTest, ContainerGivesTheDataBackToOpenSslAndToUs)
{
    const auto container = Run(QStringLiteral("SignInternal"), base64::Encode(data));
    ASSERT_TRUE(container.Success) << container.Failure.toStdString();
    Write("container.der", base64::Decode(container.Result));
    EXPECT_TRUE(OpenSsl({ "-verify", "-binary", "-inform", "DER", "-in", Path("container.der"), "-CAfile",
        CaFile, "-out", Path("out.bin") }));
    EXPECT_EQ(Read("out.bin"), data8Bit);

    const auto opened = Run(QStringLiteral("UnSignInternal"), container.Result);
    ASSERT_TRUE(opened.Success) << opened.Failure.toStdString();
    const QString result = QString::fromUtf8(base64::Decode(opened.Result));
    EXPECT_TRUE(result.startsWith(
        QString::number(data8Bit.size()) + QStringLiteral("\r\n") + data + QStringLiteral("\"Issuer\"")));
}

TEST_F(RealSigningTest, OpenSslContainerOpensWithUs)
{
    // A container made by the openssl command with the same key.
    ASSERT_TRUE(QProcess::execute(QStringLiteral("openssl"),
                    { "pkcs12", "-in", Path("Key-6.dat"), "-passin", "pass:" + Password, "-nodes", "-out",
                        Path("key.pem") })
        == 0);
    Write("data.bin", data8Bit);
    ASSERT_TRUE(OpenSsl({ "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", Path("data.bin"),
        "-signer", Path("key.pem"), "-out", Path("made.der") }));
    const auto opened = Run(QStringLiteral("UnSignInternal"), base64::EncodeBytes(Read("made.der")));
    ASSERT_TRUE(opened.Success) << opened.Failure.toStdString();
    EXPECT_TRUE(QString::fromUtf8(base64::Decode(opened.Result)).contains(data));
}

TEST_F(RealSigningTest, ManualPanelSignsAndCopiesTheWholeSignature)
{
    program->State().UserPasswords[0] = Password;
    program->State().UserCount = 1;
    program->Form().SignDataEdit->setText(data);
    program->Panel().GetSignButtonClick();
    const QString signature = program->Form().ResultDataEdit->text();
    ASSERT_FALSE(signature.isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), signature);
    Write("data.bin", data8Bit);
    Write("signature.der", base64::Decode(signature));
    EXPECT_TRUE(OpenSsl({ "-verify", "-binary", "-inform", "DER", "-in", Path("signature.der"), "-content",
        Path("data.bin"), "-CAfile", CaFile, "-out", Path("out.bin") }));

    program->Form().SignDataEdit->setText(data + QLatin1Char('!'));
    EXPECT_TRUE(program->Form().ResultDataEdit->text().isEmpty()) << "a changed text empties the result";
}

TEST_F(RealSigningTest, ManualPanelRefusesWhatItCannotSignWhole)
{
    program->State().UserPasswords[0] = Password;
    program->State().UserCount = 1;
    QApplication::clipboard()->setText(QStringLiteral("before"));
    program->Form().SignDataEdit->setText(QString(20481, QLatin1Char('a')));
    program->Panel().GetSignButtonClick();
    EXPECT_TRUE(program->Form().ResultDataEdit->text().isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));

    program->Form().SignDataEdit->clear();
    program->Panel().GetSignButtonClick();
    EXPECT_TRUE(program->Form().JournalMemo->toPlainText().endsWith(
        QStringLiteral("Не заповнено поле \"Дані для ЕЦП\"")));
}

} // namespace
