// The four commands of the local endpoint with the key on a software token, the location fixed on
// the command line with "TOKEN 1" and the token's PIN as the requests' password.
#include "platform/codepage/Cp1251.h"
#include "signing/Base64.h"
#include "support/LocalEndpointCalls.h"
#include "support/TokenFixture.h"

#include <QUrl>

#include <cstdlib>
#include <fstream>

namespace {

// Starts the program with its endpoint on a free loopback port and sends it real HTTP requests.
// The port is read back from the running endpoint, not taken from the argument.
class TokenEndpointTest : public TokenFixture {
public:
    TokenEndpointTest()
    {
        StartProgram({ "HTTPSERVER", QString::number(FreeLoopbackPort()), "TOKEN", "1" });
        Form().show();
        QApplication::processEvents();
        port = program->Endpoint().Port();
    }

    Reply Post(
        const std::string& Command, const QString& PasswordText, const std::string& Body, std::size_t Length)
    {
        // The query is the password, an ampersand and the length of the first data part. The
        // password is percent-encoded so that an ampersand or plus in it cannot change how the
        // query is split.
        return CallEndpoint(port, "POST",
            "/" + Command + "?" + QUrl::toPercentEncoding(PasswordText).toStdString() + "&"
                + std::to_string(Length),
            Body);
    }
    static std::string Decoded(const std::string& Body)
    {
        // Bodies with text, errors included, arrive as Base64 of UTF-8.
        return QString::fromUtf8(base64::Decode(QString::fromStdString(Body))).toStdString();
    }

    std::uint16_t port = 0;
};

TEST_F(TokenEndpointTest, TheFourCommandsWithATokenKey)
{
    ASSERT_NE(port, 0);
    const QString text = QStringLiteral("Накладна № 7 від 15.12.2026");
    const std::string data = base64::Encode(text).toStdString();

    const Reply detached = Post("SignExternal", Password, data, data.size());
    ASSERT_EQ(detached.statusLine, "HTTP/1.1 200 OK") << Decoded(detached.body);
    // Taken after the first signing, so the login that opened the session is already counted and
    // later requests must add none.
    const std::uint64_t logins = library.FullKeyReads();
    // The signature is over the text in the 8-bit code page, and openssl accepts it.
    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(detached.body));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openssl reads it. The same goes for data.txt.
    std::ofstream(QFile::encodeName(Path("signature.der")).constData(), std::ios::binary)
        .write(der.constData(), der.size());
    std::ofstream(QFile::encodeName(Path("data.txt")).constData(), std::ios::binary)
        << cp1251::FromUtf8(text.toStdString());
    const std::string verify = "openssl cms -verify -binary -inform DER -in '"
        + Path("signature.der").toStdString() + "' -content '" + Path("data.txt").toStdString()
        + "' -CAfile '" + CaFile.toStdString() + "' -out /dev/null 2>/dev/null";
    EXPECT_EQ(std::system(verify.c_str()), 0);

    // The length tells the endpoint where the data ends and the signature begins in the joined
    // body. The password is just "x", yet the check succeeds.
    const Reply signer = Post("UnSignExternal", QStringLiteral("x"), data + detached.body, data.size());
    EXPECT_EQ(signer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(Decoded(signer.body).find("\"SubjectCN\":\"Шевченко Тарас Григорович\""), std::string::npos);

    const Reply container = Post("SignInternal", Password, data, data.size());
    ASSERT_EQ(container.statusLine, "HTTP/1.1 200 OK");
    const Reply opened = Post("UnSignInternal", QStringLiteral("x"), container.body, container.body.size());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text has 27 characters and the answer begins with 27, the size in the 8-bit code page;
    // in UTF-8 it would be 40 bytes.
    EXPECT_EQ(Decoded(opened.body)
                  .rfind(std::to_string(text.size()) + "\r\n" + text.toStdString() + "\"Issuer\"", 0),
        0u);
    EXPECT_EQ(library.FullKeyReads(), logins) << "each request found the token's session lasting";

    const Reply wrong = Post("SignExternal", QStringLiteral("0000"), data, data.size());
    EXPECT_EQ(wrong.statusLine, "HTTP/1.1 203 ERROR");
    EXPECT_EQ(Decoded(wrong.body), "Помилка: не вдалося зчитати ключ");
    // A refused PIN must not spoil the endpoint for the next request with the right one.
    EXPECT_EQ(Post("SignExternal", Password, data, data.size()).statusLine, "HTTP/1.1 200 OK");
}

} // namespace
