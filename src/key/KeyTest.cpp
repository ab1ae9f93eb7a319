/*
 * Reads the key on demand and turns the outcome into journal lines and display states. The reader
 * and this class work on one session, so the owner record and result code examined after a read
 * come from there. A failed test can reach the caller twice: through StopService during the read,
 * then through StopPolling after it.
 */
#include "key/KeyTest.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "key/KeyView.h"
#include "platform/LibraryRecords.h"

#include <utility>

// Everything except Caller is held by reference and must outlive this object.
KeyTest::KeyTest(KeyView& View, ServiceState& State, JournalSink& Log, StatusView& Status, KeyReader& Reader,
    KeyTestCaller Caller)
    : view(View)
    , state(State)
    , session(Reader.Session())
    , journal(Log)
    , display(Status)
    , keyReader(Reader)
    , caller(std::move(Caller))
{
}

void KeyTest::TestKey()
{
    journal.WriteJournal(QStringLiteral("Перевірка працездатності електронного ключа..."));
    // The failure callback is handed to the read, so any service stop comes before the polling
    // stop below.
    if (keyReader.ReadKeyAgain(KeyReadDisplay::MessageLine, StopServiceOnFailure()).Ready) {
        journal.WriteJournal(QStringLiteral("Електронний ключ користувача ") + view.UserName()
            + QStringLiteral(" готовий до роботи."));
        WriteKeyData();
        display.ShowState(display.ExchangeRuns() ? DisplayState::Running : DisplayState::KeyAvailable);
        display.ShowBannerColor(StatusView::Green);
        display.ShowKeyLine();
        if (state.HttpServerMode)
            display.ShowRunningState();
        return;
    }

    // Either callback may be left empty, and calling an empty std::function would throw.
    if (caller.StopPolling)
        caller.StopPolling();
    // Only the flag is reset; the record's text pointers keep their values.
    session.KeyOwnerInfo.Filled = 0;
    display.ShowServiceState();
    journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
    QStringList guidance;
    // A code without a case leaves guidance empty, so the journal gets just the general line
    // above.
    switch (session.LastLibraryResult) {
    case LibraryCode::NoKeyOnMedium:
        guidance
            = { QStringLiteral(
                    "Спробуйте змінювати послідовно значення параметрів \"Тип носія\" та \"Порядковий №\", "
                    "поки перевірка не завершиться успішно."),
                  QStringLiteral(
                      "Наприклад, вказати комбінації Типу та Номеру: (0,0) (0,1) (0,2) після кожної зміни "
                      "натискаючи кнопку \"Перевірка\""),
                  QStringLiteral("Потім пробувати комбінації (1,0) (1,1) (1,2)"),
                  QStringLiteral("Потім (2,0) (2,1) (2,2)"), QStringLiteral("Потім (3,0) (3,1) (3,2)"),
                  QStringLiteral("Потім (4,0) (4,1) (4,2)") };
        break;
    case LibraryCode::BadPassword:
        guidance = { QStringLiteral("Виникла помилка при зчитуванні особистого ключа."),
            QStringLiteral("Першопричиною може бути або неправильний формат файлу з ключем,"),
            QStringLiteral("або до цього ключа не підійшов жоден з паролів,"),
            QStringLiteral("зазначених у розділі авторизації.") };
        break;
    case LibraryCode::KeyFileNotFound:
        // Code 2 with Index 0 adds one line; with Index 1 or -1 it adds none.
        if (view.SelectedLocation().Index == 0)
            guidance = { QStringLiteral("Неправильно вказано розташування файлу з ключем.") };
        break;
    default:
        break;
    }
    for (const QString& line : guidance)
        journal.WriteJournal(line);
}

void KeyTest::WriteKeyData()
{
    // ShowKeyData ignores the result of its read, so this check is what reports a key that is
    // still unavailable.
    if (!session.KeyAvailable()) {
        journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
        return;
    }
    journal.WriteJournal(QString());
    journal.WriteJournal(QStringLiteral("Рег № ключа : ") + BytesToText(session.KeyOwnerInfo.Serial));
    journal.WriteJournal(
        QStringLiteral("П.І.Б.              : ") + BytesToText(session.KeyOwnerInfo.OwnerName));
    journal.WriteJournal(
        QStringLiteral("Компанія       : ") + BytesToText(session.KeyOwnerInfo.OwnerOrganization));
}

void KeyTest::ShowKeyData()
{
    // An available key is shown from the session without another read.
    if (!session.KeyAvailable())
        keyReader.ReadKeyAgain(KeyReadDisplay::JournalOnly, StopServiceOnFailure());
    WriteKeyData();
}

// The returned callback captures this, so it must not be kept beyond this object's life.
KeyReadFailure KeyTest::StopServiceOnFailure()
{
    return [this](const KeyReadOutcome& Read) {
        if (Read.StopService && caller.StopService)
            caller.StopService();
    };
}
