/*
 * Checks the key test, which reads the key afresh and carries the result to the journal, the state
 * display and the exchange's polling, and the key data display, which reads only while no key is
 * available. The fixture has one user whose password fits, so failures are brought about by
 * scripted library codes. Counters in the hooks and the library run on through a test, so most
 * checks compare them with a value taken before.
 */
#include "support/SubsystemFixture.h"

namespace {

class KeyTestTest : public KeyFixture {
public:
    KeyTestTest()
    {
        library.GoodPasswords = { "right" };
        SetUsers({ { "Іван", "right" } });
    }
    KeyTest& Test() { return keyTest; }
    // Takes the last occurrence, so lines of earlier cases are left out. If Line is missing,
    // lastIndexOf gives -1 and the whole journal comes back, which then fails the comparison with
    // the guidance.
    QStringList MessagesAfter(const QString& Line) const
    {
        QStringList messages = journal.Lines();
        return messages.mid(messages.lastIndexOf(Line) + 1);
    }
};

TEST_F(KeyTestTest, ASuccessfulTestReadsAgainAndShowsTheKey)
{
    // A key is made ready first, so the additional read counted below shows that the test does not
    // settle for it.
    ASSERT_TRUE(keyReader.ReadKey(false, KeyReadDisplay::JournalOnly, QString()).Ready);
    // The state shown after a successful test depends on this: Running while the exchange runs,
    // KeyAvailable once it is stopped.
    status.exchangeRuns = true;
    const int reads = Count("EUReadPrivateKeyFile");
    journal.Clear();
    Test().TestKey();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), reads + 1);
    EXPECT_EQ(journal.Lines(),
        QStringList({ "Перевірка працездатності електронного ключа...", "Ключ готовий до роботи.",
            "Електронний ключ користувача Іван готовий до роботи.", "", "Рег № ключа : 0123ABCD",
            "П.І.Б.              : Owner", "Компанія       : Organisation" }));
    EXPECT_EQ(status.States().back(), DisplayState::Running);

    status.exchangeRuns = false; // stopped
    Test().TestKey();
    EXPECT_EQ(status.States().back(), DisplayState::KeyAvailable);
    EXPECT_EQ(status.bannerColors.back(), StatusColor::Green);
    EXPECT_GE(status.keyLinesShown, 2);
    EXPECT_EQ(hooks.stops + hooks.pollingStops + hooks.startReads, 0)
        << "the test neither starts nor stops the exchange";
}

TEST_F(KeyTestTest, AFailedTestGivesGuidanceByCode)
{
    const QString fileNotFound = QStringLiteral("Неправильно вказано розташування файлу з ключем.");
    struct Case {
        int code;
        int entry;
        QStringList guidance;
    };
    // Code 2 gives guidance only for the key file, entry 0; on a device it adds nothing after the
    // failure line, and neither does code 5. For code 24 the text speaks of all the users'
    // passwords, because the trial has gone through them.
    const Case cases[] = {
        { 17, 0,
            { "Спробуйте змінювати послідовно значення параметрів \"Тип носія\" та \"Порядковий №\", поки "
              "перевірка не "
              "завершиться успішно.",
                "Наприклад, вказати комбінації Типу та Номеру: (0,0) (0,1) (0,2) після кожної зміни "
                "натискаючи кнопку "
                "\"Перевірка\"",
                "Потім пробувати комбінації (1,0) (1,1) (1,2)", "Потім (2,0) (2,1) (2,2)",
                "Потім (3,0) (3,1) (3,2)", "Потім (4,0) (4,1) (4,2)" } },
        { 24, 0,
            { "Виникла помилка при зчитуванні особистого ключа.",
                "Першопричиною може бути або неправильний формат файлу з ключем,",
                "або до цього ключа не підійшов жоден з паролів,", "зазначених у розділі авторизації." } },
        { 2, 0, { fileNotFound } },
        { 2, 3, {} },
        { 5, 0, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        library.Codes["EUReadPrivateKeyFile"] = c.code;
        library.Codes["EUReadPrivateKey"] = c.code;
        keyView.selected = c.entry;
        // Stands for the owner data of a key read earlier; a failed test must clear it, or the old
        // owner would still count as known.
        session.KeyOwnerInfo.Filled = 1;
        const int pollingStops = hooks.pollingStops;
        const int serviceStates = status.serviceStateShown;
        Test().TestKey();
        EXPECT_EQ(MessagesAfter(QStringLiteral("Електронний ключ недоступний.")), c.guidance);
        EXPECT_EQ(hooks.pollingStops, pollingStops + 1) << "the exchange's polling stops";
        EXPECT_EQ(status.serviceStateShown, serviceStates + 1);
        EXPECT_EQ(session.KeyOwnerInfo.Filled, 0);
    }
}

// How the key line shows a key read without owner data is the window's (key_window_test).

TEST_F(KeyTestTest, KeyDataReadsQuietlyOnlyWithoutAKey)
{
    library.Codes["EUReadPrivateKeyFile"] = 24;
    Test().ShowKeyData();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 2) << "the user's password, then the trial of every user";
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Електронний ключ недоступний."));
    EXPECT_TRUE(status.messages.empty()) << "no message line";

    // With the scripted code gone the user's password fits at the first attempt, so this call adds
    // one read, from 2 to 3.
    library.Codes.clear();
    Test().ShowKeyData();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 3);
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Компанія       : Organisation"));
    // The key is available now, so its data is shown without another read.
    Test().ShowKeyData();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 3);
}

} // namespace
