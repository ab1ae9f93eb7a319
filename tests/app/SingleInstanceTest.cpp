#include "app/SingleInstance.h"
#include "support/RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <future>

namespace {

using namespace std::chrono_literals;

struct HandedOver {
    QString Line;
    bool Granted = false;
    bool Answered = false;
};

// A later start's hand-over, made on a thread of its own while this thread runs the event loop
// that the running program answers from.
HandedOver HandOver(
    const SingleInstance& Later, const QStringList& Words, std::chrono::milliseconds Wait = 5s)
{
    auto result = std::async(std::launch::async, [&] {
        HandedOver handed;
        handed.Line = Later.HandOver(Words, handed.Granted, handed.Answered, Wait);
        return handed;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.wait_for(0ms) == std::future_status::ready; }, 20000));
    return result.get();
}

TEST(SingleInstanceTest, ALaterStartOfTheSameFolderHandsItsCommandLineOver)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Vesk"));
    const QStringList running = { QStringLiteral("HTTPSERVER"), QStringLiteral("8080") };
    QList<QStringList> asked;
    SingleInstance first(folder);
    ASSERT_EQ(first.Acquire(), SingleInstance::Role::First);
    EXPECT_TRUE(first.Error().isEmpty()) << first.Error().toStdString();
    first.Listen([&](const QStringList& Words) {
        asked << Words;
        return SingleInstance::AnswerStart(running, Words);
    });

    SingleInstance later(folder);
    ASSERT_EQ(later.Acquire(), SingleInstance::Role::Second);
    struct Case {
        QStringList Words;
        bool Granted;
        QString LineHas;
    };
    const Case cases[] = {
        { {}, true, QStringLiteral("Квіллмарк уже працює: його вікно виведено на передній план") },
        { running, true, QStringLiteral("друга копія програми не запускається") },
        { { QStringLiteral("HTTPSERVER"), QStringLiteral("9090") }, false,
            QStringLiteral("з командним рядком «HTTPSERVER 8080», тому запуск із «HTTPSERVER 9090» не "
                           "виконано") },
        { { QStringLiteral("FILE"), QStringLiteral("/ключі/Key-6.dat\r\n12.12.2026 : Підписано") }, false,
            QStringLiteral("«FILE /ключі/Key-6.dat??12.12.2026 : Підписано»") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Words.join(u' ').toStdString());
        const HandedOver handed = HandOver(later, c.Words);
        EXPECT_TRUE(handed.Answered);
        EXPECT_EQ(handed.Granted, c.Granted);
        EXPECT_TRUE(handed.Line.contains(c.LineHas)) << handed.Line.toStdString();
        EXPECT_FALSE(handed.Line.contains(u'\n'));
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked.takeLast(), c.Words);
    }

    // Another settings folder is another program's.
    SingleInstance other(dir.filePath(QStringLiteral("other")));
    EXPECT_EQ(other.Acquire(), SingleInstance::Role::First);
}

TEST(SingleInstanceTest, TheLockGoesWithItsProgram)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Vesk"));
    {
        SingleInstance first(folder);
        ASSERT_EQ(first.Acquire(), SingleInstance::Role::First);
        // A running program that does not answer (here: it never listens) leaves a later start
        // with a line that says so, after the wait.
        SingleInstance later(folder);
        ASSERT_EQ(later.Acquire(), SingleInstance::Role::Second);
        const HandedOver handed = HandOver(later, {}, 300ms);
        EXPECT_FALSE(handed.Answered);
        EXPECT_FALSE(handed.Granted);
        EXPECT_EQ(handed.Line, SingleInstance::NoAnswerLine());
    }
    SingleInstance next(folder);
    EXPECT_EQ(next.Acquire(), SingleInstance::Role::First);
}

// The real program started twice with one settings folder.
class ProgramInstanceTest : public RunningProgramFixture {
protected:
    // Everything the first program wrote so far.
    QString FirstOutput()
    {
        firstOutput += Output();
        return firstOutput;
    }
    // Starts a later program and waits until it ends.
    void StartLater(QProcess& Later, const QStringList& Words, const QString& ConfigFolder = {})
    {
        Later.setProcessEnvironment(Environment(ConfigFolder));
        Later.start(QStringLiteral(QUILLMARK_PROGRAM), Words);
        ASSERT_TRUE(Later.waitForStarted(10000));
    }
    QString firstOutput;
};

TEST_F(ProgramInstanceTest, ALaterStartHandsOverToTheRunningProgramAndEnds)
{
    StartProgram();

    QProcess later;
    StartLater(later, {});
    ASSERT_TRUE(later.waitForFinished(20000));
    EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_EQ(
        QString::fromUtf8(later.readAllStandardOutput()).trimmed(), SingleInstance::AnswerStart({}, {}).Line);
    // The running program was asked to bring its window forward, and its journal says so.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return FirstOutput().contains(SingleInstance::AnswerStart({}, {}).Journal); }, 10000))
        << FirstOutput().toStdString();

    // A mode the running program cannot switch to: told in the terminal and in the journal.
    QProcess endpoint;
    StartLater(endpoint, { QStringLiteral("HTTPSERVER"), QStringLiteral("8181") });
    ASSERT_TRUE(endpoint.waitForFinished(20000));
    EXPECT_EQ(endpoint.exitCode(), 1);
    const QString refused = QString::fromUtf8(endpoint.readAllStandardError()).trimmed();
    EXPECT_TRUE(refused.contains(QStringLiteral("тому запуск із «HTTPSERVER 8181» не виконано")))
        << refused.toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return FirstOutput().contains(
                QStringLiteral("Програму запущено ще раз із командним рядком «HTTPSERVER 8181»"));
        },
        10000))
        << FirstOutput().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);

    // A program with a settings folder of its own runs beside it.
    QProcess beside;
    StartLater(beside, {}, Path("other-config"));
    EXPECT_FALSE(beside.waitForFinished(1500)) << beside.readAll().toStdString();
    ::kill(static_cast<pid_t>(beside.processId()), SIGTERM);
    EXPECT_TRUE(beside.waitForFinished(20000));

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    EXPECT_TRUE(program.waitForFinished(20000));
}

} // namespace
