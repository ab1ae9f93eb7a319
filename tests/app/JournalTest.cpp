/*
 * Checks the journal, which writes lines with a time stamp into a text widget and can be called
 * from any thread. The clock is handed in as a function; the fixture's clock moves one second at
 * each reading, so a stamp shows which call read it. Lines written on the GUI thread appear at
 * once unless a burst holds them, while lines from other threads appear when the event loop turns,
 * so tests with threads wait for the count. Two tests set the time zone of the whole process and
 * put it back at the end.
 */
#include "app/shell/Journal.h"
#include "support/QtPrinting.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class JournalTest : public ::testing::Test {
protected:
    // Returns the time before moving on: the first call gives 09:05:00, the second 09:05:01.
    QDateTime Now() { return base.addSecs(ticks++); }
    QStringList Lines() const { return memo.toPlainText().split(QLatin1Char('\n')); }

    QDateTime base { QDate(2026, 3, 7), QTime(9, 5, 0) };
    // Atomic because the writing threads read the clock as well as the GUI thread.
    std::atomic<int> ticks = 0;
    QPlainTextEdit memo;
    // Declared last because it uses the members above: it is built after them and destroyed before
    // them.
    Journal journal { &memo, [this] { return Now(); } };
};

TEST_F(JournalTest, StampsLinesWithDayFirstDateAndTime)
{
    journal.WriteJournal(QStringLiteral("Ключ готовий до роботи."));
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("07.03.2026 09:05:00 : Ключ готовий до роботи."));
}

// The limit is tested before a line is added. With 1000 lines the next is still appended, giving
// 1001; with 1001 the journal is emptied first, so only the new line is left.
TEST_F(JournalTest, EmptiesItselfOnlyAboveAThousandLines)
{
    for (int i = 1; i <= 1000; ++i)
        journal.WriteJournal(QString::number(i));
    EXPECT_EQ(journal.LineCount(), 1000);
    journal.WriteJournal(QStringLiteral("1001"));
    EXPECT_EQ(journal.LineCount(), 1001);
    EXPECT_EQ(memo.document()->blockCount(), 1001);
    journal.WriteJournal(QStringLiteral("1002"));
    EXPECT_EQ(journal.LineCount(), 1);
    EXPECT_TRUE(memo.toPlainText().endsWith(QStringLiteral(" : 1002")));
}

TEST_F(JournalTest, BareLinesIgnoreTheLimitAndKeepEmptyLines)
{
    journal.AppendBare(QString());
    journal.AppendBare(QStringLiteral("   indented "));
    for (int i = 0; i < 1005; ++i)
        journal.AppendBare(QStringLiteral("x"));
    // The two lines above and 1005 more: bare lines pass the limit of 1000 without emptying the
    // journal.
    EXPECT_EQ(journal.LineCount(), 1007);
    EXPECT_EQ(Lines().at(0), QString());
    EXPECT_EQ(Lines().at(1), QStringLiteral("   indented "));
}

TEST_F(JournalTest, ALineBreakGivesTwoLinesWithOneStamp)
{
    for (const QString& breakText : { QStringLiteral("\r\n"), QStringLiteral("\n"), QStringLiteral("\r") }) {
        // Each kind of break starts from an empty journal. A "\r\n" counted as two breaks would
        // give three lines instead of two.
        journal.PopupMenu_ClearJournalClick();
        journal.WriteJournal(QStringLiteral("Ключ № 1") + breakText + QStringLiteral("Власник: Я"));
        ASSERT_EQ(journal.LineCount(), 2);
        EXPECT_TRUE(Lines().at(0).endsWith(QStringLiteral(" : Ключ № 1")));
        EXPECT_EQ(Lines().at(1), QStringLiteral("Власник: Я"));
    }
}

TEST_F(JournalTest, EveryKindOfLineBreakEndsALine)
{
    // Read from the left: \n ends "a", \r\n ends an empty line, \r ends "b", the next \r an empty
    // line, and the last one ends "c" and leaves an empty line behind it. That makes six.
    journal.AppendBare(QStringLiteral("a\n\r\nb\r\rc\r"));
    EXPECT_EQ(Lines(), QStringList({ "a", "", "b", "", "c", "" }));
}

TEST_F(JournalTest, ABurstOnTheGuiThreadHoldsItsLinesUntilItEndsOrTheEventLoopTurns)
{
    {
        const JournalSink::Burst burst(journal);
        journal.WriteJournal(QStringLiteral("one"));
        journal.AppendBare(QStringLiteral("two"));
        // A line from another thread during the burst is held too and keeps its place after the
        // two before it.
        std::thread([this] { journal.WriteJournal(QStringLiteral("three")); }).join();
        EXPECT_EQ(journal.LineCount(), 0);
    }
    EXPECT_EQ(journal.LineCount(), 3);
    EXPECT_TRUE(Lines().at(0).endsWith(QStringLiteral(" : one")));
    EXPECT_EQ(Lines().at(1), QStringLiteral("two"));
    EXPECT_TRUE(Lines().at(2).endsWith(QStringLiteral(" : three")));

    // A dialog opened during the burst runs the event loop: the lines before it are shown.
    const JournalSink::Burst burst(journal);
    journal.WriteJournal(QStringLiteral("before a dialog"));
    QCoreApplication::processEvents();
    EXPECT_EQ(journal.LineCount(), 4);
}

TEST_F(JournalTest, LinesFromOtherThreadsArriveInCallOrderWithTheirCallTime)
{
    constexpr int Threads = 4;
    constexpr int PerThread = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([this, t] {
            for (int n = 0; n < PerThread; ++n)
                journal.WriteJournal(QStringLiteral("t%1-%2").arg(t).arg(n));
        });
    // The GUI thread writes too, while the others run.
    for (int n = 0; n < 50; ++n)
        journal.WriteJournal(QStringLiteral("gui-%1").arg(n));
    // The GUI thread is blocked here and runs no events, so a write from another thread must not
    // wait for it, or the test would hang.
    for (auto& writer : writers)
        writer.join();
    // 4 times 150 and 50 make 650 lines, below the limit at which the journal would empty itself.
    QTRY_COMPARE_WITH_TIMEOUT(journal.LineCount(), Threads * PerThread + 50, 5000);

    // Stamps follow the order of the calls, and each thread's lines keep their order.
    const QStringList lines = Lines();
    std::vector<int> next(Threads, 0);
    int guiNext = 0;
    QDateTime previous;
    for (const QString& line : lines) {
        // The stamp takes 19 characters and the " : " after it three, so the message begins at 22.
        const QDateTime stamp = QDateTime::fromString(line.left(19), QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        ASSERT_TRUE(stamp.isValid()) << line.toStdString();
        if (previous.isValid()) {
            // Strictly less, since no two readings of the clock are equal.
            EXPECT_LT(previous, stamp);
        }
        previous = stamp;
        const QString message = line.mid(22);
        if (message.startsWith(QStringLiteral("gui-"))) {
            EXPECT_EQ(message, QStringLiteral("gui-%1").arg(guiNext++));
        } else {
            // One character is enough for the thread's number as long as there are at most ten
            // threads. Each counter moves by one for each line found, so a lost, doubled or
            // swapped line shows up.
            const int t = message.mid(1, 1).toInt();
            EXPECT_EQ(message, QStringLiteral("t%1-%2").arg(t).arg(next[t]++));
        }
    }
}

TEST_F(JournalTest, AQueuedLineKeepsTheTimeOfItsCall)
{
    std::thread([this] { journal.WriteJournal(QStringLiteral("from a connection")); }).join();
    EXPECT_EQ(journal.LineCount(), 0);
    // Were the clock read only on delivery, the stamp would be 10:05:00.
    ticks = 3600; // an hour passes before the GUI thread gets to the line
    QTRY_COMPARE_WITH_TIMEOUT(journal.LineCount(), 1, 5000);
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("07.03.2026 09:05:00 : from a connection"));
}

// The program's own clock: a line from a connection's thread shows the local time of its call,
// three hours from UTC here, not the UTC the time is taken in.
TEST(JournalClockTest, StampsShowLocalTime)
{
    const QByteArray zone = qgetenv("TZ");
    // In a TZ value of this form the sign is reversed: "UTC-3" lies three hours east of UTC, which
    // the offset check below confirms.
    qputenv("TZ", "UTC-3");
    QPlainTextEdit memo;
    Journal journal(&memo);
    // The stamp has no fractions of a second, so it may lie slightly before the call; the second
    // of slack allows for that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    std::thread([&] { journal.WriteJournal(QStringLiteral("from a connection")); }).join();
    QTRY_COMPARE_WITH_TIMEOUT(journal.LineCount(), 1, 5000);
    const QDateTime stamp
        = QDateTime::fromString(memo.toPlainText().left(19), QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    EXPECT_EQ(QDateTime::currentDateTimeUtc().toLocalTime().offsetFromUtc(), 3 * 3600);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    // Tells a variable that was not set from one set to an empty text, so later tests in this
    // process find the zone as it was.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
}

// Lines appended together across a change to summer time: each stamp in its own offset.
TEST(JournalClockTest, ABatchAcrossAChangeToSummerTimeShowsEachStampInItsOwnOffset)
{
    const QByteArray zone = qgetenv("TZ");
    // Two hours east of UTC in winter and three in summer, changing on the last Sunday of March at
    // 03:00 local time, which is 01:00 UTC.
    qputenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4");
    QPlainTextEdit memo;
    // The clock adds a second before it answers. The first line gets 00:59:59 UTC, shown as
    // 02:59:59, and the second 01:00:00 UTC, shown as 04:00:00.
    QDateTime now(QDate(2026, 3, 29), QTime(0, 59, 58), Qt::UTC);
    Journal journal(&memo, [&now] { return now = now.addSecs(1); });
    {
        // Holds both lines so that they reach the widget together, on either side of the change.
        const JournalSink::Burst burst(journal);
        journal.WriteJournal(QStringLiteral("winter"));
        journal.WriteJournal(QStringLiteral("summer"));
    }
    EXPECT_EQ(
        memo.toPlainText(), QStringLiteral("29.03.2026 02:59:59 : winter\n29.03.2026 04:00:00 : summer"));
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
}

TEST_F(JournalTest, CopiesAtMostFiftyThousandSelectedCharacters)
{
    journal.AppendBare(QString(60000, QLatin1Char('a')));
    memo.selectAll();
    journal.CopyToClipboardClick();
    EXPECT_EQ(QApplication::clipboard()->text(), QString(50000, QLatin1Char('a')));

    // Moving the cursor drops the selection. Copying then empties the clipboard instead of leaving
    // the earlier text in it.
    memo.moveCursor(QTextCursor::End);
    journal.CopyToClipboardClick();
    EXPECT_EQ(QApplication::clipboard()->text(), QString());
}

TEST_F(JournalTest, ClearingEmptiesTheJournal)
{
    journal.WriteJournal(QStringLiteral("a"));
    journal.PopupMenu_ClearJournalClick();
    EXPECT_EQ(journal.LineCount(), 0);
    EXPECT_TRUE(memo.toPlainText().isEmpty());
    // The count starts again from nothing after clearing, so this line is the first.
    journal.WriteJournal(QStringLiteral("b"));
    EXPECT_EQ(journal.LineCount(), 1);
}

} // namespace
