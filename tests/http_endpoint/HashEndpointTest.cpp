// "SignHash" and "VerifyHash" on the program's local endpoint, with our real library and a key
// made at test time: digests of a large file signed and checked against the file by openssl, and
// the requests the endpoint refuses.
#include "platform/codepage/Cp1251.h"
#include "signing/Base64.h"
#include "signing/HashDigest.h"
#include "support/LocalEndpointCalls.h"
#include "support/RealKeyFixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <chrono>

namespace {

class HashEndpointTest : public RealKeyFixture {
public:
    HashEndpointTest()
        : RealKeyFixture(QStringLiteral("Геш-Пароль 5"))
    {
        StartProgram({ "HTTPSERVER", QString::number(FreeLoopbackPort()) });
        program->Form().show();
        QApplication::processEvents();
        port = program->Endpoint().Port();
        // A document of 5 MB that is not all alike, as a scan or a PDF would be.
        document.resize(5 * 1024 * 1024);
        for (qsizetype i = 0; i < document.size(); ++i)
            document[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
        QFile file(Path("document.bin"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(document) == document.size());
    }

    Reply Call(const std::string& Target, const std::string& Body, std::vector<std::string> Headers = {})
    {
        return CallEndpoint(port, "POST", Target, Body, std::move(Headers));
    }
    std::string PasswordItem() const { return QUrl::toPercentEncoding(Password).toStdString(); }
    Reply SignHash(const std::string& Digest, const std::string& PasswordItem)
    {
        return Call("/SignHash?" + PasswordItem + "&" + std::to_string(Digest.size()), Digest);
    }
    Reply VerifyHash(const std::string& Digest, const std::string& Signature)
    {
        return Call("/VerifyHash?x&" + std::to_string(Digest.size()), Digest + Signature);
    }
    static std::string Base64(const QByteArray& Bytes) { return Bytes.toBase64().toStdString(); }
    static std::string Decoded(const std::string& Body)
    {
        return QString::fromUtf8(base64::Decode(QString::fromStdString(Body))).toStdString();
    }
    std::string Description(int Code) { return cp1251::ToUtf8(library.EUGetErrorDesc(Code)); }

    // `openssl cms -verify` of the detached signature against the file on disk.
    bool OpensslVerifiesTheFile(const std::string& Signature)
    {
        QFile der(Path("signature.der"));
        if (!der.open(QIODevice::WriteOnly))
            return false;
        der.write(QByteArray::fromBase64(QByteArray::fromStdString(Signature)));
        der.close();
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        openssl.start(QStringLiteral("openssl"),
            { "cms", "-verify", "-binary", "-inform", "DER", "-in", der.fileName(), "-content",
                Path("document.bin"), "-CAfile", CaFile, "-out", "/dev/null" });
        return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
    }
    // The journal's lines, once those that connection threads queued have been appended.
    QString JournalText()
    {
        QTest::qWait(static_cast<int>(Journal::DrainDelay.count()) * 4);
        return Form().JournalMemo->toPlainText();
    }

    std::uint16_t port = 0;
    QByteArray document;
};

// Each digest of the file is signed with its own algorithm, openssl accepts the signature against
// the file, the journal names the command and the digest, and "VerifyHash" describes the signer of
// a good signature and refuses one over another digest.
TEST_F(HashEndpointTest, SignsDigestsOfALargeFileThatOpensslVerifiesAgainstTheFile)
{
    ASSERT_NE(port, 0);
    const struct {
        const char* Name;
        QCryptographicHash::Algorithm Algorithm;
    } digests[] = { { "SHA-256", QCryptographicHash::Sha256 }, { "SHA-384", QCryptographicHash::Sha384 },
        { "SHA-512", QCryptographicHash::Sha512 } };
    for (const auto& digestCase : digests) {
        SCOPED_TRACE(digestCase.Name);
        const QByteArray digest = QCryptographicHash::hash(document, digestCase.Algorithm);
        const Reply signature = SignHash(Base64(digest), PasswordItem());
        ASSERT_EQ(signature.statusLine, "HTTP/1.1 200 OK") << Decoded(signature.body);
        EXPECT_TRUE(signature.Has("Content-Type: text/plain; charset=UTF-8"));
        EXPECT_TRUE(OpensslVerifiesTheFile(signature.body));
        EXPECT_TRUE(JournalText().contains(
            QStringLiteral("Команда SignHash (хеш %1 %2) оброблена.")
                .arg(QLatin1String(digestCase.Name), QString::fromLatin1(digest.left(4).toHex()))));

        const Reply signer = VerifyHash(Base64(digest), signature.body);
        EXPECT_EQ(signer.statusLine, "HTTP/1.1 200 OK");
        EXPECT_NE(Decoded(signer.body).find("\"SubjectCN\":\"Шевченко Тарас Григорович\""), std::string::npos)
            << Decoded(signer.body);

        QByteArray changed = document;
        changed[changed.size() - 1] = static_cast<char>(changed[changed.size() - 1] ^ 1);
        const Reply other
            = VerifyHash(Base64(QCryptographicHash::hash(changed, digestCase.Algorithm)), signature.body);
        EXPECT_EQ(other.statusLine, "HTTP/1.1 203 ERROR");
        EXPECT_EQ(Decoded(other.body), Description(EuSignLibrary::DataMismatch));
    }
}

// What the endpoint refuses, each with its own text; with a body that is not a digest nothing is
// signed, and the checks of callers are those of every command.
TEST_F(HashEndpointTest, RefusedRequests)
{
    const QByteArray digest = QCryptographicHash::hash(document, QCryptographicHash::Sha256);
    const std::string sign = "/SignHash?" + PasswordItem() + "&";
    const struct {
        const char* Name;
        std::string Target;
        std::string Body;
        std::vector<std::string> Headers;
        QString Text;
    } cases[] = {
        { "SHA-1's length", sign + "28", Base64(digest.left(20)), {}, hashdigest::WrongLengthText(20) },
        { "one byte short", sign + "44", Base64(digest.left(31)), {}, hashdigest::WrongLengthText(31) },
        { "a check of one byte over", "/VerifyHash?x&44", Base64(digest + "x") + "TUlJ", {},
            hashdigest::WrongLengthText(33) },
        { "not Base64", sign + "44", Base64(digest).replace(0, 2, "%%"), {}, hashdigest::NotBase64Text() },
        { "hexadecimal", sign + "64", digest.toHex().toStdString(), {}, hashdigest::HexadecimalText() },
        { "an empty body", sign + "0", "", {}, QStringLiteral("Помилка: немає даних для кодування") },
        { "no password", "/SignHash?&44", Base64(digest), {},
            QStringLiteral("Помилка: не вказано пароль до ключа") },
        { "a page not listed", sign + "44", Base64(digest), { "Origin: http://portal.example" },
            QStringLiteral("Помилка: запити з веб-сторінки http://portal.example не дозволено (заголовок "
                           "Origin), запит відхилено") },
        { "a name that is not this computer's", sign + "44", Base64(digest), { "Host: quillmark.example" },
            QStringLiteral(
                "Помилка: запит адресовано не цьому комп'ютеру (заголовок Host), його відхилено") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Reply reply = Call(c.Target, c.Body, c.Headers);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 203 ERROR");
        EXPECT_EQ(QString::fromStdString(Decoded(reply.body)), c.Text);
    }
    EXPECT_FALSE(JournalText().contains(QStringLiteral("Команда SignHash"))) << "nothing was signed";

    // A busy endpoint answers at once, as for every command.
    program->Endpoint().SetBusy(true);
    EXPECT_EQ(Call(sign + "44", Base64(digest)).statusLine, "HTTP/1.1 204 BUSY");
    program->Endpoint().SetBusy(false);
}

// Wrong passwords to "SignHash" count with those to "SignExternal": after three in a row each
// answer waits twice as long as the last; the right password is then served.
TEST_F(HashEndpointTest, WrongPasswordsAreSlowedDownAsForSignExternal)
{
    PasswordGuard::Timing timing;
    timing.FirstDelay = std::chrono::milliseconds(20);
    timing.MaxDelay = std::chrono::milliseconds(160);
    program->Endpoint().Guard().SetTiming(timing);
    const std::string digest = Base64(QCryptographicHash::hash(document, QCryptographicHash::Sha512));
    const std::string text = base64::Encode(QStringLiteral("Дані")).toStdString();
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> took;
    for (int i = 0; i < 8; ++i) {
        const std::string password = "wrong" + std::to_string(i);
        const auto start = Clock::now();
        // Two in three to "SignHash", the others to "SignExternal".
        const Reply reply = i % 3 == 2
            ? Call("/SignExternal?" + password + "&" + std::to_string(text.size()), text)
            : SignHash(digest, password);
        took.push_back(Clock::now() - start);
        ASSERT_EQ(Decoded(reply.body), "Помилка: не вдалося зчитати ключ");
    }
    for (int i = 3; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(
            took[static_cast<std::size_t>(i)], std::min(timing.MaxDelay, timing.FirstDelay * (1 << (i - 3))));
    }
    const Reply right = SignHash(digest, PasswordItem());
    EXPECT_EQ(right.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(OpensslVerifiesTheFile(right.body));
}

} // namespace
