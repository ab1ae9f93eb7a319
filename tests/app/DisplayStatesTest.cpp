/*
 * Drives the program's window from one display state to another and compares what the user reads
 * with written-out expectations. Each row of a table gives a setup, an event, the state expected
 * afterwards and how many key file reads the event may make; one parameterized test runs the rows
 * in that order. The other tests cover what a row cannot hold: texts shown during a read, journal
 * lines, stop notices, late replies, the endpoint mode and messages from other threads. Replies
 * are imitated by setting the exchange step and then asking the display to refresh, so both calls
 * are needed, in that order.
 */
#include "support/ProgramFixture.h"

#include <functional>
#include <thread>

namespace {

// What the user sees of a display state, written out as the user reads it.
struct Seen {
    // The texts are UTF-8 bytes, so they must go through QString::fromUtf8 before a comparison.
    const char* banner;
    QColor color;
    const char* button;
    // The caption is the part of the window title after Prefix, while the title is the whole
    // application title and also its hint.
    const char* caption;
    const char* title;
};

const QColor Green(0, 128, 0);
const QColor Red(255, 0, 0);
// Stands before the caption in the window title outside the endpoint mode. The application title
// and hint are compared without it.
const QString Prefix = QStringLiteral("Тарвелин - Квіллмарк (Версія 2.6) - ");

// The two leading spaces belong to the expected banner, because the label's text is compared
// exactly.
const Seen Running { "  ПРАЦЮЄ", Green, "ЗУПИНИТИ", "Працює", "Працює" };
const Seen NoConnection { "  НЕМАЄ ЗВ'ЯЗКУ", Green, "ЗУПИНИТИ", "Немає зв'якзу", "Немає зв'якзу" };
const Seen KeyAvailable { "КЛЮЧ ДОСТУПНИЙ", Green, "УРУХОМИТИ", "Ключ доступний", "Ключ доступний" };
const Seen KeyUnavailable { "КЛЮЧ НЕДОСТУПНИЙ", Red, "УРУХОМИТИ", "Ключ недоступний", "Ключ недоступний" };
// Here caption and title differ: the title shortens one word. The green equals the colour of
// KeyAvailable, the state that the stop before it leaves.
const Seen NeedsRegistration { "Ключ вимагає реєстрації", Green, "УРУХОМИТИ",
    "Ключ не зареєстровано в інформаційній системі терміналу",
    "Ключ не зареєстровано в інф. системі терміналу" };

// The helpers are public because the table's steps are free functions and lambdas that receive the
// fixture from outside.
class DisplayStatesTest : public ProgramFixture {
public:
    // Uses EXPECT throughout, so one wrong text does not hide the others in the test's output.
    void ExpectSeen(const Seen& expected)
    {
        EXPECT_EQ(Form().CurrentStateLabel->text(), QString::fromUtf8(expected.banner));
        EXPECT_EQ(Form().BannerColor(), expected.color);
        EXPECT_EQ(Form().ONButton->text(), QString::fromUtf8(expected.button));
        EXPECT_EQ(Form().windowTitle(), Prefix + QString::fromUtf8(expected.caption));
        EXPECT_EQ(ApplicationTitle::Title(), QString::fromUtf8(expected.title));
        EXPECT_EQ(ApplicationTitle::Hint(), QString::fromUtf8(expected.title));
    }
    void PressON() { Form().ONButton->click(); }
    // Puts the exchange into its failed step by hand and refreshes the display, which needs no
    // real request.
    void ReplyFails()
    {
        program->Exchange().SetStep(ServerExchange::StepGetRequestError);
        program->Display().ShowRunningState();
    }
    // The counterpart of ReplyFails. It only asks for a refresh, so after a stop it must not turn
    // the display to running by itself.
    void ReplySucceeds()
    {
        program->Exchange().SetStep(ServerExchange::StepIdle);
        program->Display().ShowRunningState();
    }
    // The key has to be in place before Show, because showing the window is what reads it. In the
    // opposite order the window comes up with the key unavailable and a press of the button is
    // needed.
    void StartRunning()
    {
        GiveKeyUser();
        Show();
    }
    void StartWithoutKey() { Show(); }
};

// One row of the table. The state before the event is produced by running from, not checked on its
// own.
struct Transition {
    const char* name;
    std::function<void(DisplayStatesTest&)> from;
    std::function<void(DisplayStatesTest&)> event;
    // Points at one of the constants above, which live as long as the table does.
    const Seen* to;
    int keyReads; // reads made by the event
};

void PressON(DisplayStatesTest& t)
{
    t.PressON();
}
// The setup for rows whose event is the first showing of the window.
void Nothing(DisplayStatesTest&) { }
void StartRunning(DisplayStatesTest& t)
{
    t.StartRunning();
}
void StartWithoutKey(DisplayStatesTest& t)
{
    t.StartWithoutKey();
}
void StopWithButton(DisplayStatesTest& t)
{
    t.StartRunning();
    t.PressON();
}
void LoseConnection(DisplayStatesTest& t)
{
    t.StartRunning();
    t.ReplyFails();
}
// Stops the service before forcing the state, so that the later press of the button is a start and
// not a stop.
void RegistrationNeeded(DisplayStatesTest& t)
{
    t.StartRunning();
    t.program->Control().StopService();
    t.program->Display().ShowState(DisplayState::KeyNeedsRegistration);
}

// The read counts tell a fresh key from a kept one. KeyUnavailableStartSucceeds expects 1, since
// the key arrives only after the window is shown and the press must read it. KeyAvailableStart
// expects 0, since the key read at the first showing is still held after the stop.
const Transition Transitions[] = {
    { "ShownKeyRead", Nothing, StartRunning, &Running, 1 },
    { "ShownKeyReadFails", Nothing, StartWithoutKey, &KeyUnavailable, 0 },
    { "KeyUnavailableStartSucceeds",
        [](DisplayStatesTest& t) {
            // The window is shown first so that it finds no key; the key given afterwards waits
            // for the button.
            t.StartWithoutKey();
            t.GiveKeyUser();
        },
        PressON, &Running, 1 },
    { "KeyUnavailableStartFails", StartWithoutKey, PressON, &KeyUnavailable, 0 },
    { "KeyAvailableStart", StopWithButton, PressON, &Running, 0 },
    { "RunningStop", StartRunning, PressON, &KeyAvailable, 0 },
    { "RunningRequestFails", StartRunning, [](DisplayStatesTest& t) { t.ReplyFails(); }, &NoConnection, 0 },
    { "NoConnectionRequestSucceeds", LoseConnection, [](DisplayStatesTest& t) { t.ReplySucceeds(); },
        &Running, 0 },
    { "NoConnectionStop", LoseConnection, PressON, &KeyAvailable, 0 },
    { "RunningServiceStopped", StartRunning, [](DisplayStatesTest& t) { t.program->Control().StopService(); },
        &KeyAvailable, 0 },
    { "NeedsRegistrationStart", RegistrationNeeded, PressON, &Running, 0 },
};

// Derives from the fixture as well as the parameter interface, so that a test can pass itself to
// the row's steps.
class DisplayTransitionTest : public DisplayStatesTest, public ::testing::WithParamInterface<Transition> { };

TEST_P(DisplayTransitionTest, ShowsTheStateTheEventLeadsTo)
{
    const Transition& row = GetParam();
    row.from(*this);
    // Taken between setup and event, so reads made by the setup do not count. For RunningStop the
    // setup reads once and the difference is still 0.
    const int readsBefore = Count("EUReadPrivateKeyFile");
    row.event(*this);
    ExpectSeen(*row.to);
    EXPECT_EQ(Count("EUReadPrivateKeyFile") - readsBefore, row.keyReads);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(OutsideEndpointMode, DisplayTransitionTest, ::testing::ValuesIn(Transitions),
    [](const ::testing::TestParamInfo<Transition>& row) { return std::string(row.param.name); });

TEST_F(DisplayStatesTest, KeyNeedsRegistrationKeepsTheBannerColourOfTheStop)
{
    StartRunning();
    program->Control().StopService();
    program->Display().ShowState(DisplayState::KeyNeedsRegistration);
    ExpectSeen(NeedsRegistration);
}

TEST_F(DisplayStatesTest, StartShowsReadingKeyDuringTheRead)
{
    // Shown before the key exists, so that the read happens inside the button press below and not
    // here.
    Show();
    GiveKeyUser();
    QString bannerDuringRead;
    QString buttonDuringRead;
    // The texts are gathered inside the read, because by the time PressON returns the window
    // already shows the running state.
    library.OnRead = [&] {
        bannerDuringRead = Form().CurrentStateLabel->text();
        buttonDuringRead = Form().ONButton->text();
    };
    PressON();
    EXPECT_EQ(bannerDuringRead, QStringLiteral("ЗЧИТУВАННЯ КЛЮЧА..."));
    EXPECT_EQ(buttonDuringRead, QStringLiteral("УРУХОМЛЕННЯ..."));
    ExpectSeen(Running);
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Обмін даними розпочато."));
}

// The count goes 1 after the first showing, 2 after the failed start, and stays 2 when the state
// is shown again while the banner is already red.
TEST_F(DisplayStatesTest, RedBannerLatchesSoAFailureGivesOneStopLine)
{
    Show();
    ExpectSeen(KeyUnavailable);
    auto stopLines = [this] { return JournalMessages().count(QStringLiteral("Обмін даними зупинено.")); };
    EXPECT_EQ(stopLines(), 1);
    // A failed start is reported by the key read and by the start itself: one stop line.
    PressON();
    EXPECT_EQ(stopLines(), 2);
    program->Display().ShowServiceState();
    EXPECT_EQ(stopLines(), 2);
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Електронний ключ недоступний."));
    ExpectSeen(KeyUnavailable);
}

// The switch stays on through a stop by the button, while the command timer goes off. The second
// press can therefore start the exchange again without the switch being touched.
TEST_F(DisplayStatesTest, StoppingWithTheButtonSendsOneNoticeAndKeepsTheSwitch)
{
    StartRunning();
    const int before = Count("SendHTTPStop");
    PressON();
    EXPECT_EQ(Count("SendHTTPStop") - before, 1);
    EXPECT_TRUE(Form().ActivateDataExchange->isChecked());
    EXPECT_FALSE(Form().CommandTimer->Enabled());
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Обмін даними зупинено."));
    PressON();
    EXPECT_TRUE(Form().CommandTimer->Enabled());
    EXPECT_TRUE(Form().ActivateDataExchange->isChecked());
    EXPECT_EQ(Form().HTTPStateLabel->text(), QStringLiteral("Idle"));
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Обмін даними розпочато."));
}

// Unlike the button, StopService also turns the switch off, and two notices go out instead of one.
TEST_F(DisplayStatesTest, StopServiceWhileTheSwitchIsOnSendsTwoNotices)
{
    StartRunning();
    const int before = Count("SendHTTPStop");
    program->Control().StopService();
    EXPECT_EQ(Count("SendHTTPStop") - before, 2);
    EXPECT_FALSE(Form().ActivateDataExchange->isChecked());
}

TEST_F(DisplayStatesTest, ALateReplyAfterAStopDoesNotBringBackRunning)
{
    StartRunning();
    PressON();
    // Sets the idle step and refreshes just as a successful reply does, but with the service
    // already stopped.
    ReplySucceeds();
    ExpectSeen(KeyAvailable);
}

TEST_F(DisplayStatesTest, EndpointModeShowsOnlyTheEndpointStates)
{
    struct Case {
        const char* port;
        bool key;
        const char* banner;
        QColor color;
        const char* caption;
        const char* title;
    };
    // The cases share one window, so each must overwrite everything the one before it left, such
    // as red after two greens. An empty port keeps the trailing space of the texts. Without a key
    // the caption carries the version and the title does not.
    const Case cases[] = {
        { "8080", true, "ПРАЦЮЄ на порту 8080", Green, "HTTP-Server Mode (version 2.6) on port 8080",
            "HTTP-Server on port 8080" },
        { "", true, "ПРАЦЮЄ на порту ", Green, "HTTP-Server Mode (version 2.6) on port ",
            "HTTP-Server on port " },
        { "8080", false, "КЛЮЧ НЕДОСТУПНИЙ", Red,
            "Ключ недоступний - HTTP-Server Mode (version 2.6) on port 8080",
            "Ключ недоступний - HTTP-Server Mode on port 8080" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banner);
        State().HttpServerMode = true;
        State().HttpServerPortWord = QString::fromUtf8(c.port);
        // Marks the key as present or absent directly, so no key file is read for these cases.
        Session().KeyOwnerInfo.Filled = c.key ? 1 : 0;
        program->Display().ShowServiceState();
        EXPECT_EQ(Form().CurrentStateLabel->text(), QString::fromUtf8(c.banner));
        EXPECT_EQ(Form().BannerColor(), c.color);
        EXPECT_EQ(Form().ONButton->text(), QStringLiteral("AUTO"));
        EXPECT_EQ(Form().windowTitle(), QString::fromUtf8(c.caption));
        EXPECT_EQ(ApplicationTitle::Title(), QString::fromUtf8(c.title));
        EXPECT_EQ(ApplicationTitle::Hint(), QString::fromUtf8(c.title));
    }
}

} // namespace

// A connection's thread that asks again for the message it asked for last does not wake the GUI
// thread; the line must still end up with the last message asked for, whichever thread asked.
TEST_F(DisplayStatesTest, TheMessageLineShowsTheLastMessageAskedForFromAnyThread)
{
    Show();
    const QString keyLine = QStringLiteral("Ключ № 1\r\nВласник: Тест");
    const QString other = QStringLiteral("Інше");
    const auto fromThread = [this](const QString& Text, StatusColor Color) {
        // The thread has ended before the caller goes on, so the order of requests is fixed, while
        // the GUI thread has not yet run its event loop.
        std::thread([&] { program->Display().ShowMessage(Text, Color); }).join();
    };
    fromThread(keyLine, StatusColor::Green);
    QCoreApplication::processEvents();
    EXPECT_EQ(Form().CurrentMessageLabel->text(), keyLine);

    // The GUI thread changes the line in between. The other thread then repeats its own last
    // request, which must still replace this text.
    program->Display().ShowMessage(other, StatusColor::Red);
    fromThread(keyLine, StatusColor::Green);
    QCoreApplication::processEvents();
    EXPECT_EQ(Form().CurrentMessageLabel->text(), keyLine);

    // Three requests pile up before the loop turns once. The first and last have the same text but
    // different colours, so the colour check shows that the last request won, not the first.
    fromThread(keyLine, StatusColor::Red);
    fromThread(other, StatusColor::Green);
    fromThread(keyLine, StatusColor::Green);
    QCoreApplication::processEvents();
    EXPECT_EQ(Form().CurrentMessageLabel->text(), keyLine);
    EXPECT_EQ(Form().MessageColor(), Green);
}
