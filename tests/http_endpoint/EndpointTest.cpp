// The program's local endpoint on a loopback port, called with libcurl as its callers call it,
// signing with our real library and a key made at test time.
#include "signing/Base64.h"
#include "support/LocalEndpointCalls.h"
#include "support/RealKeyFixture.h"

#include <QLineEdit>
#include <QUrl>

#include <cstdlib>

namespace {

class EndpointTest : public RealKeyFixture {
public:
    EndpointTest()
        : RealKeyFixture(QStringLiteral("Таємниця-42"))
    {
        // A port of the test's own: several test programs may run at once.
        StartProgram({ "HTTPSERVER", QString::number(FreeLoopbackPort()) });
        program->Form().show();
        QApplication::processEvents();
        port = program->Endpoint().Port();
    }

    Reply Call(const std::string& Method, const std::string& Target, const std::string& Body = {},
        std::vector<std::string> Headers = {}, bool SendBody = true)
    {
        return CallEndpoint(port, Method, Target, Body, std::move(Headers), SendBody);
    }
    static std::string Decoded(const std::string& Body)
    {
        return QString::fromUtf8(base64::Decode(QString::fromStdString(Body))).toStdString();
    }
    static std::string Data(const QString& Text) { return base64::Encode(Text).toStdString(); }
    std::string Sign(const std::string& Command, const QString& Text)
    {
        const std::string data = Data(Text);
        return Call("POST", "/" + Command + "?" + PasswordItem() + "&" + std::to_string(data.size()), data)
            .body;
    }

    std::string PasswordItem() const { return QUrl::toPercentEncoding(Password).toStdString(); }

    std::uint16_t port = 0;
};

TEST_F(EndpointTest, SignsAndChecksOverHttp)
{
    ASSERT_NE(port, 0);
    const QString text = QStringLiteral("Рахунок № 15 від 15.12.2026");
    const std::string data = Data(text);
    const Reply signature
        = Call("POST", "/SignExternal?" + PasswordItem() + "&" + std::to_string(data.size()), data);
    EXPECT_EQ(signature.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(signature.Has("Content-Type: text/plain; charset=UTF-8"));
    EXPECT_TRUE(signature.Has("Content-Encoding: utf-8"));
    EXPECT_TRUE(signature.Has("Content-Length: " + std::to_string(signature.body.size())));

    // The signature fed back with the data checks out and names the signer.
    const std::string check = data + signature.body;
    const Reply signer = Call("POST", "/UnSignExternal?x&" + std::to_string(data.size()), check,
        { "Content-Type: application/x-www-form-urlencoded" });
    EXPECT_EQ(signer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(Decoded(signer.body).find("\"SubjectCN\":\"Шевченко Тарас Григорович\""), std::string::npos);

    const std::string container = Sign("SignInternal", text);
    const std::string opened
        = Decoded(Call("POST", "/UnSignInternal?x&" + std::to_string(container.size()), container).body);
    EXPECT_EQ(opened.rfind(std::to_string(text.size()) + "\r\n" + text.toStdString() + "\"Issuer\"", 0), 0u);
}

TEST_F(EndpointTest, RepliesOfTheIntake)
{
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        std::string statusLine;
        std::string decodedBody; // for 203 replies; "page" for the default page
    };
    const Case cases[] = {
        { "put", "PUT", "/x", "", "HTTP/1.1 203 ERROR", "Unknown command) : PUT" },
        { "get", "GET", "/any?pw&1", "", "HTTP/1.1 200 OK", "page" },
        { "head", "HEAD", "/", "", "HTTP/1.1 200 OK", "" },
        { "no command", "POST", "/?pw&4", "YWJj", "HTTP/1.1 203 ERROR",
            "Помилка: не вказана команда для обробки" },
        { "no data length", "POST", "/SignExternal?pw", "YWJj", "HTTP/1.1 203 ERROR",
            "Помилка: немає даних для кодування" },
        { "no password", "POST", "/SignExternal?%20%20&4", "YWJj", "HTTP/1.1 203 ERROR",
            "Помилка: не вказано пароль до ключа" },
        { "unknown word", "POST", "/SignExternal/?" + PasswordItem() + "&4", "YWJj", "HTTP/1.1 200 OK", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Call(c.method, c.target, c.body);
        EXPECT_EQ(reply.statusLine, c.statusLine);
        if (c.decodedBody == "page") {
            EXPECT_EQ(reply.body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
            EXPECT_TRUE(reply.Has("Content-Type: text/html; charset=utf-8"));
        } else if (reply.status == 203) {
            EXPECT_EQ(Decoded(reply.body), c.decodedBody);
        } else {
            EXPECT_EQ(reply.body, c.decodedBody);
        }
    }
    const Reply noLength = Call("POST", "/SignExternal?pw&4", "", {}, false);
    EXPECT_EQ(noLength.body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
}

TEST_F(EndpointTest, BodySizeLimit)
{
    const Reply atLimit = Call("POST", "/UnSignInternal?x&50000", std::string(50000, 'A'));
    EXPECT_EQ(atLimit.statusLine, "HTTP/1.1 203 ERROR") << "processed: the library refuses the container";
    const Reply over = Call("POST", "/SignExternal?pw&50001", std::string(50001, 'A'));
    EXPECT_EQ(over.statusLine, "HTTP/1.1 205 ERROR");
    EXPECT_EQ(over.body, "<HTML><BODY><B>205 ERROR</B></BODY></HTML>");
    EXPECT_TRUE(over.Has("Content-Encoding: utf-8"));
}

TEST_F(EndpointTest, ABusyEndpointAnswersAtOnce)
{
    program->State().ServiceBusy = true;
    const Reply busy = Call("POST", "/SignExternal?pw&4", "YWJj");
    EXPECT_EQ(busy.statusLine, "HTTP/1.1 204 BUSY");
    EXPECT_TRUE(busy.Has("Content-Length: 0"));
    EXPECT_TRUE(busy.body.empty());
    program->State().ServiceBusy = false;
    EXPECT_EQ(Call("POST", "/SignExternal?pw&4", "YWJj").status, 203) << "the next request is processed";
}

TEST_F(EndpointTest, OnlyThisComputerAndAllowedPagesMayCall)
{
    const Reply foreignHost = Call("POST", "/SignExternal?pw&4", "YWJj", { "Host: attacker.example" });
    EXPECT_EQ(foreignHost.statusLine, "HTTP/1.1 203 ERROR");
    EXPECT_NE(Decoded(foreignHost.body).find("Host"), std::string::npos);
    const Reply page = Call("POST", "/SignExternal?pw&4", "YWJj", { "Origin: https://attacker.example" });
    EXPECT_EQ(page.statusLine, "HTTP/1.1 203 ERROR");
    EXPECT_NE(Decoded(page.body).find("Origin"), std::string::npos);
    program->State().HttpServerAllowedOrigins = QStringList { "https://portal.example" };
    const Reply allowed = Call("POST", "/SignExternal?pw&4", "YWJj",
        { "Origin: https://portal.example", "Host: localhost:" + std::to_string(port) });
    EXPECT_NE(Decoded(allowed.body).find("ключ"), std::string::npos) << "the request went on to the key";
}

TEST_F(EndpointTest, ThePasswordNeverReachesTheJournal)
{
    program->Form().DebugCheckBox->setChecked(true);
    Sign("SignExternal", QStringLiteral("дані"));
    QApplication::processEvents();
    const QString journal = program->Form().JournalMemo->toPlainText();
    EXPECT_FALSE(journal.contains(Password));
}

} // namespace
