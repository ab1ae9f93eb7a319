// The signing commands and the manual panel on our real signature library, with a key made at
// test time, and the `openssl cms` command as the outside check.
#include "core/EightBitText.h"
#include "http_endpoint/HttpCommandProcessing.h"
#include "signing/Base64.h"
#include "support/RealKeyFixture.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>

#include <cstdlib>
#include <cstring>

namespace {

// Starts the whole program for each test and drives it either through signing commands or through
// the form. Files are exchanged with the openssl command in the fixture's directory, so each side
// can check what the other has made.
class RealSigningTest : public RealKeyFixture {
public:
    RealSigningTest() { StartProgram(); }
    // A failed ASSERT leaves only this helper, not the test that called it. The file is closed on
    // return, so the bytes are on disk before openssl is started.
    void Write(const char* Name, const QByteArray& Bytes)
    {
        QFile file(Path(Name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Bytes);
    }
    QByteArray Read(const char* Name)
    {
        QFile file(Path(Name));
        // A file that cannot be opened reads as empty, so a missing output shows up in the
        // caller's comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Runs `openssl cms` with the arguments; true when it exits with 0.
    bool OpenSsl(const QStringList& Arguments)
    {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), QStringList { QStringLiteral("cms") } + Arguments);
        // Also false when openssl could not be started at all. In that case, and after 30 seconds,
        // no error text is added and the caller's own check reports the failure.
        if (!openssl.waitForFinished(30000))
            return false;
        if (openssl.exitCode() != 0)
            ADD_FAILURE() << openssl.readAllStandardError().toStdString();
        // The exit code means nothing after a crash, so the exit status is checked as well.
        return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    }
    SigningOutcome Run(const QString& Command, const QString& Data, const QString& Signature = {})
    {
        // The policy is taken from the running program on each call, so a command runs under the
        // same rules as an HTTP request at that moment.
        return program->Signing().RunSigningCommand({ Command, Password, Data, Signature },
            HttpCommandProcessing::SigningPolicyFor(program->Control()));
    }
    // The data as the library signs it: 8-bit text.
    const QString data = QStringLiteral("Платіжне доручення № 7 на 1 250,00 грн");
    // Commands carry the text as Base64 of UTF-8, but the signature covers these bytes. Files for
    // openssl must therefore hold them and not the UTF-8 form, or the check fails. The initialiser
    // reads the member above, so the order of the two declarations matters.
    const QByteArray data8Bit = QByteArray::fromStdString(TextTo8Bit(data));
};

TEST_F(RealSigningTest, DetachedSignatureVerifiesWithOpenSslAndWithUs)
{
    const auto signature = Run(QStringLiteral("SignExternal"), base64::Encode(data));
    ASSERT_TRUE(signature.Success) << signature.Failure.toStdString();
    Write("data.bin", data8Bit);
    Write("signature.der", base64::Decode(signature.Result));
    // The signature does not contain the data, so openssl gets it through -content; -binary keeps
    // it from changing line ends before the digest is computed.
    EXPECT_TRUE(OpenSsl({ "-verify", "-binary", "-inform", "DER", "-in", Path("signature.der"), "-content",
        Path("data.bin"), "-CAfile", CaFile, "-out", Path("out.bin") }));

    const auto check = Run(QStringLiteral("UnSignExternal"), base64::Encode(data), signature.Result);
    ASSERT_TRUE(check.Success) << check.Failure.toStdString();
    const QString signer = QString::fromUtf8(base64::Decode(check.Result));
    EXPECT_TRUE(signer.contains(QStringLiteral("\"SubjectCN\":\"Шевченко Тарас Григорович\"")));
    EXPECT_TRUE(signer.contains(QStringLiteral("\"SubjectEDRPOUCode\":\"12345678\"")));
    EXPECT_TRUE(signer.contains(QStringLiteral("\"bTime\":\"true\"")));

    // One added character is enough: the signature itself is intact, so the failure has to come
    // from comparing it with the data, and the journal names that call.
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
    // These are the bytes openssl took out of the container, so the comparison shows what was
    // really stored in it.
    EXPECT_EQ(Read("out.bin"), data8Bit);

    const auto opened = Run(QStringLiteral("UnSignInternal"), container.Result);
    ASSERT_TRUE(opened.Success) << opened.Failure.toStdString();
    const QString result = QString::fromUtf8(base64::Decode(opened.Result));
    // The result is the data's length, a line break, the data, and then the signer's text with no
    // separator. The length counts the 8-bit bytes although the text comes back in UTF-8, so a
    // reader must not use it as a count of UTF-8 bytes.
    EXPECT_TRUE(result.startsWith(
        QString::number(data8Bit.size()) + QStringLiteral("\r\n") + data + QStringLiteral("\"Issuer\"")));
}

// The -nodes option writes the key to key.pem unencrypted, so the signing step needs no password.
// The same file holds the certificate, which is why -signer alone is enough there.
TEST_F(RealSigningTest, OpenSslContainerOpensWithUs)
{
    // A container made by the openssl command with the same key.
    ASSERT_TRUE(QProcess::execute(QStringLiteral("openssl"),
                    { "pkcs12", "-in", Path("Key-6.dat"), "-passin", "pass:" + Password, "-nodes", "-out",
                        Path("key.pem") })
        == 0);
    Write("data.bin", data8Bit);
    // By default openssl leaves the data out of the signature; -nodetach puts it in, and
    // UnSignInternal needs it there because it is given nothing else.
    ASSERT_TRUE(OpenSsl({ "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", Path("data.bin"),
        "-signer", Path("key.pem"), "-out", Path("made.der") }));
    const auto opened = Run(QStringLiteral("UnSignInternal"), base64::EncodeBytes(Read("made.der")));
    ASSERT_TRUE(opened.Success) << opened.Failure.toStdString();
    EXPECT_TRUE(QString::fromUtf8(base64::Decode(opened.Result)).contains(data));
}

TEST_F(RealSigningTest, ManualPanelSignsAndCopiesTheWholeSignature)
{
    // The panel is given no password by the test directly; it has to find it in the program's
    // state, so the user is entered before the button is pressed.
    program->State().UserPasswords[0] = Password;
    program->State().UserCount = 1;
    // The text goes in before the click, because a later change of this field empties the result.
    program->Form().SignDataEdit->setText(data);
    program->Panel().GetSignButtonClick();
    const QString signature = program->Form().ResultDataEdit->text();
    ASSERT_FALSE(signature.isEmpty());
    // The clipboard must hold the same full text as the field, and that text is then verified by
    // openssl.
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
    // A known text is put on the clipboard first, so that a refused signing can be seen to leave
    // it alone.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    program->Form().SignDataEdit->setText(QString(20481, QLatin1Char('a')));
    program->Panel().GetSignButtonClick();
    EXPECT_TRUE(program->Form().ResultDataEdit->text().isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));

    // An empty field is a separate refusal, told in the journal. Its message must be the last text
    // there, after whatever the overlong attempt wrote.
    program->Form().SignDataEdit->clear();
    program->Panel().GetSignButtonClick();
    EXPECT_TRUE(program->Form().JournalMemo->toPlainText().endsWith(
        QStringLiteral("Не заповнено поле \"Дані для ЕЦП\"")));
}

TEST_F(RealSigningTest, FailedCallsShowOpenSslsReasonsInTheJournalWithVerboseOn)
{
    // An Ed25519 key, whose signatures the library cannot make soundly, is refused when read: the
    // run fails there, with the refusal's own code, and with verbose on OpenSSL's side too.
    const QString log = Path("openssl.log");
    // The three commands are joined with &&, so the status is 0 only if the key, its certificate
    // and the PKCS#12 file were all made. Their error output is collected in one log.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + Path("ed.key") + "' 2>>'" + log
                  + "' && openssl req -x509 -new -key '" + Path("ed.key")
                  + "' -subj /CN=Ed25519 -days 2 -out '" + Path("ed.pem") + "' 2>>'" + log
                  + "' && openssl pkcs12 -export -inkey '" + Path("ed.key") + "' -in '" + Path("ed.pem")
                  + "' -passout 'pass:" + Password + "' -out '" + Path("ed.p12") + "' 2>>'" + log + "'")
                              .toUtf8()
                              .constData()),
        0);
    Form().KeyFileNameEdit->setText(Path("ed.p12"));
    // Reads the journal anew on each call. Earlier entries remain in it, so the checks look for a
    // text anywhere and not at the end.
    auto journal = [this] { return Form().JournalMemo->toPlainText(); };

    const auto quiet = Run(QStringLiteral("SignExternal"), base64::Encode(data));
    EXPECT_FALSE(quiet.Success);
    EXPECT_EQ(quiet.Failure, QStringLiteral("Помилка: не вдалося зчитати ключ"));
    EXPECT_TRUE(journal().contains(
        QStringLiteral("132 : Алгоритм цього ключа не підтримується для створення підпису")))
        << journal().toStdString();
    // A refused key must not stay loaded, or a later command could find it and go on to sign.
    EXPECT_EQ(library.EUIsPrivateKeyReaded(), 0);

    // The same command is repeated with only this box changed; the OpenSSL detail is looked for
    // after this run.
    Form().DebugCheckBox->setChecked(true);
    const auto verbose = Run(QStringLiteral("SignExternal"), base64::Encode(data));
    EXPECT_FALSE(verbose.Success);
    EXPECT_TRUE(journal().contains(QStringLiteral("key type ED25519"))) << journal().toStdString();

    // A key read with the wrong password tells OpenSSL's reason too.
    library.EUFinalize();
    // ReadKey is called directly here, so the password has to be put into the session's buffer by
    // hand. Clearing it first leaves nothing of a longer password behind the new one.
    Session().ClearKeyPasswordBuffer();
    std::strcpy(Session().KeyPasswordBuffer.data(), "wrong");
    EXPECT_FALSE(program->Keys().ReadKey(false, KeyReadDisplay::JournalOnly, QString()).Ready);
    EXPECT_TRUE(journal().contains(QStringLiteral("Помилка при зчитуванні ключа: 24 : ")));
    // The file is still ed.p12, but the reason is now OpenSSL's failed integrity check of the
    // PKCS#12 file, and the code is 24 instead of the 132 given for the key type.
    EXPECT_TRUE(journal().contains(QStringLiteral("mac verify failure"))) << journal().toStdString();
}

TEST_F(RealSigningTest, CertificateTextsCannotForgeSignerTextLines)
{
    // A signer whose unit holds CR LF and a line of its own, from a CA trusted for the test.
    demokey::SubjectFields fields;
    // If this value were copied unchanged, its second half would start a line of its own and look
    // like another code of the signer.
    fields.OrganizationalUnit = "Відділ\r\n\"SubjectEDRPOUCode\":\"99999999\"";
    // The CA is written to the trusted directory before the check, so the signature is accepted
    // and the test gets as far as the signer's text.
    const auto ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Другий тестовий ЦСК");
    const auto user = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256, fields);
    demokey::WriteFile(
        Path("trusted/second-ca.pem").toStdString(), demokey::CertificatePem(ca.Certificate.get()));
    demokey::WriteFile(Path("forger.pem").toStdString(),
        demokey::PrivateKeyPem(user.Key.get(), "") + demokey::CertificatePem(user.Certificate.get()));
    Write("data.bin", data8Bit);
    // Without -nodetach the signature is detached, so the data is handed over separately in the
    // check below.
    ASSERT_TRUE(OpenSsl({ "-sign", "-binary", "-outform", "DER", "-in", Path("data.bin"), "-signer",
        Path("forger.pem"), "-out", Path("forged.der") }));

    const auto check = Run(
        QStringLiteral("UnSignExternal"), base64::Encode(data), base64::EncodeBytes(Read("forged.der")));
    ASSERT_TRUE(check.Success) << check.Failure.toStdString();
    const QStringList lines = QString::fromUtf8(base64::Decode(check.Result)).split(QStringLiteral("\r\n"));
    // The break inside the unit's name must not add a line: copied as it is, it would make 21
    // pieces.
    EXPECT_EQ(lines.size(), 20);
    QStringList codes;
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("\"SubjectEDRPOUCode\"")))
            codes << line;
    // Comparing the whole list shows two things at once: the real code is there, and no second
    // line starts with the same name.
    EXPECT_EQ(codes, QStringList { QStringLiteral("\"SubjectEDRPOUCode\":\"12345678\"") });
    // CR and LF each become one question mark, while the quotation marks inside the value stay as
    // they are. A reader of this text can therefore rely on line starts to find a field, but not
    // on quotation marks to find the end of its value.
    EXPECT_TRUE(
        lines.contains(QStringLiteral("\"SubjectOrgUnit\":\"Відділ??\"SubjectEDRPOUCode\":\"99999999\"\"")))
        << lines.join(QLatin1Char('|')).toStdString();
}

} // namespace
