// The endpoint called by a web page in Debian's Chromium (headless), as web developers use it. The
// test serves the pages itself on loopback; the same page server is one origin under 127.0.0.1,
// which the settings list, and another under localhost, which they do not. Each page signs a text
// with a simple POST and with a POST that needs a preflight, and posts what it got back to the
// page server.
#include "platform/codepage/Cp1251.h"
#include "platform/http_server/HttpServer.h"
#include "support/RawClient.h"
#include "support/RealKeyFixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <map>
#include <mutex>

namespace {

const QString Text = QStringLiteral("Платіжне доручення № 7 від 15.12.2026");

// The page: both requests, then what came of them to /result.
std::string Page(
    std::uint16_t Endpoint, const std::string& Password, const std::string& Name, const std::string& Next)
{
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const endpoint = "http://127.0.0.1:)"
        + std::to_string(Endpoint) + R"(";
const text = ")"
        + Text.toStdString() + R"(";
const data = btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const target = endpoint + "/SignExternal?" + encodeURIComponent(")"
        + Password + R"(") + "&" + data.length;
async function attempt(options) {
  try {
    const reply = await fetch(target, Object.assign({ method: "POST", body: data }, options));
    return { status: reply.status, body: await reply.text() };
  } catch (e) {
    return { error: String(e) };
  }
}
(async () => {
  const simple = await attempt({});
  const preflighted = await attempt({ headers: { "Content-Type": "application/json", "X-Request-Id": "42" } });
  await fetch("/result?)"
        + Name + R"(", { method: "POST", body: JSON.stringify({ simple, preflighted }) });
  )" + (Next.empty() ? std::string() : "location.href = \"" + Next + "\";")
        + R"(
})();
</script></body></html>)";
}

// Serves the pages and keeps the results they post.
class PageServer : public HttpServerEvents {
public:
    std::uint16_t endpointPort = 0;
    std::string password;
    std::uint16_t port = 0;

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override
    {
        if (Request.Method == "POST" && Request.Path == "/result") {
            Request.ReadBody();
            std::lock_guard lock(mutex);
            results[Request.Query] = std::string(Request.Body());
            Response.ContentLength = 0;
            return;
        }
        const std::string unlisted = "http://localhost:" + std::to_string(port) + "/unlisted";
        Response.ContentType = "text/html; charset=utf-8";
        Response.Content = Request.Path == "/listed" ? Page(endpointPort, password, "listed", unlisted)
                                                     : Page(endpointPort, password, "unlisted", "");
    }

    std::map<std::string, std::string> Results()
    {
        std::lock_guard lock(mutex);
        return results;
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> results;
};

class BrowserTest : public RealKeyFixture {
public:
    BrowserTest()
        : RealKeyFixture(QStringLiteral("Ключ-Сторінки 7"))
    {
    }
};

// The signature a page got, checked by openssl against the signed text in the program's code page.
bool VerifiesWithOpenssl(const QString& Base64, const QString& Folder, const QString& CaFile)
{
    QFile signature(Folder + QStringLiteral("/signature.der"));
    QFile content(Folder + QStringLiteral("/content.bin"));
    if (!signature.open(QIODevice::WriteOnly) || !content.open(QIODevice::WriteOnly))
        return false;
    signature.write(QByteArray::fromBase64(Base64.toLatin1()));
    content.write(QByteArray::fromStdString(cp1251::FromUtf8(Text.toStdString())));
    signature.close();
    content.close();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { "cms", "-verify", "-binary", "-inform", "DER", "-in", signature.fileName(), "-content",
            content.fileName(), "-CAfile", CaFile, "-out", "/dev/null" });
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
        && openssl.exitCode() == 0;
}

TEST_F(BrowserTest, APageOfAListedOriginGetsItsSignatures)
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-packages.sh installs it)";

    PageServer pages;
    HttpServerOptions options;
    options.BindAddresses = { "127.0.0.1" };
    options.Port = 0;
    HttpServer pageServer(pages, options);
    ASSERT_TRUE(pageServer.Start());
    pages.port = pageServer.Port();

    const std::uint16_t endpointPort = FreeLoopbackPort();
    StartProgram({ QStringLiteral("HTTPSERVER"), QString::number(endpointPort) });
    Form().show();
    QApplication::processEvents();
    // Set after the settings were loaded at show, as a user puts it into the settings file.
    State().HttpServerAllowedOrigins = { QStringLiteral("http://127.0.0.1:%1").arg(pages.port) };
    ASSERT_TRUE(program->Endpoint().Start(endpointPort));
    pages.endpointPort = endpointPort;
    pages.password = Password.toStdString();

    QTemporaryDir profile;
    QProcess browser;
    browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.start(chromium,
        { "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile.path(),
            QStringLiteral("http://127.0.0.1:%1/listed").arg(pages.port) });
    ASSERT_TRUE(browser.waitForStarted(30000));
    QElapsedTimer waited;
    waited.start();
    while (pages.Results().size() < 2 && waited.elapsed() < 90000 && browser.state() == QProcess::Running)
        QTest::qWait(100);
    browser.kill();
    browser.waitForFinished(10000);
    const auto results = pages.Results();
    ASSERT_EQ(results.size(), 2u) << "the pages did not report back";

    // From the listed origin both requests were answered, and the signatures verify.
    const QJsonObject listed
        = QJsonDocument::fromJson(QByteArray::fromStdString(results.at("listed"))).object();
    for (const char* request : { "simple", "preflighted" }) {
        SCOPED_TRACE(request);
        const QJsonObject outcome = listed.value(QLatin1String(request)).toObject();
        EXPECT_EQ(outcome.value(QLatin1String("status")).toInt(), 200) << results.at("listed");
        EXPECT_TRUE(
            VerifiesWithOpenssl(outcome.value(QLatin1String("body")).toString(), folder.path(), CaFile));
    }

    // From the other origin the page got nothing, and the journal says why.
    const QJsonObject unlisted
        = QJsonDocument::fromJson(QByteArray::fromStdString(results.at("unlisted"))).object();
    for (const char* request : { "simple", "preflighted" }) {
        SCOPED_TRACE(request);
        const QJsonObject outcome = unlisted.value(QLatin1String(request)).toObject();
        EXPECT_TRUE(outcome.contains(QLatin1String("error"))) << results.at("unlisted");
        EXPECT_FALSE(outcome.contains(QLatin1String("body")));
    }
    QTest::qWait(static_cast<int>(Journal::DrainDelay.count()) * 4);
    const QString journal = Form().JournalMemo->toPlainText();
    EXPECT_TRUE(journal.contains(QStringLiteral(
        "Помилка: запити з веб-сторінки http://localhost:%1 не дозволено (заголовок Origin), запит відхилено")
                                     .arg(pages.port)))
        << journal.toStdString();
    EXPECT_EQ(journal.count(QStringLiteral("Команда SignExternal оброблена.")), 2)
        << "only the listed page's requests were signed";
}

} // namespace
