// The endpoint called by web pages in real browsers (headless), as web developers use it: Debian's
// Chromium and Firefox ESR. The test serves the pages itself. Each page signs a text with a simple
// POST and with a POST that needs a preflight, and posts what it got back to its own page server.
// A company portal's pages are public: Chromium is told that the page servers on 127.0.0.2 and
// 127.0.0.3 are public addresses, and it lets their pages reach this computer only when the
// administrators' policy that quillmark-browser-policy writes allows them.
#include "platform/codepage/Cp1251.h"
#include "platform/http_server/HttpServer.h"
#include "server_exchange/Deployment.h"
#include "support/HeadlessBrowsers.h"
#include "support/RawClient.h"
#include "support/RealKeyFixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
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
    const reply = await fetch(target,
      Object.assign({ method: "POST", body: data, signal: AbortSignal.timeout(20000) }, options));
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

// Serves the pages and keeps the results they post. Each path is a page: the name it reports
// under, and the address the browser goes to next.
class PageServer : public HttpServerEvents {
public:
    struct Route {
        std::string name;
        std::string next;
    };
    std::uint16_t endpointPort = 0;
    std::string password;
    std::map<std::string, Route> routes;

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override
    {
        if (Request.Method == "POST" && Request.Path == "/result") {
            Request.ReadBody();
            std::lock_guard lock(mutex);
            results[Request.Query] = std::string(Request.Body());
            Response.ContentLength = 0;
            return;
        }
        const auto route = routes.find(Request.Path);
        if (route == routes.end()) {
            Response.StatusCode = 404;
            Response.ReasonPhrase = "Not Found";
            Response.ContentLength = 0;
            return;
        }
        Response.ContentType = "text/html; charset=utf-8";
        Response.Content = Page(endpointPort, password, route->second.name, route->second.next);
    }

    std::map<std::string, std::string> Results()
    {
        std::lock_guard lock(mutex);
        return results;
    }
    void Clear()
    {
        std::lock_guard lock(mutex);
        results.clear();
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> results;
};

// Runs a browser until the pages have posted Expected results, it ends, or 90 s have passed, and
// ends it then.
std::map<std::string, std::string> Browse(
    PageServer& Pages, const QString& Program, const QStringList& Arguments, std::size_t Expected)
{
    Pages.Clear();
    QProcess browser;
    browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.start(Program, Arguments);
    EXPECT_TRUE(browser.waitForStarted(30000)) << Program.toStdString();
    QElapsedTimer waited;
    waited.start();
    while (
        Pages.Results().size() < Expected && waited.elapsed() < 90000 && browser.state() == QProcess::Running)
        QTest::qWait(100);
    browser.kill();
    browser.waitForFinished(10000);
    return Pages.Results();
}

// What one request of a page ("simple" or "preflighted") came to.
QJsonObject Outcome(
    const std::map<std::string, std::string>& Results, const std::string& Page, const char* Request)
{
    const auto found = Results.find(Page);
    if (found == Results.end())
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(found->second))
        .object()
        .value(QLatin1String(Request))
        .toObject();
}

// Runs a command to its end (at most 30 s); its exit code, -1 when it did not end normally.
int RunCommand(const QString& Program, const QStringList& Arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(Program, Arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitCode();
}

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

class BrowserTest : public RealKeyFixture {
public:
    BrowserTest()
        : RealKeyFixture(QStringLiteral("Ключ-Сторінки 7"))
    {
    }

    // A page server on one loopback address.
    std::unique_ptr<HttpServer> ServePages(const std::string& Address)
    {
        HttpServerOptions options;
        options.BindAddresses = { Address };
        options.Port = 0;
        auto server = std::make_unique<HttpServer>(pages, options);
        EXPECT_TRUE(server->Start()) << Address;
        return server;
    }

    // The program in endpoint mode with its settings loaded at show; Configure then sets what a
    // user or an administrator would, and the endpoint starts anew with that.
    void StartEndpoint(const std::function<void()>& Configure)
    {
        const std::uint16_t endpointPort = FreeLoopbackPort();
        StartProgram({ QStringLiteral("HTTPSERVER"), QString::number(endpointPort) });
        Form().show();
        QApplication::processEvents();
        Configure();
        ASSERT_TRUE(program->Endpoint().Start(endpointPort));
        pages.endpointPort = endpointPort;
        pages.password = Password.toStdString();
    }

    // The journal, once the lines that connection threads queued have been appended.
    QString JournalText()
    {
        QTest::qWait(static_cast<int>(Journal::DrainDelay.count()) * 4);
        return Form().JournalMemo->toPlainText();
    }

    // Both requests of the page got a signature of the text that openssl verifies.
    void ExpectSigned(const std::map<std::string, std::string>& Results, const std::string& Page)
    {
        ASSERT_TRUE(Results.count(Page)) << "the page " << Page << " did not report back";
        for (const char* request : { "simple", "preflighted" }) {
            SCOPED_TRACE(Page + " " + request);
            const QJsonObject outcome = Outcome(Results, Page, request);
            EXPECT_EQ(outcome.value(QLatin1String("status")).toInt(), 200) << Results.at(Page);
            EXPECT_TRUE(
                VerifiesWithOpenssl(outcome.value(QLatin1String("body")).toString(), folder.path(), CaFile));
        }
    }
    // Both requests of the page failed in the browser: the page got no reply to read.
    static void ExpectFailed(const std::map<std::string, std::string>& Results, const std::string& Page)
    {
        ASSERT_TRUE(Results.count(Page)) << "the page " << Page << " did not report back";
        for (const char* request : { "simple", "preflighted" }) {
            SCOPED_TRACE(Page + " " + request);
            const QJsonObject outcome = Outcome(Results, Page, request);
            EXPECT_TRUE(outcome.contains(QLatin1String("error"))) << Results.at(Page);
            EXPECT_FALSE(outcome.contains(QLatin1String("body")));
        }
    }

    PageServer pages;
};

// A page of an origin the user's settings list gets its signatures in each browser; a page of
// another origin on this computer is refused by the endpoint, and the journal says why.
TEST_F(BrowserTest, APageOfAListedOriginGetsItsSignatures)
{
    struct Browser {
        const char* name;
        QStringList (*flags)(const QString& Profile);
    };
    const Browser browsers[] = { { "chromium", ChromiumFlags }, { "firefox-esr", FirefoxFlags } };
    const auto server = ServePages("127.0.0.1");
    const std::uint16_t port = server->Port();
    pages.routes = { { "/listed", { "listed", "http://localhost:" + std::to_string(port) + "/unlisted" } },
        { "/unlisted", { "unlisted", "" } } };
    int ran = 0;
    for (const Browser& browser : browsers) {
        const QString executable = QStandardPaths::findExecutable(QLatin1String(browser.name));
        if (executable.isEmpty())
            continue;
        SCOPED_TRACE(browser.name);
        ++ran;
        // A program of its own for each browser, so that each journal holds its own lines.
        StartEndpoint(
            [&] { State().HttpServerAllowedOrigins = { QStringLiteral("http://127.0.0.1:%1").arg(port) }; });
        QTemporaryDir profile;
        const auto results = Browse(pages, executable,
            browser.flags(profile.path()) << QStringLiteral("http://127.0.0.1:%1/listed").arg(port), 2);
        ExpectSigned(results, "listed");
        ExpectFailed(results, "unlisted");
        const QString journal = JournalText();
        EXPECT_TRUE(journal.contains(QStringLiteral("Помилка: запити з веб-сторінки http://localhost:%1 не "
                                                    "дозволено (заголовок Origin), запит відхилено")
                                         .arg(port)))
            << journal.toStdString();
        EXPECT_EQ(journal.count(QStringLiteral("Команда SignExternal оброблена.")), 2)
            << "only the listed page's requests were signed";
    }
    if (ran == 0)
        GTEST_SKIP() << "neither chromium nor firefox-esr is installed (scripts/install-packages.sh "
                        "installs them)";
}

// A public portal's page reaches the endpoint in Chromium only through the administrators' policy:
// without it the browser stops the request before it leaves; with the policy that
// quillmark-browser-policy writes from the deployment file, the portal gets its signatures. A
// public page the deployment file does not list is stopped either way.
TEST_F(BrowserTest, APublicPortalReachesTheEndpointThroughTheAdministratorsPolicy)
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-packages.sh installs it)";
    // Chromium reads managed policies only from /etc/chromium/policies/managed: the test's policy
    // is put there in a mount namespace of the browser's own, which nothing else on the machine sees.
    if (!QFileInfo(QStringLiteral("/etc/chromium")).isDir()
        || RunCommand(QStringLiteral("unshare"), { "--mount", "--map-root-user", "true" }) != 0)
        GTEST_SKIP()
            << "no mount namespace for the browser's policy folder (unshare --mount --map-root-user)";

    const auto portalServer = ServePages("127.0.0.2");
    const auto strangerServer = ServePages("127.0.0.3");
    const QString portal = QStringLiteral("http://127.0.0.2:%1").arg(portalServer->Port());
    const QString stranger = QStringLiteral("http://127.0.0.3:%1").arg(strangerServer->Port());
    pages.routes = { { "/portal", { "portal", stranger.toStdString() + "/stranger" } },
        { "/stranger", { "stranger", "" } } };

    // The organisation lists its portal in the deployment file; the user's own list is empty.
    const QString deploymentFile = Path("deployment.ini");
    QFile ini(deploymentFile);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(("[endpoint]\nallowed_origins=" + portal + "\n").toUtf8());
    ini.close();
    StartEndpoint([&] {
        deployment::CompanyServers servers;
        ASSERT_TRUE(deployment::LoadDeployment(deploymentFile, State(), servers));
        Form().DebugCheckBox->setChecked(true); // every request that arrives leaves a journal line
    });

    QStringList flags
        = { QStringLiteral("--ip-address-space-overrides=127.0.0.2:%1=public,127.0.0.3:%2=public")
                  .arg(portalServer->Port())
                  .arg(strangerServer->Port()),
              portal + "/portal" };
    {
        SCOPED_TRACE("without the policy");
        QTemporaryDir profile;
        const auto results = Browse(pages, chromium, ChromiumFlags(profile.path()) + flags, 2);
        ExpectFailed(results, "portal");
        ExpectFailed(results, "stranger");
        const QString journal = JournalText();
        for (const char* line : { "HTTPServerCommandGet() start", "HTTPServerCommandOther", "заголовок" })
            EXPECT_FALSE(journal.contains(QLatin1String(line))) << "the endpoint saw a request: " << line;
    }

    const QString policyRoot = Path("root");
    QDir().mkpath(policyRoot);
    const QString command = qEnvironmentVariable("QUILLMARK_SOURCE_DIR") + "/data/quillmark-browser-policy";
    ASSERT_EQ(RunCommand(QStringLiteral("sh"),
                  { command, "write", "--deployment", deploymentFile, "--root", policyRoot }),
        0);
    QFile policy(policyRoot + "/etc/chromium/policies/managed/quillmark.json");
    ASSERT_TRUE(policy.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(policy.readAll())
                  .object()
                  .value("LocalNetworkAccessAllowedForUrls")
                  .toArray(),
        QJsonArray { portal });
    policy.close();

    {
        SCOPED_TRACE("with the policy");
        QTemporaryDir profile;
        const auto results = Browse(pages, QStringLiteral("unshare"),
            QStringList { "--mount", "--map-root-user", "sh", "-c",
                "mount --bind \"$0\" /etc/chromium && exec \"$@\"", policyRoot + "/etc/chromium", chromium }
                + ChromiumFlags(profile.path()) + flags,
            2);
        ExpectSigned(results, "portal");
        ExpectFailed(results, "stranger");
        const QString journal = JournalText();
        EXPECT_EQ(journal.count(QStringLiteral("Команда SignExternal оброблена.")), 2);
        EXPECT_FALSE(journal.contains(stranger)) << "the browser stopped the stranger's requests itself";
    }
}

} // namespace
