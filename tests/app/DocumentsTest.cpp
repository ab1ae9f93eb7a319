// The documents a user and an administrator follow agree with the program: the example deployment
// file shows every key the program reads and nothing else, and the README, the manual page and
// --help name the same command-line words, sections and environment variables.
#include "app/SignaturePolicySetup.h"
#include "app/settings/CommandLine.h"
#include "core/ServiceState.h"
#include "server_exchange/Deployment.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// Path is relative to the root of the source tree, which the environment variable must name for
// these tests to find their documents.
QString Source(const QString& Path)
{
    return qEnvironmentVariable("QUILLMARK_SOURCE_DIR") + u'/' + Path;
}

// A file that cannot be opened is reported but does not end the test; the caller goes on with an
// empty text.
QString Read(const QString& Path)
{
    QFile file(Source(Path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << Path.toStdString();
    return QString::fromUtf8(file.readAll());
}

// The text after From up to the next Until (or the end).
QString Between(const QString& Text, const QString& From, const QString& Until)
{
    // Without From the result is empty; without Until it runs to the end of the text. Until is
    // searched for only after From, so both may begin alike: with the README's fences the first
    // opens the passage and the next one followed by an empty line closes it.
    qsizetype start = Text.indexOf(From);
    if (start < 0)
        return QString();
    start += From.size();
    const qsizetype end = Text.indexOf(Until, start);
    return Text.mid(start, end < 0 ? -1 : end - start);
}

// The command-line words a text names: words in capitals and double-dash words.
QSet<QString> CommandWords(QString Text)
{
    Text.replace(QStringLiteral("\\-"), QStringLiteral("-")); // the manual page's minus signs
    // The guards on both sides refuse pieces of longer words. "USB" and "--help" match, but the
    // capitals in QUILLMARK_DEPLOYMENT do not, because an underscore counts as part of the word.
    // Capitals need at least three letters, which leaves out short abbreviations.
    static const QRegularExpression word(QStringLiteral("(?<![\\w-])(--[a-z]+|[A-Z]{3,})(?![\\w-])"));
    QSet<QString> words;
    for (auto match = word.globalMatch(Text); match.hasNext();)
        words.insert(match.next().captured(1));
    return words;
}

// A set has no fixed order, so the words are sorted before they are compared. As a plain string a
// difference is also readable in the test's output.
std::string Sorted(const QSet<QString>& Words)
{
    QStringList list(Words.begin(), Words.end());
    list.sort();
    return list.join(u' ').toStdString();
}

QSet<QString> Known()
{
    const QStringList words = CommandLine::KnownWords();
    return QSet<QString>(words.begin(), words.end());
}

// The example with every commented "key=value" line switched on.
QString ExampleSwitchedOn(const QTemporaryDir& Folder)
{
    QString text = Read(QStringLiteral("data/deployment.ini.example"));
    // Matches a semicolon only when a key and an equals sign follow at once, and removes just the
    // semicolon: ";name=1" becomes "name=1". Prose after a semicolon and a space stays a comment.
    static const QRegularExpression commentedKey(
        QStringLiteral("^;(?=[A-Za-z0-9_]+=)"), QRegularExpression::MultilineOption);
    text.replace(commentedKey, QString());
    const QString path = Folder.filePath(QStringLiteral("deployment.ini"));
    // The file is closed, and its buffer written out, when this object goes at the return. Callers
    // can then open the path at once.
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    return path;
}

TEST(DeploymentExample, ShowsEveryKeyTheProgramReadsAndNoOther)
{
    // Must live as long as the path is used, since its destructor deletes the folder with the file
    // in it.
    QTemporaryDir folder;
    const QString path = ExampleSwitchedOn(folder);
    const QStringList shownList = QSettings(path, QSettings::IniFormat).allKeys();
    const QStringList knownList = deployment::DeploymentKeys();
    const QSet<QString> shown(shownList.begin(), shownList.end());
    const QSet<QString> known(knownList.begin(), knownList.end());
    // The sets are subtracted both ways, so a missing key and a surplus key each fail with their
    // own list.
    EXPECT_EQ(Sorted(known - shown), "") << "keys the program reads that the example lacks";
    EXPECT_EQ(Sorted(shown - known), "") << "keys of the example the program does not know";

    // The example's values are what the program takes: the masked ones decode, the policy words
    // are accepted as they stand.
    ServiceState state;
    deployment::CompanyServers servers;
    // Stops the test on failure, because the checks below read what this call fills in.
    ASSERT_TRUE(deployment::LoadDeployment(path, state, servers));
    // Each address ends in its own number, so an address stored at the wrong index is noticed.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(deployment::DecodeMaskedHex(servers.Addresses[static_cast<std::size_t>(n)]).toStdString(),
            "https://portal.example/exchange?client=" + std::to_string(n));
    EXPECT_EQ(deployment::DecodeMaskedHex(servers.DeveloperAddresses[1]).toStdString(),
        "https://portal.example/exchange?client=0");
    EXPECT_EQ(deployment::DecodeMaskedHex(servers.UserMasked).toStdString(), "quillmark");
    // Checks only that the password decodes to something; its value is not spelled out here.
    EXPECT_FALSE(deployment::DecodeMaskedHex(servers.PasswordMasked).isEmpty());
    EXPECT_EQ(state.DeploymentAllowedOrigins.size(), 2);
    ASSERT_TRUE(state.SignaturesDeployed);
    QStringList problems;
    // Complaints about the policy are collected in problems. Joined into one string, they appear
    // in the output if there are any.
    ParseSignaturePolicy(SignaturePolicyTextsOf(state), problems);
    EXPECT_EQ(problems.join(u'\n').toStdString(), "");
}

TEST(CommandWords, ReadmeManualPageAndHelpNameTheSameWords)
{
    // The chapter ends at the next heading of the same level, so capitals elsewhere in the README
    // do not count.
    const QString readme = Between(
        Read(QStringLiteral("README.md")), QStringLiteral("\n## Command line"), QStringLiteral("\n## "));
    const QString manual = Read(QStringLiteral("data/quillmark.1"));
    const QString help = CommandLine::HelpText();
    const struct {
        const char* where;
        QString synopsis; // the usage lines
        QString described; // where each word is explained
    } documents[] = {
        { "README", Between(readme, QStringLiteral("```"), QStringLiteral("```\n\n")), readme },
        { "man", Between(manual, QStringLiteral(".SH SYNOPSIS"), QStringLiteral(".SH DESCRIPTION")),
            Between(manual, QStringLiteral(".SH OPTIONS"), QStringLiteral(".SH FILES")) },
        { "--help", Between(help, QStringLiteral("Використання:"), QStringLiteral("\n\n")),
            Between(help, QStringLiteral("Слова командного рядка"), QStringLiteral("\n\n")) },
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.where);
        // The usage lines must name exactly the known words. The explanations are held to less:
        // every known word must occur, but other words in capitals may stand there too.
        EXPECT_EQ(Sorted(CommandWords(document.synopsis)), Sorted(Known()));
        EXPECT_EQ(Sorted(Known() - CommandWords(document.described)), "") << "words not explained";
    }
}

// Every QUILLMARK_ variable the program reads, found in its sources.
QSet<QString> ProgramVariables()
{
    // Finds names that stand whole between quotes; a name put together from pieces would not be
    // found.
    static const QRegularExpression literal(QStringLiteral("\"(QUILLMARK_[A-Z0-9_]+)\""));
    QSet<QString> names;
    QDirIterator files(Source(QStringLiteral("src")), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
        QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // An unreadable file is skipped without a failure. The test that uses the names asserts
        // that a known one was found, so a scan that found nothing does not pass.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = literal.globalMatch(text); match.hasNext();)
            names.insert(match.next().captured(1));
    }
    return names;
}

TEST(CommandWords, ManualPageAndHelpListEveryVariableAndTheManualPageEverySection)
{
    // These four do not begin with the prefix the scan looks for, so they are added by hand.
    const QSet<QString> variables = ProgramVariables()
        + QSet<QString> { QStringLiteral("http_proxy"), QStringLiteral("https_proxy"),
              QStringLiteral("no_proxy"), QStringLiteral("XDG_CONFIG_HOME") };
    ASSERT_TRUE(variables.contains(QStringLiteral("QUILLMARK_DEPLOYMENT")));
    const QString manual = Read(QStringLiteral("data/quillmark.1"));
    const QString environment = Between(manual, QStringLiteral(".SH ENVIRONMENT"), QStringLiteral(".SH "));
    const QString help = CommandLine::HelpText();
    for (const QString& name : variables) {
        EXPECT_TRUE(environment.contains(name)) << name.toStdString();
        EXPECT_TRUE(help.contains(name)) << name.toStdString();
    }
    const QString files = Between(manual, QStringLiteral(".SH FILES"), QStringLiteral(".SH ENVIRONMENT"));
    // The part of a key before the slash is its section: "group/name" asks for "[group]" in the
    // manual page.
    for (const QString& key : deployment::DeploymentKeys())
        EXPECT_TRUE(files.contains(u'[' + key.section(u'/', 0, 0) + u']')) << key.toStdString();
}

} // namespace
