// quillmark.js in real browsers (headless Chromium and Firefox ESR): a page of a listed origin
// imports the library from its own server, signs a 5 MB file by its digest and a Ukrainian text,
// checks both signatures back through the endpoint, and meets a wrong password, a body over the
// endpoint's limit and an endpoint that does not listen. The test checks both signatures with
// openssl: the file's against the file, the text's against the text in Windows-1251.
#include "platform/codepage/Cp1251.h"
#include "platform/http_server/HttpServer.h"
#include "support/HeadlessBrowsers.h"
#include "support/RawClient.h"
#include "support/RealKeyFixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>
#include <optional>

namespace {

const QString Text
    = QStringLiteral("Заява про повернення коштів № 12: «Прошу повернути 1500 грн.» — Ґонта Є. І.");

// The page: each call of the library, and what came of it, posted to /result as JSON. A call
// that failed gives the error's name, status, reason and message.
std::string Page(std::uint16_t Endpoint, std::uint16_t Stopped, const QString& Password)
{
    const auto json = [](const QString& Value) {
        return QString::fromUtf8(QJsonDocument(QJsonObject { { "v", Value } }).toJson(QJsonDocument::Compact))
            .mid(5)
            .chopped(1)
            .toStdString();
    };
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script type="module">
import * as quillmark from "/quillmark.js";
const options = { port: )"
        + std::to_string(Endpoint) + R"(, busyDelay: 50 };
const password = )"
        + json(Password) + R"(;
const text = )"
        + json(Text) + R"(;
const results = {};
async function attempt(name, call) {
  try {
    results[name] = { value: await call() };
  } catch (e) {
    results[name] = { error: e.name, status: e.status ?? null, reason: e.reason ?? null,
      wrongPassword: e.wrongPassword ?? null, message: String(e.message), cause: String(e.cause ?? ""),
      typed: e instanceof quillmark.QuillmarkError };
  }
}
try {
  const file = new File([await (await fetch("/document.bin")).arrayBuffer()], "scan.pdf");
  await attempt("file", () => quillmark.signFile(file, password, { ...options, algorithm: "SHA-384" }));
  await attempt("fileCheck", () => quillmark.verifyFile(file, results.file.value.signature, options));
  await attempt("text", () => quillmark.signText(text, password, options));
  await attempt("textCheck", () => quillmark.verifyText(text, results.text.value.signature, options));
  await attempt("otherText", () => quillmark.verifyText(text + ".", results.text.value.signature, options));
  await attempt("wrongPassword", () => quillmark.signText(text, password + "x", options));
  await attempt("tooLarge", () => quillmark.signText("ї".repeat(30000), password, options));
  await attempt("stopped", () => quillmark.signText(text, password, { port: )"
        + std::to_string(Stopped) + R"( }));
} catch (e) {
  results.page = String(e);
}
await fetch("/result", { method: "POST", body: JSON.stringify(results) });
</script></body></html>)";
}

// Serves the page, the library from the source tree and the document, and keeps what the page
// posts back.
class PageServer : public HttpServerEvents {
public:
    std::string page;
    QByteArray library;
    QByteArray document;

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override
    {
        if (Request.Method == "POST" && Request.Path == "/result") {
            Request.ReadBody();
            std::lock_guard lock(mutex);
            result = std::string(Request.Body());
            Response.ContentLength = 0;
            return;
        }
        if (Request.Path == "/page") {
            Response.ContentType = "text/html; charset=utf-8";
            Response.Content = page;
        } else if (Request.Path == "/quillmark.js") {
            Response.ContentType = "text/javascript; charset=utf-8";
            Response.Content = library.toStdString();
        } else if (Request.Path == "/document.bin") {
            Response.ContentType = "application/octet-stream";
            Response.Content = document.toStdString();
        } else {
            Response.StatusCode = 404;
            Response.ReasonPhrase = "Not Found";
            Response.ContentLength = 0;
        }
    }
    std::optional<std::string> Result()
    {
        std::lock_guard lock(mutex);
        return result;
    }
    void Clear()
    {
        std::lock_guard lock(mutex);
        result.reset();
    }

private:
    std::mutex mutex;
    std::optional<std::string> result;
};

class WebLibraryTest : public RealKeyFixture {
public:
    WebLibraryTest()
        : RealKeyFixture(QStringLiteral("Бібліотека-Сторінки 3"))
    {
        QFile module(qEnvironmentVariable("QUILLMARK_SOURCE_DIR") + QStringLiteral("/web/quillmark.js"));
        EXPECT_TRUE(module.open(QIODevice::ReadOnly)) << module.fileName().toStdString();
        pages.library = module.readAll();
        pages.document.resize(5 * 1024 * 1024);
        for (qsizetype i = 0; i < pages.document.size(); ++i)
            pages.document[i] = static_cast<char>((i * 131 + i / 1000) & 0xFF);
        QFile document(Path("document.bin"));
        EXPECT_TRUE(
            document.open(QIODevice::WriteOnly) && document.write(pages.document) == pages.document.size());
        QFile text(Path("text-1251.txt"));
        EXPECT_TRUE(text.open(QIODevice::WriteOnly));
        text.write(QByteArray::fromStdString(cp1251::FromUtf8(Text.toStdString())));
    }

    // `openssl cms -verify` of a detached signature (Base64) against the file at Content.
    bool OpensslVerifies(const QString& Signature, const QString& Content)
    {
        QFile der(Path("signature.der"));
        if (!der.open(QIODevice::WriteOnly))
            return false;
        der.write(QByteArray::fromBase64(Signature.toLatin1()));
        der.close();
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        openssl.start(QStringLiteral("openssl"),
            { "cms", "-verify", "-binary", "-inform", "DER", "-in", der.fileName(), "-content", Content,
                "-CAfile", CaFile, "-out", "/dev/null" });
        return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
    }

    // Runs the browser on the page until it posts its results (at most 120 s).
    QJsonObject Browse(const QString& Program, const QStringList& Arguments)
    {
        pages.Clear();
        QProcess browser;
        browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.start(Program, Arguments);
        EXPECT_TRUE(browser.waitForStarted(30000)) << Program.toStdString();
        QElapsedTimer waited;
        waited.start();
        while (!pages.Result() && waited.elapsed() < 120000 && browser.state() == QProcess::Running)
            QTest::qWait(100);
        browser.kill();
        browser.waitForFinished(10000);
        return QJsonDocument::fromJson(QByteArray::fromStdString(pages.Result().value_or("{}"))).object();
    }

    PageServer pages;
};

TEST_F(WebLibraryTest, APageSignsAFileAndATextAndMeetsTypedErrors)
{
    HttpServerOptions options;
    options.BindAddresses = { "127.0.0.1" };
    options.Port = 0;
    HttpServer server(pages, options);
    ASSERT_TRUE(server.Start());
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.Port());
    int ran = 0;
    for (const HeadlessBrowser& browser : HeadlessBrowsers) {
        const QString executable = QStandardPaths::findExecutable(QLatin1String(browser.Name));
        if (executable.isEmpty())
            continue;
        SCOPED_TRACE(browser.Name);
        ++ran;
        // A program of its own for each browser; "stopped" is a port where no endpoint listens.
        const std::uint16_t endpointPort = FreeLoopbackPort();
        StartProgram({ QStringLiteral("HTTPSERVER"), QString::number(endpointPort) });
        Form().show();
        QApplication::processEvents();
        State().HttpServerAllowedOrigins = { origin };
        ASSERT_TRUE(program->Endpoint().Start(endpointPort));
        pages.page = Page(endpointPort, FreeLoopbackPort(), Password);

        QTemporaryDir profile;
        const QJsonObject results = Browse(executable, browser.Flags(profile.path()) << origin + "/page");
        ASSERT_FALSE(results.isEmpty()) << "the page did not report back";
        const QString reported = QString::fromUtf8(QJsonDocument(results).toJson());
        SCOPED_TRACE(reported.toStdString());
        const auto value
            = [&](const char* Name) { return results.value(Name).toObject().value("value").toObject(); };
        const auto error = [&](const char* Name) { return results.value(Name).toObject(); };

        // The file by its SHA-384 digest, verified by openssl against the file itself.
        EXPECT_EQ(value("file").value("algorithm").toString(), QStringLiteral("SHA-384"));
        EXPECT_TRUE(OpensslVerifies(value("file").value("signature").toString(), Path("document.bin")));
        EXPECT_EQ(
            value("fileCheck").value("SubjectCN").toString(), QStringLiteral("Шевченко Тарас Григорович"));
        // The text, verified against its Windows-1251 bytes.
        EXPECT_TRUE(OpensslVerifies(value("text").value("signature").toString(), Path("text-1251.txt")));
        EXPECT_EQ(
            value("textCheck").value("SubjectCN").toString(), QStringLiteral("Шевченко Тарас Григорович"));
        EXPECT_TRUE(value("textCheck").value("bTime").toBool());

        // Typed errors: a signature of another text, a wrong password, a body over the limit, and no
        // endpoint on the port.
        EXPECT_EQ(error("otherText").value("error").toString(), QStringLiteral("RefusedError"));
        EXPECT_EQ(error("otherText").value("reason").toString(),
            QString::fromStdString(cp1251::ToUtf8(library.EUGetErrorDesc(EuSignLibrary::DataMismatch))));
        EXPECT_EQ(error("wrongPassword").value("error").toString(), QStringLiteral("RefusedError"));
        EXPECT_EQ(error("wrongPassword").value("status").toInt(), 203);
        EXPECT_EQ(error("wrongPassword").value("reason").toString(),
            QStringLiteral("Помилка: не вдалося зчитати ключ"));
        EXPECT_TRUE(error("wrongPassword").value("wrongPassword").toBool());
        EXPECT_EQ(error("tooLarge").value("error").toString(), QStringLiteral("TooLargeError"));
        EXPECT_EQ(error("tooLarge").value("status").toInt(), 205);
        EXPECT_EQ(error("stopped").value("error").toString(), QStringLiteral("UnreachableError"));
        // The browser's own words stay with the error: Chromium's and Firefox's differ.
        EXPECT_TRUE(error("stopped").value("cause").toString().startsWith(QStringLiteral("TypeError")));
        for (const char* name : { "otherText", "wrongPassword", "tooLarge", "stopped" })
            EXPECT_TRUE(error(name).value("typed").toBool()) << name;
        program.reset();
    }
    if (ran == 0)
        GTEST_SKIP() << "neither chromium nor firefox-esr is installed (scripts/install-packages.sh "
                        "installs them)";
}

} // namespace
