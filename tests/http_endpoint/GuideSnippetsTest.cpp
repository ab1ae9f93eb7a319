// The web developers' guide's Python and Node verifiers, taken from docs/WEB-DEVELOPERS.md as it
// stands, run on signatures that the running program made through its endpoint: a file signed by
// its digest, and a Ukrainian text, which is signed in Windows-1251.
#include "platform/codepage/Cp1251.h"
#include "signing/Base64.h"
#include "support/LocalEndpointCalls.h"
#include "support/RealKeyFixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace {

const QString Text = QStringLiteral("Акт приймання-передачі № 4 від 16.12.2026, сума 1 250,00 грн.");

struct ProgramRun {
    int ExitCode = -1;
    QString Output;
};

ProgramRun RunProgram(const QString& Program, const QStringList& Arguments, const QString& Folder = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!Folder.isEmpty())
        process.setWorkingDirectory(Folder);
    process.start(Program, Arguments);
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return { process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()) };
}

// The code block of the guide that opens with the line First, fenced as Language.
QString Snippet(const QString& Language, const QString& First)
{
    QFile guide(qEnvironmentVariable("QUILLMARK_SOURCE_DIR") + QStringLiteral("/docs/WEB-DEVELOPERS.md"));
    if (!guide.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(guide.readAll());
    const QString opening = QStringLiteral("```") + Language + QLatin1Char('\n') + First;
    const qsizetype start = text.indexOf(opening);
    const qsizetype end = start < 0 ? -1 : text.indexOf(QStringLiteral("\n```"), start + opening.size());
    return end < 0 ? QString() : text.mid(start + 4 + Language.size(), end - start - 3 - Language.size());
}

class GuideSnippetsTest : public RealKeyFixture {
public:
    GuideSnippetsTest()
        : RealKeyFixture(QStringLiteral("Посібник-9"))
    {
        StartProgram({ "HTTPSERVER", QString::number(FreeLoopbackPort()) });
        program->Form().show();
        QApplication::processEvents();
        port = program->Endpoint().Port();
    }

    // The signature the endpoint gives for Command and Data, written as DER to Name.
    QString Signature(const std::string& Command, const std::string& Data, const char* Name)
    {
        const std::string password = QUrl::toPercentEncoding(Password).toStdString();
        const Reply reply = CallEndpoint(
            port, "POST", "/" + Command + "?" + password + "&" + std::to_string(Data.size()), Data);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body;
        return Write(Name, QByteArray::fromBase64(QByteArray::fromStdString(reply.body)));
    }
    QString Write(const char* Name, const QByteArray& Bytes)
    {
        QFile file(Path(Name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(Bytes) == Bytes.size());
        return file.fileName();
    }

    std::uint16_t port = 0;
};

TEST_F(GuideSnippetsTest, ThePythonAndNodeVerifiersOfTheGuideAcceptOurSignatures)
{
    QByteArray document(1 << 20, '\0');
    for (qsizetype i = 0; i < document.size(); ++i)
        document[i] = static_cast<char>((i * 37 + i / 999) & 0xFF);
    const QString documentFile = Write("document.pdf", document);
    QByteArray tampered = document;
    tampered[1000] = static_cast<char>(tampered[1000] ^ 0x20);
    const QString tamperedFile = Write("tampered.pdf", tampered);
    const QString textFile
        = Write("text.txt", QByteArray::fromStdString(cp1251::FromUtf8(Text.toStdString())));
    const QString fileSignature = Signature("SignHash",
        QCryptographicHash::hash(document, QCryptographicHash::Sha512).toBase64().toStdString(), "file.p7s");
    const QString textSignature = Signature("SignExternal", base64::Encode(Text).toStdString(), "text.p7s");

    const QString python
        = Write("verify.py", Snippet(QStringLiteral("python"), QStringLiteral("# verify.py")).toUtf8());
    const QString node
        = Write("verify.mjs", Snippet(QStringLiteral("js"), QStringLiteral("// verify.mjs")).toUtf8());
    ASSERT_GT(QFileInfo(python).size(), 100) << "the guide's Python verifier";
    ASSERT_GT(QFileInfo(node).size(), 100) << "the guide's Node verifier";

    // PKI.js as the lock file pins it, installed once beside its package file.
    const QString pkijs
        = qEnvironmentVariable("QUILLMARK_SOURCE_DIR") + QStringLiteral("/tests/support/pkijs");
    if (!QFileInfo::exists(pkijs + QStringLiteral("/node_modules/pkijs"))) {
        ASSERT_EQ(RunProgram(QStringLiteral("npm"), { "ci", "--no-audit", "--no-fund" }, pkijs).ExitCode, 0);
    }
    ASSERT_TRUE(QFile::link(pkijs + QStringLiteral("/node_modules"), Path("node_modules")));

    const struct {
        const char* Name;
        QString Program;
        QString Script;
    } verifiers[] = {
        // Debian's Python, whose packages the guide names (python3-asn1crypto, python3-cryptography).
        { "Python", QStringLiteral("/usr/bin/python3"), python },
        { "Node", QStringLiteral("node"), node },
    };
    const QString signer = QStringLiteral("Шевченко Тарас Григорович");
    for (const auto& verifier : verifiers) {
        SCOPED_TRACE(verifier.Name);
        const ProgramRun file
            = RunProgram(verifier.Program, { verifier.Script, fileSignature, documentFile, CaFile });
        EXPECT_EQ(file.ExitCode, 0) << file.Output.toStdString();
        EXPECT_TRUE(file.Output.startsWith(signer)) << file.Output.toStdString();
        const ProgramRun text
            = RunProgram(verifier.Program, { verifier.Script, textSignature, textFile, CaFile });
        EXPECT_EQ(text.ExitCode, 0) << text.Output.toStdString();
        EXPECT_TRUE(text.Output.startsWith(signer)) << text.Output.toStdString();
        // Another document, and the text in UTF-8 rather than Windows-1251, do not pass.
        EXPECT_NE(
            RunProgram(verifier.Program, { verifier.Script, fileSignature, tamperedFile, CaFile }).ExitCode,
            0);
        const QString utf8 = Write("text-utf8.txt", Text.toUtf8());
        EXPECT_NE(RunProgram(verifier.Program, { verifier.Script, textSignature, utf8, CaFile }).ExitCode, 0);
    }
}

} // namespace
