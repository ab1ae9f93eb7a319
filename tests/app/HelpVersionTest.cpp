// quillmark --help and --version answer on the terminal and end: no window, no settings, no lock,
// no exchange folder, no listener. The program itself is run, under strace where there is one, so
// that a file made or a socket bound anywhere shows.
#include "app/settings/CommandLine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Each case runs the built program in a home of its own and checks three things: how it ended,
// what it printed and what it left behind. The last is checked by looking into the folders and,
// with strace, also by reading the system calls.
TEST(HelpAndVersion, AnswerAndEndWithoutMakingAFileOrAListener)
{
    // Empty when strace is not installed. The program is then started directly, and the check of
    // its calls is left out while the others remain.
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    const struct {
        QStringList words;
        QString expected; // the start of the output
    } cases[] = {
        { { QStringLiteral("--help") }, QStringLiteral("Використання:\n  quillmark ") },
        // The first word decides: the endpoint words after it start nothing.
        { { QStringLiteral("--help"), QStringLiteral("HTTPSERVER"), QStringLiteral("18099") },
            QStringLiteral("Використання:") },
        { { QStringLiteral("--version") }, QStringLiteral("Квіллмарк (quillmark) " QUILLMARK_VERSION "\n") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.join(u' ').toStdString());
        // New for each case, so what one run leaves cannot be taken for the work of the next.
        QTemporaryDir home;
        const QStringList folders = { QStringLiteral("config"), QStringLiteral("data"),
            QStringLiteral("runtime"), QStringLiteral("work") };
        for (const QString& folder : folders)
            ASSERT_TRUE(QDir(home.path()).mkpath(folder));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without a display the program has nowhere to open a window. The deployment variable is
        // removed so that the settings of the machine running the test have no influence.
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLMARK_DEPLOYMENT" })
            environment.remove(QString::fromLatin1(name));
        // The home and the usual folders for settings, data and sockets all lead into the
        // temporary one, so a file made in a default place turns up there.
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        if (!strace.isEmpty()) {
            // The leak checker of a sanitizer build cannot run under a tracer.
            const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
            // Options are separated by colons and a later one wins, so the addition goes at the
            // end: "a=1" becomes "a=1:detect_leaks=0".
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                sanitizer.isEmpty() ? QStringLiteral("detect_leaks=0")
                                    : sanitizer + QStringLiteral(":detect_leaks=0"));
        }
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(home.filePath(QStringLiteral("work")));
        // Lies beside the four folders and not inside one, or the check that they are empty would
        // fail because of the trace.
        const QString trace = home.filePath(QStringLiteral("trace"));
        if (strace.isEmpty()) {
            program.start(QStringLiteral(QUILLMARK_PROGRAM), c.words);
        } else {
            // -f follows threads and child processes too. -o together with -qq keeps strace's own
            // output away from standard error, which must stay empty, and -- ends its options
            // before the program's path.
            program.start(strace,
                QStringList { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), trace,
                    QStringLiteral("-e"), QStringLiteral("trace=bind,listen,mkdir,mkdirat,creat,open,openat"),
                    QStringLiteral("--"), QStringLiteral(QUILLMARK_PROGRAM) }
                    + c.words);
        }
        // A program that stayed running, for instance with a listener, fails here after 20
        // seconds. The destructor of QProcess then kills it.
        ASSERT_TRUE(program.waitForFinished(20000)) << "it did not end";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        // strace ends with the exit code of the program it runs, so this check means the same with
        // and without it.
        EXPECT_EQ(program.exitCode(), 0);
        const QString output = QString::fromUtf8(program.readAllStandardOutput());
        EXPECT_TRUE(output.startsWith(c.expected)) << output.toStdString();
        EXPECT_EQ(program.readAllStandardError(), QByteArray());
        for (const QString& folder : folders)
            EXPECT_TRUE(QDir(home.filePath(folder)).isEmpty()) << folder.toStdString() << " is not empty";
        if (!strace.isEmpty()) {
            QFile file(trace);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            for (const QByteArray& call : file.readAll().split('\n')) {
                // Each line of the trace begins with a process number and a space, hence the space
                // before the names. " mkdir" has no bracket so that it matches mkdirat as well.
                // Opening a file is allowed; opening it with O_CREAT is not.
                const bool makes = call.contains("O_CREAT") || call.contains(" mkdir")
                    || call.contains(" creat(") || call.contains(" bind(") || call.contains(" listen(");
                EXPECT_FALSE(makes) << call.toStdString();
            }
        }
    }
}

// An empty answer means that the words ask for neither text and the program is to start as usual.
// A word with one dash does not count, and words after the first change nothing.
TEST(HelpAndVersion, OnlyAFirstWordAsks)
{
    EXPECT_EQ(CommandLine::Answer({}), QString());
    EXPECT_EQ(CommandLine::Answer({ QStringLiteral("HTTPSERVER"), QStringLiteral("--help") }), QString());
    EXPECT_EQ(CommandLine::Answer({ QStringLiteral("-help") }), QString());
    EXPECT_EQ(CommandLine::Answer({ QStringLiteral("--help") }), CommandLine::HelpText());
    EXPECT_EQ(CommandLine::Answer({ QStringLiteral("--version"), QStringLiteral("x") }),
        CommandLine::VersionText());
    // To the rest of the command line the two words are words it does not understand.
    const CommandLine line
        = CommandLine::Parse({ QStringLiteral("--help"), QStringLiteral("USB"), QStringLiteral("1") });
    // The USB word behind it is not taken as the key's location either.
    EXPECT_FALSE(line.Endpoint);
    EXPECT_FALSE(line.LocationFixed);
}

} // namespace
