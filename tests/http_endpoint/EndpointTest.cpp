// The program's local endpoint on a loopback port, called with libcurl as its callers call it,
// signing with our real library and a key made at test time.
#include "platform/codepage/Cp1251.h"
#include "server_exchange/Deployment.h"
#include "signing/Base64.h"
#include "signing/SigningCommands.h"
#include "support/LocalEndpointCalls.h"
#include "support/RawClient.h"
#include "support/RealKeyFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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
    std::string SignTarget(const std::string& Data) const
    {
        return "/SignExternal?" + PasswordItem() + "&" + std::to_string(Data.size());
    }

    // Starts the endpoint anew on its port, with the settings as they are in the state now.
    void Restart(HttpServerOptions Options = {})
    {
        ASSERT_TRUE(program->Endpoint().Start(port, std::move(Options)));
    }
    // Lets the lines that connection threads queued reach the journal.
    static void WaitForJournal() { QTest::qWait(static_cast<int>(Journal::DrainDelay.count()) * 4); }
    // The journal's messages (time stamps taken off), once the lines queued by connection threads
    // have been appended.
    QStringList JournalMessages()
    {
        WaitForJournal();
        QStringList messages;
        for (const QString& line : program->Form().JournalMemo->toPlainText().split(QLatin1Char('\n')))
            messages << (line.size() >= 22 && line.mid(19, 3) == QLatin1String(" : ") ? line.mid(22) : line);
        return messages;
    }
    int CountStartingWith(const QString& Prefix)
    {
        const QStringList messages = JournalMessages();
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
            [&](const QString& Message) { return Message.startsWith(Prefix); }));
    }

    // A request sent byte for byte: its status line and its body (decoded from Base64 for a 203).
    std::pair<std::string, std::string> RawCall(const std::string& Request)
    {
        RawClient client(port);
        client.Send(Request);
        const std::string reply = client.ReadAll();
        const auto bodyStart = reply.find("\r\n\r\n");
        const std::string status = reply.substr(0, reply.find("\r\n"));
        const std::string body = bodyStart == std::string::npos ? std::string() : reply.substr(bodyStart + 4);
        return { status, status == "HTTP/1.1 203 ERROR" ? Decoded(body) : body };
    }
    // A body in chunks of at most ChunkSize bytes, with the chunked ending.
    static std::string Chunked(const std::string& Body, std::size_t ChunkSize)
    {
        std::string chunks;
        char size[32];
        for (std::size_t at = 0; at < Body.size(); at += ChunkSize) {
            const std::string piece = Body.substr(at, ChunkSize);
            std::snprintf(size, sizeof size, "%zx", piece.size());
            chunks += std::string(size) + "\r\n" + piece + "\r\n";
        }
        return chunks + "0\r\n\r\n";
    }
    bool VerifiesWithOpenSsl(const std::string& Signature, const QString& Text)
    {
        const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(Signature));
        std::ofstream(QFile::encodeName(Path("signature.der")).constData(), std::ios::binary)
            .write(der.constData(), der.size());
        std::ofstream(QFile::encodeName(Path("data.txt")).constData(), std::ios::binary)
            << cp1251::FromUtf8(Text.toStdString());
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { "cms", "-verify", "-binary", "-inform", "DER", "-in", Path("signature.der"), "-content",
                Path("data.txt"), "-CAfile", CaFile, "-out", Path("out.bin") });
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
    }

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
        { "unknown word", "POST", "/SignExternal/?" + PasswordItem() + "&4", "YWJj", "HTTP/1.1 203 ERROR",
            "Unknown command) : SignExternal/" },
        { "misspelt word", "POST", "/signexternal?" + PasswordItem() + "&4", "YWJj", "HTTP/1.1 203 ERROR",
            "Unknown command) : signexternal" },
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
    program->Endpoint().SetBusy(true);
    const Reply busy = Call("POST", "/SignExternal?pw&4", "YWJj");
    EXPECT_EQ(busy.statusLine, "HTTP/1.1 204 BUSY");
    EXPECT_TRUE(busy.Has("Content-Length: 0"));
    EXPECT_TRUE(busy.body.empty());
    program->Endpoint().SetBusy(false);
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
    Restart();
    const Reply allowed = Call("POST", "/SignExternal?pw&4", "YWJj",
        { "Origin: https://portal.example", "Host: localhost:" + std::to_string(port) });
    EXPECT_NE(Decoded(allowed.body).find("ключ"), std::string::npos) << "the request went on to the key";
}

TEST_F(EndpointTest, ThePasswordNeverReachesTheJournal)
{
    program->Form().DebugCheckBox->setChecked(true);
    Sign("SignExternal", QStringLiteral("дані"));
    WaitForJournal();
    const QString journal = program->Form().JournalMemo->toPlainText();
    EXPECT_TRUE(journal.contains(QStringLiteral("HTTPServerRequestCompleted() Command=SignExternal")));
    EXPECT_FALSE(journal.contains(Password));
}

// A page of a listed origin is served as browsers require on every reply; other pages get nothing
// a browser would show them.
TEST_F(EndpointTest, WebPagesOfListedOriginsOnly)
{
    const std::string page = "http://portal.example:8443";
    program->State().HttpServerAllowedOrigins
        = QStringList { "https://other.example", QString::fromStdString(page) + "/" };
    Restart();
    const std::string data = Data(QStringLiteral("Заява"));
    const std::string origin = "Origin: " + page;

    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        std::string statusLine;
    };
    const Case cases[] = {
        { "signed", "POST", SignTarget(data), data, "HTTP/1.1 200 OK" },
        { "refused by processing", "POST", "/SignExternal?&4", "YWJj", "HTTP/1.1 203 ERROR" },
        { "oversized", "POST", "/SignExternal?pw&1", std::string(50001, 'A'), "HTTP/1.1 205 ERROR" },
        { "default page", "GET", "/", "", "HTTP/1.1 200 OK" },
        { "other method", "PUT", "/", "", "HTTP/1.1 203 ERROR" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Call(c.method, c.target, c.body, { origin });
        EXPECT_EQ(reply.statusLine, c.statusLine);
        EXPECT_TRUE(reply.Has("Access-Control-Allow-Origin: " + page));
        EXPECT_TRUE(reply.Has("Vary: Origin"));
    }
    program->Endpoint().SetBusy(true);
    const Reply busy = Call("POST", SignTarget(data), data, { origin });
    program->Endpoint().SetBusy(false);
    EXPECT_EQ(busy.statusLine, "HTTP/1.1 204 BUSY");
    EXPECT_TRUE(busy.Has("Access-Control-Allow-Origin: " + page));

    // The preflight of a request with a JSON type or an extra header.
    const std::vector<std::string> preflight = { origin, "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: content-type,x-request-id" };
    const Reply allowed = Call("OPTIONS", SignTarget(data), "", preflight);
    EXPECT_EQ(allowed.statusLine, "HTTP/1.1 204 No Content");
    for (const std::string& field : { "Access-Control-Allow-Origin: " + page, std::string("Vary: Origin"),
             std::string("Access-Control-Allow-Methods: POST, GET"),
             std::string("Access-Control-Allow-Headers: content-type,x-request-id"),
             "Access-Control-Max-Age: " + std::to_string(HttpEndpoint::PreflightMaxAge) })
        EXPECT_TRUE(allowed.Has(field)) << field;
    EXPECT_FALSE(allowed.HasField("Access-Control-Allow-Private-Network"));
    auto privateNetwork = preflight;
    privateNetwork.push_back("Access-Control-Request-Private-Network: true");
    EXPECT_TRUE(Call("OPTIONS", "/", "", privateNetwork).Has("Access-Control-Allow-Private-Network: true"));

    // An unlisted page: refused, its preflight too, and nothing tells the browser to show it.
    const std::vector<std::string> stranger = { "Origin: http://portal.example:8444",
        "Access-Control-Request-Method: POST", "Access-Control-Request-Private-Network: true" };
    for (const std::string& method : { std::string("POST"), std::string("OPTIONS") }) {
        SCOPED_TRACE(method);
        const Reply refused = Call(method, SignTarget(data), method == "POST" ? data : "", stranger);
        EXPECT_EQ(refused.statusLine, "HTTP/1.1 203 ERROR");
        EXPECT_EQ(Decoded(refused.body),
            "Помилка: запити з веб-сторінки http://portal.example:8444 не дозволено (заголовок Origin), "
            "запит "
            "відхилено");
        EXPECT_FALSE(refused.HasField("Access-Control-Allow-Origin"));
        EXPECT_FALSE(refused.HasField("Access-Control-Allow-Private-Network"));
        EXPECT_FALSE(refused.HasField("Vary"));
    }
    EXPECT_EQ(
        CountStartingWith(QStringLiteral("Помилка: запити з веб-сторінки http://portal.example:8444")), 1)
        << "the second refusal waits for the summary";

    // OPTIONS from no page at all keeps its usual reply.
    const Reply plain = Call("OPTIONS", "/", "");
    EXPECT_EQ(plain.statusLine, "HTTP/1.1 203 ERROR");
    EXPECT_EQ(Decoded(plain.body), "Unknown command) : OPTIONS");
    EXPECT_FALSE(plain.HasField("Access-Control-Allow-Origin"));
}

// The organisation's origins from the deployment file are served besides the user's own, in the
// forms an administrator may write them.
TEST_F(EndpointTest, TheOrganisationsOriginsAddToTheUsers)
{
    QTemporaryDir deploymentFolder;
    const QString file = deploymentFolder.filePath(QStringLiteral("deployment.ini"));
    const auto load = [&](const QString& Line) {
        QFile ini(file);
        EXPECT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write((QStringLiteral("[servers]\n1=00\n[endpoint]\n") + Line + QStringLiteral("\n")).toUtf8());
        ini.close();
        deployment::CompanyServers servers;
        EXPECT_TRUE(deployment::LoadDeployment(file, program->State(), servers));
        return program->State().DeploymentAllowedOrigins;
    };
    const QStringList two = { "https://portal.example", "http://intranet.example:8080" };
    for (const char* line : { "allowed_origins=https://portal.example http://intranet.example:8080",
             "allowed_origins = https://portal.example, http://intranet.example:8080 ; the two portals",
             "allowed_origins=\"https://portal.example,\thttp://intranet.example:8080\"" }) {
        SCOPED_TRACE(line);
        EXPECT_EQ(load(QString::fromUtf8(line)), two);
    }
    EXPECT_EQ(load(QStringLiteral("; none")), QStringList());
    EXPECT_EQ(load(QStringLiteral("allowed_origins=https://portal.example/")),
        QStringList { "https://portal.example/" });

    program->State().HttpServerAllowedOrigins = QStringList { "https://own.example" };
    Restart();
    for (const std::string page : { "https://own.example", "https://portal.example" }) {
        SCOPED_TRACE(page);
        const Reply reply = Call("POST", "/SignExternal?&4", "YWJj", { "Origin: " + page });
        EXPECT_TRUE(reply.Has("Access-Control-Allow-Origin: " + page));
    }
    const Reply stranger = Call("POST", "/SignExternal?&4", "YWJj", { "Origin: https://intranet.example" });
    EXPECT_FALSE(stranger.HasField("Access-Control-Allow-Origin"));
    EXPECT_NE(Decoded(stranger.body).find("Origin"), std::string::npos);
}

// A zero byte in the body or inside the password would cut them short: the part before it would
// be signed, or would read the key.
TEST_F(EndpointTest, AZeroByteInTheBodyOrThePasswordIsRefused)
{
    struct Case {
        std::string passwordItem;
        std::string body;
    };
    for (const Case& c : { Case { PasswordItem(), std::string("YWJj\0ZGVm", 8) },
             Case { PasswordItem(), std::string("\0YWJj", 5) }, Case { PasswordItem() + "%00x", "YWJj" } }) {
        SCOPED_TRACE(c.passwordItem);
        const Reply reply
            = Call("POST", "/SignExternal?" + c.passwordItem + "&" + std::to_string(c.body.size()), c.body);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 203 ERROR");
        EXPECT_EQ(QString::fromStdString(Decoded(reply.body)), SigningCommands::ZeroByteText());
    }
    // At either end it is a control character like any other, taken off with the blanks.
    EXPECT_EQ(
        Call("POST", "/SignExternal?%00" + PasswordItem() + "%00&4", "YWJj").statusLine, "HTTP/1.1 200 OK");
    const QStringList journal = JournalMessages();
    EXPECT_TRUE(
        journal.contains(QStringLiteral("HTTPServerCommandGet(): ") + SigningCommands::ZeroByteText()));
    EXPECT_EQ(journal.count(QStringLiteral("Обробка команди...")), 1)
        << "only the trimmed password reached the key";
}

// Whatever the settings name, a listener on loopback only takes only loopback names.
TEST_F(EndpointTest, TheHostCheckFollowsWhereTheEndpointListens)
{
    struct Case {
        const char* address;
        bool checked;
    };
    for (const Case& c : { Case { "127.0.0.1", true }, Case { " 127.0.0.1 ", true }, Case { "*", false } }) {
        SCOPED_TRACE(c.address);
        program->State().HttpServerAddress = QString::fromLatin1(c.address);
        Restart();
        const Reply reply = Call("POST", "/SignExternal?&4", "YWJj", { "Host: attacker.example" });
        EXPECT_EQ(Decoded(reply.body)
                == "Помилка: запит адресовано не цьому комп'ютеру (заголовок Host), його відхилено",
            c.checked);
        EXPECT_EQ(Decoded(Call("POST", "/SignExternal?&4", "YWJj", { "Host: localhost:1" }).body),
            "Помилка: не вказано пароль до ключа");
    }
}

// A password escaped in Windows-1251 fits when the request says so.
TEST_F(EndpointTest, TheQueryIsDecodedInTheRequestsCharset)
{
    const QByteArray password = QByteArray::fromStdString(cp1251::FromUtf8(Password.toStdString()));
    const std::string item = password.toPercentEncoding().toStdString();
    const std::string data = Data(QStringLiteral("Дані"));
    const std::string target = "/SignExternal?" + item + "&" + std::to_string(data.size());
    const Reply signedIn1251
        = Call("POST", target, data, { "Content-Type: text/plain; charset=windows-1251" });
    EXPECT_EQ(signedIn1251.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(signedIn1251.body.empty());
    const Reply readAsUtf8 = Call("POST", target, data, { "Content-Type: text/plain" });
    EXPECT_EQ(Decoded(readAsUtf8.body), "Помилка: не вдалося зчитати ключ");
}

// Stalled and half-open connections hold only themselves: a real caller is answered at once.
TEST_F(EndpointTest, StalledCallersDoNotKeepOthersOut)
{
    RawClient upload(port);
    upload.Send(
        "POST " + SignTarget("x") + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nYWJj");
    std::vector<std::unique_ptr<RawClient>> halfOpen;
    for (int i = 0; i < 50; ++i) {
        halfOpen.push_back(std::make_unique<RawClient>(port));
        halfOpen.back()->Send("POST /SignExternal?x&4 HTTP/1.1\r\nHost: local");
    }
    const std::string data = Data(QStringLiteral("Договір"));
    const Reply served = Call("POST", SignTarget(data), data);
    EXPECT_EQ(served.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Call("GET", "/").statusLine, "HTTP/1.1 200 OK");
    // The stalled ones are still waiting for their own time-outs, and nothing was written about them.
    EXPECT_TRUE(upload.Waiting());
    EXPECT_TRUE(
        std::all_of(halfOpen.begin(), halfOpen.end(), [](const auto& Client) { return Client->Waiting(); }));
    EXPECT_EQ(CountStartingWith(QStringLiteral("HTTPServerException")), 0);
}

// At the connection limit the oldest connection still waiting for its header gives way, with the
// error reply; at their time-outs stalled callers get it too, and the journal sums them up.
TEST_F(EndpointTest, StalledCallersAreAnsweredAndSummedUp)
{
    HttpServerOptions options;
    options.MaxConnections = 21;
    options.HeaderTimeout = std::chrono::milliseconds(1500);
    options.BodyTimeout = std::chrono::milliseconds(2000);
    Restart(options);
    std::vector<std::unique_ptr<RawClient>> halfOpen;
    for (int i = 0; i < 20; ++i) {
        halfOpen.push_back(std::make_unique<RawClient>(port));
        halfOpen.back()->Send("GET / HTTP/1.1\r\n");
    }
    RawClient upload(port);
    upload.Send(
        "POST " + SignTarget("x") + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nYWJj");
    // The upload's header must be read before the next request is signing, or the upload is
    // answered "BUSY" instead of waiting for the rest of its body; give its thread the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string data = Data(QStringLiteral("Договір"));
    EXPECT_EQ(Call("POST", SignTarget(data), data).statusLine, "HTTP/1.1 200 OK");

    const auto replyText = [](RawClient& Client) {
        const std::string reply = Client.ReadAll();
        const auto body = reply.find("\r\n\r\n");
        return std::make_pair(reply.substr(0, reply.find("\r\n")),
            body == std::string::npos ? std::string() : Decoded(reply.substr(body + 4)));
    };
    // The first half-open connection made room for the real caller; the others timed out.
    EXPECT_TRUE(upload.Waiting()) << "the upload is younger";
    const auto [firstStatus, firstText] = replyText(*halfOpen.front());
    EXPECT_EQ(firstStatus, "HTTP/1.1 203 ERROR");
    EXPECT_NE(firstText.find("закрито заради нового: з'єднань уже 21"), std::string::npos) << firstText;
    const auto [lastStatus, lastText] = replyText(*halfOpen.back());
    EXPECT_EQ(lastStatus, "HTTP/1.1 203 ERROR");
    EXPECT_NE(lastText.find("заголовок запиту не надійшов за 1500 мс"), std::string::npos) << lastText;
    const auto [uploadStatus, uploadText] = replyText(upload);
    EXPECT_EQ(uploadStatus, "HTTP/1.1 203 ERROR");
    EXPECT_EQ(uploadText.rfind("HTTPServerCommandError() : З'єднання з 127.0.0.1:", 0), 0u) << uploadText;
    EXPECT_NE(uploadText.find("тіло запиту не надійшло за 2000 мс"), std::string::npos) << uploadText;

    // 21 failures: one written whole, the rest counted in one line.
    program->Endpoint().Stop();
    EXPECT_EQ(CountStartingWith(QStringLiteral("HTTPServerException(): Message="))
            + CountStartingWith(QStringLiteral("HTTPServerCommandError(): Message=")),
        1);
    EXPECT_TRUE(JournalMessages().contains(
        QStringLiteral("Збої з'єднань з HTTP-сервером повторюються: ще 20, окремо не записано")))
        << JournalMessages().join('\n').toStdString();
}

// Many callers at once, the endpoint really busy: each gets its own signature or "BUSY".
TEST_F(EndpointTest, ConcurrentCallersGetTheirOwnSignatureOrBusy)
{
    program->Form().DebugCheckBox->setChecked(true);
    QApplication::processEvents();
    // Few enough that the verbose lines stay under the journal's 1000-line rule.
    constexpr int Callers = 4;
    constexpr int Requests = 4;
    struct Outcome {
        std::string data;
        Reply reply;
    };
    std::vector<std::vector<Outcome>> outcomes(Callers);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < Callers; ++caller) {
        threads.emplace_back([&, caller] {
            for (int i = 0; i < Requests; ++i) {
                const std::string data = Data(QStringLiteral("Документ %1-%2").arg(caller).arg(i));
                outcomes[caller].push_back({ data, Call("POST", SignTarget(data), data) });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const int busyLines = CountStartingWith(QStringLiteral("HTTPServerCommandGet() SERVICE BUSY"));

    int signedCount = 0;
    int busyCount = 0;
    for (const auto& callerOutcomes : outcomes) {
        for (const Outcome& outcome : callerOutcomes) {
            const Reply& reply = outcome.reply;
            if (reply.status == 204) {
                ++busyCount;
                EXPECT_EQ(reply.statusLine, "HTTP/1.1 204 BUSY");
                EXPECT_TRUE(reply.Has("Content-Length: 0"));
                EXPECT_TRUE(reply.body.empty());
                continue;
            }
            ++signedCount;
            ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
            EXPECT_TRUE(reply.Has("Content-Type: text/plain; charset=UTF-8"));
            EXPECT_TRUE(reply.Has("Content-Encoding: utf-8"));
            EXPECT_TRUE(reply.Has("Content-Length: " + std::to_string(reply.body.size())));
            // The signature is of this caller's own data.
            const Reply check = Call("POST", "/UnSignExternal?x&" + std::to_string(outcome.data.size()),
                outcome.data + reply.body);
            EXPECT_EQ(check.statusLine, "HTTP/1.1 200 OK") << Decoded(check.body);
        }
    }
    EXPECT_GT(signedCount, 0);
    EXPECT_EQ(signedCount + busyCount, Callers * Requests);
    EXPECT_FALSE(program->Endpoint().Busy());
    EXPECT_EQ(busyLines, busyCount);
}

// The intake's own journal lines, with the Verbose switch on.
TEST_F(EndpointTest, TheIntakeJournal)
{
    HttpServerOptions options;
    options.BodyTimeout = std::chrono::milliseconds(300);
    Restart(options);
    program->Form().DebugCheckBox->setChecked(true);
    QApplication::processEvents();
    Call("POST", "/SignExternal/?pw&4", "YWJj", { "Content-Type: text/plain; charset=windows-1251" });
    const QStringList request = JournalMessages();
    const QStringList expected = { "HTTPServerCommandGet() start", "ARequestInfo.Command=POST",
        "ARequestInfo.Document=/SignExternal/", "ARequestInfo.ContentLength=4",
        "ARequestInfo.ContentType=text/plain; charset=windows-1251", "ARequestInfo.CharSet=windows-1251" };
    const auto start = request.indexOf(expected.first());
    ASSERT_GE(start, 0);
    EXPECT_EQ(request.mid(start, expected.size()), expected);

    Call("POST", "/SignExternal?pw&1", std::string(50001, 'A'));
    Call("PUT", "/");
    {
        RawClient stalled(port);
        stalled.Send("POST /SignExternal?pw&4 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\nYWJj");
        stalled.ReadAll();
    }
    const QStringList journal = JournalMessages();
    for (const char* line : { "HTTPServerCommandGet() ARequestInfo.ContentLength=50001 - oversized data.",
             "HTTPServerCommandOther(): Command=PUT", "AResponseInfo.ResponseNo  =203",
             "AResponseInfo.ResponseText=ERROR" })
        EXPECT_TRUE(journal.contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(
        CountStartingWith(QStringLiteral("HTTPServerCommandError(): Message=З'єднання з 127.0.0.1:")), 1);
}

// A chunked body is read whole and handled as a body of the length it has.
TEST_F(EndpointTest, AChunkedBodyIsReadWhole)
{
    const QString text = QStringLiteral("Платіж 1000 грн на рахунок 123456789");
    const std::string data = Data(text);
    const std::string head
        = "POST " + SignTarget(data) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto [status, signature] = RawCall(head + Chunked(data, 7));
    ASSERT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(VerifiesWithOpenSsl(signature, text)) << "the whole text was signed";

    struct Case {
        const char* name;
        std::string body;
        std::string status;
        std::string content;
    };
    const Case cases[] = {
        // Processed: the library refuses a container of 50000 'A's.
        { "at the limit", std::string(50000, 'A'), "HTTP/1.1 203 ERROR", "" },
        { "over the limit", std::string(50001, 'A'), "HTTP/1.1 205 ERROR",
            "<HTML><BODY><B>205 ERROR</B></BODY></HTML>" },
        { "empty", "", "HTTP/1.1 200 OK", "<HTML><BODY><B>200 OK</B></BODY></HTML>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [caseStatus, content] = RawCall("POST /UnSignInternal?x&" + std::to_string(c.body.size())
            + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(c.body, 4096));
        EXPECT_EQ(caseStatus, c.status);
        if (!c.content.empty()) {
            EXPECT_EQ(content, c.content);
        }
    }
}

// A chunk announced larger than the room left is refused by its size line, at once; a body in any
// coding but plain chunks is refused, never signed.
TEST_F(EndpointTest, OversizedChunksAndOtherCodingsAreRefused)
{
    const std::string data = Data(QStringLiteral("Дані"));
    const std::string head = "POST " + SignTarget(data) + " HTTP/1.1\r\nHost: localhost\r\n";
    struct Oversized {
        const char* name;
        std::string chunks; // sent, and then nothing more
        std::string status;
    };
    const Oversized oversized[] = {
        { "one chunk over the limit", "c351\r\n" + data, "HTTP/1.1 205 ERROR" },
        { "a second chunk over the room left", "8000\r\n" + std::string(0x8000, 'A') + "\r\n8000\r\nAAAA",
            "HTTP/1.1 205 ERROR" },
        // No size at all: a broken body.
        { "a size past 64 bits", "10000000000000000\r\n", "HTTP/1.1 203 ERROR" },
    };
    for (const Oversized& c : oversized) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        const auto start = std::chrono::steady_clock::now();
        client.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + c.chunks);
        // The body would be waited for 20 s.
        ASSERT_TRUE(client.ReplyWithin(5000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        const std::string reply = client.Read(100);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status);
    }

    struct Coding {
        const char* name;
        std::string fields;
        std::string body;
        std::string value; // as the refusal names it; empty: signed
    };
    const Coding codings[] = {
        { "compressed, then chunked", "Transfer-Encoding: gzip, chunked\r\n", Chunked(data, 4),
            "gzip, chunked" },
        { "chunked twice", "Transfer-Encoding: chunked, chunked\r\n", Chunked(Chunked(data, 4), 8),
            "chunked, chunked" },
        { "compressed only", "Transfer-Encoding: gzip\r\n", data, "gzip" },
        { "an unknown coding", "Transfer-Encoding: x-custom\r\n", data, "x-custom" },
        { "two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Chunked(data, 4),
            "кілька заголовків" },
        { "chunked in capitals, with blanks", "Transfer-Encoding:  CHUNKED \r\n", Chunked(data, 4), "" },
    };
    for (const Coding& c : codings) {
        SCOPED_TRACE(c.name);
        const auto [status, content] = RawCall(head + c.fields + "\r\n" + c.body);
        if (c.value.empty()) {
            EXPECT_EQ(status, "HTTP/1.1 200 OK");
            continue;
        }
        EXPECT_EQ(status, "HTTP/1.1 203 ERROR");
        EXPECT_EQ(content,
            "Помилка: кодування тіла запиту (Transfer-Encoding: " + c.value
                + ") не підтримується, запит відхилено");
    }
    EXPECT_EQ(CountStartingWith(QStringLiteral("Обробка команди...")), 1)
        << "only the plain chunks were signed";
}

// Requests that two readers could take two ways are refused as bad requests, in the form of the
// endpoint's other refusals.
TEST_F(EndpointTest, AmbiguousRequestsAreRefused)
{
    const std::string data = Data(QStringLiteral("Дані"));
    const std::string target = SignTarget(data);
    const std::string body = "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    const std::string here = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string request;
        std::string refusal; // empty: served
    };
    const Case cases[] = {
        { "two Host fields",
            "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nHost: attacker.example\r\n" + body,
            "Помилка: запит має більше одного заголовка Host, його відхилено" },
        { "two Origin fields",
            "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\nOrigin: https://a.example\r\n"
                + body,
            "Помилка: запит має більше одного заголовка Origin, його відхилено" },
        { "a target naming another host",
            "POST http://attacker.example" + target + " HTTP/1.1\r\nHost: localhost\r\n" + body,
            "Помилка: адреса в рядку запиту називає інший комп'ютер (attacker.example), запит відхилено" },
        { "a target and a Host that differ",
            "POST http://localhost" + target + " HTTP/1.1\r\nHost: " + here + "\r\n" + body,
            "Помилка: адреса в рядку запиту називає інший комп'ютер (localhost), запит відхилено" },
        { "a method in lower case", "post " + target + " HTTP/1.1\r\nHost: localhost\r\n" + body,
            "Помилка: метод запиту post не написано великими літерами, запит відхилено" },
        { "a method in lower case that is no command", "put / HTTP/1.1\r\nHost: localhost\r\n\r\n",
            "Помилка: метод запиту put не написано великими літерами, запит відхилено" },
        { "a target naming this host",
            "POST http://" + here + target + " HTTP/1.1\r\nHost: " + here + "\r\n" + body, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, content] = RawCall(c.request);
        if (c.refusal.empty()) {
            EXPECT_EQ(status, "HTTP/1.1 200 OK");
        } else {
            EXPECT_EQ(status, "HTTP/1.1 203 ERROR");
            EXPECT_EQ(content, c.refusal);
        }
    }
    EXPECT_EQ(CountStartingWith(QStringLiteral("Обробка команди...")), 1) << "only the last one was signed";
}

// Another program holds the port: the endpoint says so once and listens as soon as it is free.
TEST_F(EndpointTest, ListensAgainOnceThePortIsFree)
{
    const std::uint16_t taken = FreeLoopbackPort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(taken);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    HttpEndpoint& endpoint = program->Endpoint();
    endpoint.SetRetryInterval(std::chrono::milliseconds(20));
    EXPECT_FALSE(endpoint.Start(taken));
    EXPECT_TRUE(endpoint.Retrying());
    QTest::qWait(200); // several tries
    const QString failure = QStringLiteral("HTTP-сервер не може слухати порт ") + QString::number(taken);
    EXPECT_TRUE(Form().CurrentMessageLabel->text().startsWith(failure))
        << Form().CurrentMessageLabel->text().toStdString();
    EXPECT_EQ(Form().MessageColor(), QColor(255, 0, 0));
    EXPECT_EQ(CountStartingWith(failure), 1);
    EXPECT_EQ(CountStartingWith(QStringLiteral("HTTPServerListenException(): Message=")), 1);

    ::close(holder);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !endpoint.Retrying(); }, 5000));
    EXPECT_EQ(endpoint.Port(), taken);
    const QString listening = QStringLiteral("HTTP-сервер слухає порт ") + QString::number(taken) + ".";
    EXPECT_EQ(CountStartingWith(listening), 1);
    EXPECT_EQ(Form().CurrentMessageLabel->text(), listening);
    EXPECT_EQ(CallEndpoint(taken, "GET", "/").statusLine, "HTTP/1.1 200 OK");
}

// Guessing the key's password: after three wrong ones in a row each wrong answer waits twice as
// long as the last, up to the longest delay, while the password that opened the key goes on at once;
// the journal sums the wrong ones and the refusals up in a line that no trim wipes unseen.
TEST_F(EndpointTest, GuessingPasswordsIsSlowedAndSummedUp)
{
    PasswordGuard::Timing timing;
    timing.FirstDelay = std::chrono::milliseconds(10);
    timing.MaxDelay = std::chrono::milliseconds(80);
    timing.SummaryPeriod = std::chrono::milliseconds(300);
    PasswordGuard& guard = program->Endpoint().Guard();
    guard.SetTiming(timing);
    const std::string data = Data(QStringLiteral("Дані"));
    ASSERT_EQ(Call("POST", SignTarget(data), data).status, 200) << "the owner's password opens the key";
    const auto wrongCall = [&](int Number) {
        return Call(
            "POST", "/SignExternal?wrong" + std::to_string(Number) + "&" + std::to_string(data.size()), data);
    };
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> took;
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        const Reply reply = wrongCall(i);
        took.push_back(Clock::now() - start);
        ASSERT_EQ(Decoded(reply.body), "Помилка: не вдалося зчитати ключ");
    }
    // The fourth waits the first delay, the fifth twice as long, and so on up to the longest.
    for (int i = 3; i < 30; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(took[static_cast<std::size_t>(i)],
            std::min(timing.MaxDelay, timing.FirstDelay * (1 << std::min(i - 3, 20))));
    }

    // A long hold now: the owner's password is answered while it lasts, and while other guesses
    // wait for their turn.
    timing.FirstDelay = timing.MaxDelay = std::chrono::milliseconds(20000);
    guard.SetTiming(timing);
    std::vector<std::unique_ptr<RawClient>> guessing;
    std::vector<std::future<std::string>> held;
    const auto guess = [&](int Number) {
        guessing.push_back(std::make_unique<RawClient>(port));
        guessing.back()->Send("POST /SignExternal?wrong" + std::to_string(Number) + "&"
            + std::to_string(data.size()) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
            + std::to_string(data.size()) + "\r\n\r\n" + data);
        held.push_back(
            std::async(std::launch::async, [client = guessing.back().get()] { return client->ReadAll(); }));
    };
    guess(30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.Held() == 1; }, 5000));
    guess(31);
    guess(32);
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.Waiting() == 2; }, 5000));
    const auto start = Clock::now();
    const Reply right = Call("POST", SignTarget(data), data);
    EXPECT_EQ(right.statusLine, "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "far from the hold of 20 s";
    for (auto& answer : held)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still held";

    // With the longest wait now shorter than the turn is away, another guess is refused at once.
    timing.MaxDelay = std::chrono::milliseconds(1000);
    guard.SetTiming(timing);
    const Reply refused = wrongCall(33);
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 203 ERROR");
    EXPECT_EQ(QString::fromStdString(Decoded(refused.body)), HttpEndpoint::TurnRefusedText());

    // A stop ends the holds and the waits at once, without an answer.
    program->Endpoint().Stop();
    for (auto& answer : held) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get(), "");
    }

    // The summary line, and after the journal empties itself for its size limit, again.
    const QString summary = QStringLiteral("31 неправильний пароль від локального HTTP-сервера з ");
    const QString refusals = QStringLiteral(", ще 1 запит відхилено, поки тривав підбір пароля");
    const auto summaries = [&] {
        const QStringList messages = JournalMessages();
        return std::count_if(messages.begin(), messages.end(), [&](const QString& Message) {
            return Message.startsWith(summary) && Message.endsWith(refusals);
        });
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return summaries() == 1; }, 5000))
        << JournalMessages().join('\n').toStdString();
    for (int i = 0; i < 1100; ++i)
        program->Log().WriteJournal(QStringLiteral("Рядок %1").arg(i));
    EXPECT_EQ(summaries(), 1) << "written again after the trim";
}

// The owner signs every 200 ms with the right password for 4 s while others guess. Every owner
// request is signed, none is answered busy, none waits for a guesser; the guessers' wrong answers
// past the first three are still held back, and no guesser waits past the longest delay.
class OwnerAmongGuessers : public EndpointTest {
public:
    using Clock = std::chrono::steady_clock;

    // Patient guessers wait for every answer; the others hang up after 0.2 s and try again.
    void Run(int Guessers, bool Patient)
    {
        using std::chrono::milliseconds;
        // Delays far longer than a signature takes even on a loaded machine under sanitizers, so
        // that an owner held behind a guesser cannot pass for a slow one.
        timing.FirstDelay = milliseconds(10000);
        timing.MaxDelay = milliseconds(12000);
        program->Endpoint().Guard().SetTiming(timing);
        const std::string data = Data(QStringLiteral("Платіж 1000 грн"));
        ASSERT_EQ(Call("POST", SignTarget(data), data).status, 200) << "the owner's password opens the key";
        const std::string wrong = "POST /SignExternal?wrong&" + std::to_string(data.size())
            + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n"
            + data;

        std::atomic<bool> done = false;
        std::vector<std::thread> guessers;
        for (int g = 0; g < Guessers; ++g) {
            guessers.emplace_back([&] {
                for (int i = 0; i < 20000 && !done; ++i) {
                    RawClient client(port);
                    const auto start = Clock::now();
                    client.Send(wrong);
                    const auto patience
                        = Patient ? timing.MaxDelay + std::chrono::seconds(5) : milliseconds(200);
                    if (!client.ReplyWithin(static_cast<int>(patience.count())))
                        continue; // hangs up
                    const std::string reply = client.ReadAll();
                    std::lock_guard lock(seenMutex);
                    seen.emplace_back(reply, Clock::now() - start);
                }
            });
        }
        const auto first = Clock::now() + milliseconds(300);
        for (int i = 0; i < 20; ++i) {
            const auto turn = first + i * milliseconds(200);
            std::this_thread::sleep_until(turn);
            const auto sent = Clock::now();
            owner.push_back(Call("POST", SignTarget(data), data));
            const auto answered = Clock::now();
            afterTurn.push_back(std::chrono::duration_cast<milliseconds>(answered - turn).count());
            roundTrip.push_back(answered - sent);
        }
        done = true;
        for (auto& thread : guessers)
            thread.join();
    }

    void CheckOwner()
    {
        for (const Reply& reply : owner) {
            EXPECT_NE(reply.status, 204) << "the owner was answered busy";
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << Decoded(reply.body);
        }
        // Held behind a guesser, the owner would wait a whole delay (10 s) at least. The margin is
        // for a loaded machine running sanitizers.
        for (const auto took : roundTrip)
            EXPECT_LT(took, timing.FirstDelay * 3 / 4);
        std::vector<long> sorted = afterTurn;
        std::sort(sorted.begin(), sorted.end());
        RecordProperty("owner_median_ms", static_cast<int>(sorted[sorted.size() / 2]));
        RecordProperty("owner_slowest_ms", static_cast<int>(sorted.back()));
        std::printf("owner answered after its turn: median %ld ms, slowest %ld ms, of %zu\n",
            sorted[sorted.size() / 2], sorted.back(), sorted.size());
    }

    // The guessers' answers: how many were wrong, how many of those came sooner than the first
    // delay, and how many were refusals of a turn.
    struct Counts {
        int wrong = 0;
        int fastWrong = 0;
        int refused = 0;
    };
    Counts CheckGuessers()
    {
        const std::string wrongText
            = base64::Encode(QStringLiteral("Помилка: не вдалося зчитати ключ")).toStdString();
        const std::string refusedText = base64::Encode(HttpEndpoint::TurnRefusedText()).toStdString();
        Counts counts;
        for (const auto& [reply, waited] : seen) {
            // However long it waited for its turn, a guesser has its answer within the longest delay.
            EXPECT_LT(waited, timing.MaxDelay + std::chrono::seconds(3));
            if (reply.find(wrongText) != std::string::npos) {
                ++counts.wrong;
                if (waited < timing.FirstDelay)
                    ++counts.fastWrong;
            } else if (reply.find(refusedText) != std::string::npos) {
                ++counts.refused;
            } else {
                // Busy only while the owner's signature is being made.
                EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 204 BUSY");
            }
        }
        // Only the first three wrong passwords of the row are answered at once.
        EXPECT_LE(counts.fastWrong, timing.FreeFailures);
        std::printf("guessers' answers: %d wrong (%d sooner than the first delay), %d refused, of %zu\n",
            counts.wrong, counts.fastWrong, counts.refused, seen.size());
        return counts;
    }

    PasswordGuard::Timing timing;
    std::vector<Reply> owner;
    std::vector<long> afterTurn; // ms from the owner's turn to its answer
    std::vector<Clock::duration> roundTrip;
    std::mutex seenMutex;
    std::vector<std::pair<std::string, Clock::duration>> seen; // guessers' replies and waits
};

TEST_F(OwnerAmongGuessers, OneGuesserInALoopThatHangsUp)
{
    Run(1, false);
    CheckOwner();
    CheckGuessers();
}

TEST_F(OwnerAmongGuessers, TwentyPatientGuessers)
{
    Run(20, true);
    CheckOwner();
    const Counts counts = CheckGuessers();
    EXPECT_GT(counts.wrong, timing.FreeFailures) << "wrong answers past the free ones came, late";
    EXPECT_GT(counts.refused, 0) << "20 guessers cannot all have their turn within the longest delay";
}

} // namespace
