/*
 * Drives the company exchange through whole conversations with a scripted server and checks what
 * it sends, shows, journals and does next. A test turns the switch on, ticks the poll timer by
 * hand, and then raises the outcome of the GET itself through Reply or Fail. Posts run inside that
 * call and take their answers from the client's script, so those answers must be queued before the
 * reply is raised. The step ties it together: a tick polls from Idle, waits while a poll is
 * unanswered, and counts down a pause after a failure.
 */
#include "core/EightBitText.h"
#include "core/Numbers.h"
#include "server_exchange/Deployment.h"
#include "server_exchange/ExchangeFixture.h"
#include "signing/Base64.h"

#include <QCoreApplication>

#include <limits>
#include <map>
#include <thread>

namespace {

// The address already carries a query, so the expected URLs below append their parameters with an
// ampersand.
const QString Base = QStringLiteral("https://srv.example/exchange?client=t");

// The exchange with a readable key, on a scripted client, with an alternative address.
class ExchangeTest : public ExchangeFixture {
public:
    // The key user must exist before the switch is turned on, because the start reads the key.
    // With the window's poll interval of 5000, the error interval of 60000 gives a pause of 13
    // ticks.
    ExchangeTest()
    {
        GiveKeyUser();
        exchange.SetAlternativeAddress(Base);
        exchange.SetServerErrorInterval(60000);
    }

    // The step, and the caption that follows it.
    QString Step()
    {
        // Checked here so that each test asking for the step also proves that the caption has kept
        // up with it.
        EXPECT_EQ(window.stepCaption, exchange.Step());
        return exchange.Step();
    }
    QString Message() { return display.LastMessage(); }
    // What the message line held before an action: with no message since, a key line shown since
    // is what it shows.
    struct MessageMark {
        std::size_t messages;
        int keyLines;
    };
    MessageMark Mark() const { return { display.messages.size(), display.keyLinesShown }; }
    bool KeyLineShownSince(MessageMark Before) const
    {
        // Both counters are needed: a message shown after the mark makes the answer false even if
        // a key line was shown as well, since the message might be what the user sees last.
        return display.messages.size() == Before.messages && display.keyLinesShown > Before.keyLines;
    }
    QStringList JournalMessages() { return journal.Lines(); }
    QString JournalText() { return journal.Lines().join(QLatin1Char('\n')); }
    // Whether the exchange runs, and the poll timer that follows it.
    bool Runs()
    {
        EXPECT_EQ(window.polling, exchange.Runs());
        return exchange.Runs();
    }
    void StartExchange()
    {
        // The window calls its handler on a change alone, so with the switch already on this line
        // does nothing and a loop may call StartExchange again. The step must then be Idle
        // already. Clearing the journal drops the lines of the start, so that tests compare just
        // what follows.
        window.SetExchangeSwitch(true);
        ASSERT_TRUE(session.KeyAvailable());
        ASSERT_EQ(Step(), QStringLiteral("Idle"));
        journal.Clear();
    }
    void Tick() { exchange.PollTick(); }
    void Reply(const QString& Body, int Status = 200, const QString& Text = QStringLiteral("OK"))
    {
        exchange.RequestCompleted({ Status, Text, QString(), Body });
    }
    void Fail(const QString& Failure, bool Connection)
    {
        // The same two events in the same order as the scripted client raises for a post without a
        // reply. The first handles the failure, the second adds the exception line to the journal.
        exchange.RequestFailed(Failure, Connection);
        exchange.RequestThrew(Failure);
    }
    static QString Poll(const QString& State = QStringLiteral("Active"))
    {
        // The whole URL is compared as text, so the order of the parameters matters as much as
        // their values. The stop notice is the same request with another State.
        return Base + QStringLiteral("&Func=Quillmark_GetRequest&Key=0123ABCD&State=") + State
            + QStringLiteral("&Version=02.06");
    }
    static QString ErrorBody(const QString& Text)
    {
        // The expected text makes the same trip through the eight-bit code page as a posted body
        // decoded by PostedText, so a character that the code page changes is changed on both
        // sides of the comparison.
        return QString::fromStdString(cp1251::ToUtf8(
            TextTo8Bit(QStringLiteral("ERROR\r\nКвіллмарк клієнта : ") + Text + QStringLiteral("\r\n"))));
    }
    QString PostedText(std::size_t Index) const
    {
        // The checked access throws on a missing post, which fails the test instead of reading
        // past the end of the list.
        return QString::fromStdString(cp1251::ToUtf8(client->Posts.at(Index).Body.toStdString()));
    }
};

TEST_F(ExchangeTest, TickPollsOnceAndWaitsForTheReply)
{
    StartExchange();
    Tick();
    EXPECT_EQ(client->Gets, QStringList { Poll() });
    EXPECT_EQ(Step(), QStringLiteral("WaitGetRequest"));
    // The default response timeout in milliseconds, handed to the client by the time the poll is
    // sent.
    EXPECT_EQ(client->Timeout, 360000);
    EXPECT_EQ(exchange.KeyRegistrationText(),
        QStringLiteral("ключ №: 0123ABCD зареєстровано на Owner від Organisation"));
    EXPECT_TRUE(exchange.ServerRequestUrl().isEmpty());
    Tick();
    Tick();
    EXPECT_EQ(client->Gets.size(), 1) << "no second poll while the first is unanswered";

    Reply(QString());
    EXPECT_EQ(Step(), QStringLiteral("Idle")) << "an empty reply only returns the step";
    Tick();
    EXPECT_EQ(client->Gets.size(), 2);

    // The switch turned off sends the stop notice, whose reply is then ignored.
    window.SetExchangeSwitch(false);
    // Turning the switch off sends one more GET, and its reply arrives in the step
    // StopNetworkExchange. The signing command below must then sign nothing, and the failure
    // leaves just the exception line: no pause, no change of step.
    EXPECT_EQ(client->Gets.last(), Poll(QStringLiteral("Not active")));
    EXPECT_EQ(Step(), QStringLiteral("StopNetworkExchange"));
    journal.Clear();
    Reply(QStringLiteral("FORSIGNING\r\ndata\r\npw\r\n"));
    Fail(QStringLiteral("збій"), true);
    EXPECT_EQ(JournalMessages(), QStringList { "NMHTTPClientRequestException(): Message=збій" });
    EXPECT_EQ(Step(), QStringLiteral("StopNetworkExchange"));
    EXPECT_EQ(exchange.ServerNumber(), 1);
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
}

TEST_F(ExchangeTest, SwitchAndStopWhileAPollIsOutstanding)
{
    StartExchange();
    Tick();
    // The switch turned on again makes the step Idle: the next tick polls without waiting.
    window.SetExchangeSwitch(false);
    window.SetExchangeSwitch(true);
    Tick();
    // The filter is case-sensitive and passes over the stop notice, whose state reads "Not
    // active". The two matches are therefore the poll before the switch was turned off and the one
    // after it was turned on again.
    EXPECT_EQ(client->Gets.filter(QStringLiteral("State=Active")).size(), 2);

    // A stop with the switch on sends the notice twice: from the switch's handler and the stop.
    client->Gets.clear();
    hooks.StopService();
    EXPECT_EQ(client->Gets,
        QStringList({ Poll(QStringLiteral("Not active")), Poll(QStringLiteral("Not active")) }));
    EXPECT_FALSE(Runs());
}

TEST_F(ExchangeTest, PollWithoutReadableKeyStopsWithoutStopNotice)
{
    StartExchange();
    // Emptying the owner data makes the next tick read the key again, and the changed list of good
    // passwords makes that read fail. The empty list of GETs then proves two things: no poll was
    // sent, and the stop that followed sent no notice either.
    session.KeyOwnerInfo.Filled = 0;
    library.GoodPasswords = { "other" };
    Tick();
    EXPECT_TRUE(client->Gets.isEmpty());
    EXPECT_TRUE(JournalMessages().contains(QStringLiteral("Електронний ключ недоступний.")));
    EXPECT_FALSE(Runs());
    EXPECT_FALSE(window.switchOn);
}

TEST_F(ExchangeTest, PauseCounterAfterAFailure)
{
    struct Case {
        int errorInterval;
        int timerInterval;
        int counter;
    };
    // The counter is the error interval divided by the timer interval, rounded down, plus one:
    // 60000 / 5000 + 1 = 13, and 60000 / 7000 gives 8 + 1 = 9. It is kept within 1 and the largest
    // int: -60000 / 5000 + 1 would be -11 and becomes 1, and the last case would overflow when one
    // is added.
    for (const Case c : { Case { 60000, 5000, 13 }, { 60000, 7000, 9 }, { 4999, 5000, 1 }, { 0, 5000, 1 },
             { -60000, 5000, 1 }, { std::numeric_limits<int>::max(), 1, std::numeric_limits<int>::max() } }) {
        exchange.SetServerErrorInterval(c.errorInterval);
        window.SetPollInterval(c.timerInterval);
        exchange.SetNetworkDelayOnNetworkError();
        EXPECT_EQ(exchange.SkipTicks(), c.counter) << c.errorInterval << "/" << c.timerInterval;
    }

    // 13 ticks count down (verbose: Skip=13 ... Skip=1), the 13th returns to Idle, the 14th polls.
    exchange.SetServerErrorInterval(60000);
    // The table above ended with a huge counter and a timer interval of 1; both are put back
    // before the real countdown.
    exchange.SetSkipTicks(0);
    window.SetPollInterval(5000);
    StartExchange();
    Tick();
    window.verbose = true;
    Fail(QStringLiteral("Час очікування минув"), true);
    journal.Clear();
    for (int i = 0; i < 13; ++i) {
        // The step is checked before each tick, so the error step must last through all 13 of
        // them. The tick that ends the pause returns to Idle without polling, which is why the
        // number of GETs is still 1 after the loop.
        EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
        Tick();
    }
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
    EXPECT_EQ(client->Gets.size(), 1);
    QStringList skips;
    for (int i = 13; i >= 1; --i)
        skips << QStringLiteral("Skip=") + QString::number(i);
    EXPECT_EQ(JournalMessages(), skips);
    Tick();
    EXPECT_EQ(client->Gets.size(), 2);
}

TEST_F(ExchangeTest, NegativePauseFromTheServerNeverStopsPolling)
{
    // The server sends a negative pause; a network failure follows: polling must resume.
    window.SetPollInterval(5000);
    StartExchange();
    Tick();
    Reply(QStringLiteral("Idle\r\nCheckInterval=5000\r\nServerErrorInterval=-5000\r\nResponseTimeout=0\r\n"
                         "UpdateVersionWarning=02.06\r\nMinimumAllowedVersion=02.06"));
    EXPECT_EQ(exchange.ServerErrorInterval(), 60000) << "ignored like 0";
    // Set directly, the value gets past the check that the reply's settings go through. The pause
    // must therefore hold by itself: -5000 / 5000 + 1 is 0, and the counter is raised to 1.
    exchange.SetServerErrorInterval(-5000); // as a settings file may hold it
    Tick();
    Fail(QStringLiteral("немає зв'язку"), false);
    const auto polls = client->Gets.size();
    // The first tick uses up the pause and returns to Idle, the second polls, and the third waits
    // for the reply. That makes one more GET, not two.
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_EQ(client->Gets.size(), polls + 1) << "one tick skipped, then the next poll";
}

// No address to ask: the message line and the journal say why (no deployment file, with where it
// was looked for; or a file without that server), nothing is sent, and the poll waits as after a
// failure. The stop notice has nowhere to go.
TEST_F(ExchangeTest, WithoutAnAddressItSaysWhyAndSendsNothing)
{
    exchange.SetAlternativeAddress(QString());
    deployment::CompanyServers none;
    none.Searched = QStringList { QStringLiteral("/opt/q/deployment.ini"),
        QStringLiteral("/etc/quillmark/deployment.ini") };
    // The two tables differ in File alone. A table without a file name gets the message that lists
    // the searched places; one with a name gets the message about the missing server.
    deployment::CompanyServers withoutServer1 = none;
    withoutServer1.File = QStringLiteral("/etc/quillmark/deployment.ini");
    const struct {
        deployment::CompanyServers servers;
        QString why;
    } cases[] = {
        { none,
            QStringLiteral("Файл розгортання не знайдено, адреси серверів компанії не задано. Шукали: "
                           "/opt/q/deployment.ini, /etc/quillmark/deployment.ini.") },
        { withoutServer1,
            QStringLiteral("У файлі розгортання /etc/quillmark/deployment.ini не задано адресу сервера 1.") },
    };
    for (const auto& c : cases) {
        exchange.UseServers(c.servers);
        // Each case begins without the step and the pause that the case before it left behind.
        exchange.SetStep(QStringLiteral("Idle"));
        exchange.SetSkipTicks(0);
        StartExchange();
        Tick();
        EXPECT_TRUE(client->Gets.isEmpty());
        EXPECT_EQ(Message(), c.why);
        EXPECT_EQ(JournalMessages(), QStringList { c.why });
        EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
        EXPECT_GT(exchange.SkipTicks(), 0) << "asked again only after the pause";
        // The stop also turns the switch off, so that StartExchange in the next round is a real
        // change and starts the exchange anew.
        exchange.StopService();
        EXPECT_TRUE(client->Gets.isEmpty()) << "no stop notice to nowhere";
    }
    // A file with server 1 only: from server 2 the exchange moves on, and so comes back to 1.
    withoutServer1.Addresses[1] = deployment::EncodeMaskedHex(Base);
    exchange.UseServers(withoutServer1);
    exchange.SetServerNumber(2);
    exchange.SetStep(QStringLiteral("Idle"));
    exchange.SetSkipTicks(0);
    StartExchange();
    Tick();
    EXPECT_EQ(Message(),
        QStringLiteral("У файлі розгортання /etc/quillmark/deployment.ini не задано адресу сервера 2."));
    EXPECT_EQ(exchange.ServerNumber(), 3);
    EXPECT_EQ(window.serverNumber, 3);
}

TEST_F(ExchangeTest, FailuresSwitchServersByTheRules)
{
    // An alternative address would hold the server number still, so it is emptied first.
    exchange.SetAlternativeAddress(QString());
    struct Case {
        int status; // 0: a failure without reply
        bool connection;
        int before;
        int after;
    };
    // The cases form a chain: the server after one case is the server before the next, so their
    // order can't be changed freely. A connection failure and the statuses 404, 502, 503 and 504
    // move to the next server, with 1 following 3. Status 500 and a failure that is not one of
    // connection stay on the same server.
    const Case cases[] = {
        { 500, false, 1, 1 },
        { 502, false, 1, 2 },
        { 404, false, 2, 3 },
        { 0, true, 3, 1 },
        { 0, false, 1, 1 },
        { 0, true, 1, 2 },
        { 503, false, 2, 3 },
        { 504, false, 3, 1 },
    };
    StartExchange();
    for (const Case& c : cases) {
        ASSERT_EQ(exchange.ServerNumber(), c.before);
        journal.Clear();
        const int shown = display.runningStateShown;
        // The waiting step is set by hand because there is no address to poll: a tick would fail
        // by itself, before the outcome under test could be raised.
        exchange.SetStep(ServerExchange::StepWaitGetRequest);
        if (c.status != 0) {
            Reply(QStringLiteral("<html>"), c.status, QStringLiteral("Status"));
            EXPECT_EQ(JournalMessages().first(),
                QStringLiteral("Помилка обміну із сервером %1 : [%2] - Status").arg(c.before).arg(c.status));
            EXPECT_EQ(Message(),
                QStringLiteral("Помилка обміну із сервером %1 \r\n[%2] - Status")
                    .arg(c.before)
                    .arg(c.status));
        } else {
            Fail(QStringLiteral("немає зв'язку"), c.connection);
            EXPECT_EQ(JournalMessages(),
                QStringList({ QStringLiteral("Помилка обміну із сервером %1 : немає зв'язку").arg(c.before),
                    QStringLiteral("NMHTTPClientRequestException(): Message=немає зв'язку") }));
        }
        EXPECT_EQ(exchange.ServerNumber(), c.after) << c.status << " on " << c.before;
        // The window's number is compared separately, since the label has to follow the exchange
        // also when the server changes during error handling.
        EXPECT_EQ(window.serverNumber, c.after);
        EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
        // The display shows "no connection" for the error step.
        EXPECT_GT(display.runningStateShown, shown);
    }

    // With an alternative address nothing moves, but the label is still rewritten.
    exchange.SetAlternativeAddress(Base);
    exchange.SetServerNumber(2);
    // A wrong number is put into the label so that its rewriting can be seen. Both outcomes below
    // would move the server on if the alternative address did not hold it at 2.
    window.serverNumber = 0;
    Reply(QString(), 502, QStringLiteral("Bad Gateway"));
    Fail(QStringLiteral("x"), true);
    EXPECT_EQ(exchange.ServerNumber(), 2);
    EXPECT_EQ(window.serverNumber, 2);

    // A reply with status 200 to the next poll brings the display back to running.
    exchange.SetStep(ServerExchange::StepWaitGetRequest);
    const int shown = display.runningStateShown;
    // One line is enough to bring the step back to Idle; the settings need all six lines of an
    // Idle reply.
    Reply(QStringLiteral("Idle"));
    EXPECT_GT(display.runningStateShown, shown);
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
}

TEST_F(ExchangeTest, ReplyLinesAndPasswordHiddenInTheJournal)
{
    // The pair CR LF counts as one line break, and a lone CR or LF counts as one too. A break at
    // the very end adds no line, but an empty line in the middle is kept: signing commands are
    // read by line position, so dropping it would take the password for the data.
    const std::pair<const char*, QStringList> cases[] = {
        { "", {} },
        { "a", { "a" } },
        { "a\r\n", { "a" } },
        { "a\r\n\r\nb", { "a", "", "b" } },
        { "a\rb\nc\r\n", { "a", "b", "c" } },
        { "\n", { "" } },
    };
    for (const auto& [reply, lines] : cases)
        EXPECT_EQ(ServerExchange::ReplyLines(QString::fromUtf8(reply)), lines) << reply;
    // The third line of a signing command is the password. It is removed whole, and the lines
    // after it stay.
    EXPECT_EQ(ServerExchange::WithoutPassword(QStringLiteral("FORSIGNING\r\ndata\r\nsecret\r\nmore")),
        QStringLiteral("FORSIGNING\r\ndata\r\nmore"));

    StartExchange();
    window.verbose = true;
    Tick();
    // The password is the last line here, without a line break after it, and must still be kept
    // out of the verbose journal.
    Reply(QStringLiteral("FORSIGNING\r\nдані\r\nsecret-pw"));
    EXPECT_FALSE(JournalText().contains(QStringLiteral("secret-pw")));
    EXPECT_TRUE(JournalText().contains(QStringLiteral("DoHTTPExchangeRequestCompleted() BODY=FORSIGNING")));
    EXPECT_TRUE(JournalText().contains(QStringLiteral("дані")));
}

TEST_F(ExchangeTest, VerboseLinesOfASignedDocument)
{
    StartExchange();
    window.verbose = true;
    journal.Clear();
    Tick();
    Reply(QStringLiteral("FORSIGNING\r\nдані\r\npw"));
    const QString text = JournalText();
    // The library's signature is already Base64 text. The exchange encodes that text once more for
    // the body, so the journal holds both forms.
    const QString body = base64::EncodeBytes("TUlJ");
    qsizetype at = 0;
    // The fragments must occur in this order, though other lines may stand between them. The size
    // of 4 for the four Cyrillic letters shows that the data is signed in the one-byte code page;
    // in UTF-8 it would be 8.
    for (const QString& fragment : { "HTTP GET=" + Poll(),
             QStringLiteral("ClientRequestCompleted() HTTPStateLabel.Caption=WaitGetRequest"),
             QStringLiteral("ClientRequestCompleted() AResponse.StatusCode=200  AResponse.StatusText=OK"),
             QStringLiteral("ClientRequestCompleted() AResponse.HTTPResponce.ContentAsString()=FORSIGNING"),
             QStringLiteral("DoHTTPExchangeRequestCompleted() BODY=FORSIGNING"),
             QStringLiteral("Обробка команди від сервера..."),
             QStringLiteral("--- StringList.Strings[1]=дані"), QStringLiteral("--- PCharPointer=дані"),
             QStringLiteral("--- EUSignDataContinue(DataForCryptingPointer, DataForCryptingBytes)"),
             QStringLiteral("--- DataForCryptingBytes=4"), QStringLiteral("EUSign DATA RAW=TUlJ"),
             QStringLiteral("EUSign DATA TBase64Encoding() =") + body,
             QStringLiteral("HTTPResponce.StatusText=OK CharSet="),
             QStringLiteral("Команда FORSIGNING оброблена.") }) {
        const qsizetype found = text.indexOf(fragment, at);
        ASSERT_GE(found, 0) << fragment.toStdString() << "\n" << text.toStdString();
        // The next search begins after the match, so one place in the journal can't serve two
        // fragments.
        at = found + fragment.size();
    }
    // Even the verbose journal must not have a line that begins with the password.
    EXPECT_FALSE(text.contains(QStringLiteral("\npw")));
}

TEST_F(ExchangeTest, VerboseLinesOfFailuresAndErrorReports)
{
    window.SetPollInterval(5000);
    window.proxy = { true, QStringLiteral("proxy.local"), QStringLiteral("3128") };
    StartExchange();
    window.verbose = true;
    Tick();
    Fail(QStringLiteral("немає зв'язку"), true);
    // Ends the pause at once: without these two lines the next tick would count down instead of
    // polling, and the reply would not belong to a poll.
    exchange.SetSkipTicks(0);
    exchange.SetStep(ServerExchange::StepIdle);
    Tick();
    Reply(QStringLiteral("FORSIGNING\r\ndata"));
    // An error report uses the same function name as a signature but carries no DataVersion
    // parameter, which is how the two kinds of post are told apart in these tests.
    const QString reportUrl
        = Base + QStringLiteral("&Func=Quillmark_SetSign&Key=0123ABCD&State=Active&Version=02.06");
    const QString text = JournalText();
    qsizetype at = 0;
    // The proxy line is expected twice. Its second place comes after the line about too little
    // data, so that one belongs to the POST of the report and not to the second poll.
    for (const QString& fragment : { QStringLiteral("Використовуємо проксі"), "HTTP GET=" + Poll(),
             QStringLiteral("ClientRequestError() AError=немає зв'язку"),
             QStringLiteral("ClientRequestError() HTTPStateLabel.Caption=WaitGetRequest"),
             QStringLiteral("SetNetworkDelayOnNetworkError() : ServerErrorInterval=60000"),
             QStringLiteral("SetNetworkDelayOnNetworkError() : CommandTimer.Interval=5000"),
             QStringLiteral("SetNetworkDelayOnNetworkError() : SkipTimerEventOnNetworkErrorCounter=13"),
             QStringLiteral("Помилка обміну із сервером 1 : немає зв'язку"),
             QStringLiteral("NMHTTPClientRequestException(): Message=немає зв'язку"),
             QStringLiteral("Недостатньо даних у команді FORSIGNING"),
             QStringLiteral("Використовуємо проксі"), "ReturnErrorMessageToServer() : HTTP POST=" + reportUrl,
             QStringLiteral("ReturnErrorMessageToServer() : BODY DATA=ERROR"),
             QStringLiteral("Квіллмарк клієнта : Недостатньо даних у команді FORSIGNING"),
             QStringLiteral("ClientRequestCompleted() AResponse.StatusCode=200  AResponse.StatusText=OK"),
             QStringLiteral("ReturnErrorMessageToServer() : HTTPResponce.StatusText=OK CharSet=") }) {
        const qsizetype found = text.indexOf(fragment, at);
        ASSERT_GE(found, 0) << fragment.toStdString() << "\n" << text.toStdString();
        at = found + fragment.size();
    }
}

TEST_F(ExchangeTest, IdleSettingsLines)
{
    struct Case {
        QStringList lines; // lines 2 to 6
        QString interval; // the check interval field afterwards
        int errorInterval;
        int timeout;
        QString message;
        bool stopped;
    };
    const QString update = QStringLiteral("Потрібно оновити програму із сайту компанії");
    const QString tooOld = QStringLiteral("Програма застаріла. Завантажте нову версію із сайту компанії");
    const QString keyLine = QStringLiteral("Ключ № 0123ABCD\r\nВласник: Owner");
    // Zero, negative, missing and non-numeric values leave the setting as it was, and so does a
    // number with letters after it, such as 70000garbage. Blanks around a number are accepted. The
    // check interval is shown as it was sent, with its leading zero, but cut to ten digits:
    // 1234567890123 becomes 1234567890, which still fits an int. A version equal to the program's
    // own 02.06 gives no warning; when the program is below both versions, the stop message wins
    // over the update message.
    const Case cases[] = {
        { { "CheckInterval=7000", "ServerErrorInterval=30000", "ResponseTimeout=9000",
              "UpdateVersionWarning=02.06", "MinimumAllowedVersion=02.06" },
            "7000", 30000, 9000, keyLine, false },
        { { "CheckInterval:0", "ServerErrorInterval=0", "ResponseTimeout=-5", "UpdateVersionWarning=01.99",
              "MinimumAllowedVersion=" },
            "5000", 60000, 360000, keyLine, false },
        { { "CheckInterval=abc", "ServerErrorInterval=x1", "ResponseTimeout=\t700 ",
              "UpdateVersionWarning=02.07", "MinimumAllowedVersion=02.06" },
            "5000", 60000, 700, update, false },
        { { "CheckInterval=05000", "Server=1", "Whatever", "UpdateVersionWarning=02.1",
              "MinimumAllowedVersion=02.10" },
            "05000", 60000, 360000, tooOld, true },
        { { "CheckInterval 1234567890123", "ServerErrorInterval=70000garbage", "ResponseTimeout",
              "UpdateVersionWarning=03.00", "MinimumAllowedVersion=01.00" },
            "1234567890", 60000, 360000, update, false },
    };
    for (const Case& c : cases) {
        // The settings outlive a case, so all four are put back; otherwise an ignored value could
        // not be told from one left by the case before.
        window.ShowCheckInterval(QStringLiteral("5000"));
        window.SetPollInterval(5000);
        exchange.SetServerErrorInterval(60000);
        exchange.SetResponseTimeout(360000);
        StartExchange();
        Tick();
        const MessageMark before = Mark();
        Reply(QStringLiteral("Idle\r\n") + c.lines.join(QStringLiteral("\r\n")));
        EXPECT_EQ(window.checkInterval, c.interval) << c.lines.first().toStdString();
        // The timer takes the number while the field keeps the text: 05000 in the field is a poll
        // interval of 5000.
        EXPECT_EQ(window.pollInterval, StrToIntOrZero(c.interval));
        EXPECT_EQ(exchange.ServerErrorInterval(), c.errorInterval) << c.lines[1].toStdString();
        EXPECT_EQ(exchange.ResponseTimeout(), c.timeout) << c.lines[2].toStdString();
        if (c.message == keyLine)
            EXPECT_TRUE(KeyLineShownSince(before)) << c.lines[3].toStdString();
        else
            EXPECT_EQ(Message(), c.message) << c.lines[3].toStdString();
        EXPECT_EQ(!Runs(), c.stopped) << c.lines[4].toStdString();
        if (c.stopped) {
            EXPECT_TRUE(JournalMessages().contains(tooOld));
            // After the stop the switch is off, so StartExchange in the next case turns it on
            // again and brings the step back to Idle.
            EXPECT_EQ(Step(), QStringLiteral("StopNetworkExchange"));
        }
    }

    // Five lines apply nothing.
    window.ShowCheckInterval(QStringLiteral("5000"));
    StartExchange();
    Tick();
    // The values differ from the current ones, so a change would show. Even the first settings
    // must wait for the sixth line, the minimum allowed version.
    Reply(QStringLiteral("Idle\r\nCheckInterval=7000\r\nServerErrorInterval=1\r\nResponseTimeout="
                         "1\r\nUpdateVersionWarning=09.00"));
    EXPECT_EQ(window.checkInterval, QStringLiteral("5000"));
    EXPECT_EQ(exchange.ResponseTimeout(), 360000);
}

TEST_F(ExchangeTest, NotRegisteredStopsAndAsksForRegistration)
{
    StartExchange();
    Tick();
    // This reply is recognised although more text follows the word on the same line. FORSIGNING is
    // stricter and must be the whole line, as the next test shows with a trailing space.
    Reply(QStringLiteral("NOTREGISTERED key 0123ABCD"));
    EXPECT_EQ(JournalMessages().mid(0, 5),
        QStringList({ "", "Ключ № 0123ABCD", "виданий на ім'я Owner",
            "не зареєстрований в інформаційній системі терміналу.",
            "Зверніться до групи обліку для реєстрації даного ключа." }));
    EXPECT_FALSE(Runs());
    // The stop comes from the server's own answer, and the server still gets the stop notice.
    EXPECT_EQ(client->Gets.last(), Poll(QStringLiteral("Not active")));
    ASSERT_FALSE(display.States().empty());
    EXPECT_EQ(display.States().back(), DisplayState::KeyNeedsRegistration);
    EXPECT_EQ(Message(), QStringLiteral("Ключ не зареєстровано в інформаційній системі терміналу"));
    EXPECT_EQ(Step(), QStringLiteral("StopNetworkExchange"));
}

TEST_F(ExchangeTest, OtherRepliesAreNotCommands)
{
    StartExchange();
    // Each reply comes close to a command: a space too many, the wrong case, a page of HTML, a
    // line that is empty. They must end in Idle, since another step would keep the next tick from
    // polling.
    for (const char* reply :
        { "FORSIGNING \r\ndata\r\npw", "forsigning\r\ndata\r\npw", "<html>error</html>", "\r\n" }) {
        Tick();
        Reply(QString::fromUtf8(reply));
        EXPECT_EQ(Step(), QStringLiteral("Idle")) << reply;
    }
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    EXPECT_TRUE(client->Posts.empty());
}

TEST_F(ExchangeTest, DocumentIsSignedAndPostedEncodedTwice)
{
    StartExchange();
    Tick();
    // Queued before the reply is raised, because the post takes place inside that call. The last
    // two lines just fill the places of the two versions, so that the reply has the six lines
    // needed for its settings to apply.
    client->PostReplies.push_back(ScriptedExchangeClient::Ok(QStringLiteral(
        "Idle\r\nCheckInterval=6000\r\nServerErrorInterval=1\r\nResponseTimeout=1\r\nU\r\nM")));
    const MessageMark before = Mark();
    Reply(QStringLiteral("FORSIGNING\r\nРахунок № 5\r\npw\r\n"));
    ASSERT_EQ(client->Posts.size(), 1u);
    EXPECT_EQ(client->Posts[0].Url,
        Base
            + QStringLiteral(
                "&Func=Quillmark_SetSign&Key=0123ABCD&State=Active&DataVersion=2&Version=02.06"));
    // Decoding once gives the library's signature, which is still Base64 text: the server has to
    // decode twice.
    EXPECT_EQ(base64::Decode(QString::fromLatin1(client->Posts[0].Body)), QByteArray("TUlJ"));
    // The first command reads the key twice (a new password), and signs.
    EXPECT_EQ(JournalMessages(),
        QStringList({ "Обробка команди від сервера...", "Зчитування ключа...", "Ключ готовий до роботи.",
            "Зчитування ключа...", "Ключ готовий до роботи.", "Команда FORSIGNING оброблена." }));
    EXPECT_EQ(window.checkInterval, QStringLiteral("6000")) << "the post's Idle reply is applied";
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
    EXPECT_TRUE(KeyLineShownSince(before)) << "the message line shows the key";
    EXPECT_EQ(Count("EUSignDataContinue"), 1);

    // A post answered with 500: the client's line and the processing's own line, a pause.
    Tick();
    client->PostReplies.push_back(
        ExchangeReply { 500, QStringLiteral("Internal Server Error"), QString(), QString() });
    journal.Clear();
    // The document line is empty, yet the command goes as far as the post. The key is read once
    // this time, because the password is the one already in use, and the closing line about a
    // processed command does not appear.
    Reply(QStringLiteral("FORSIGNING\r\n\r\npw"));
    EXPECT_EQ(JournalMessages(),
        QStringList({ "Обробка команди від сервера...", "Зчитування ключа...", "Ключ готовий до роботи.",
            "Помилка обміну із сервером 1 : [500] - Internal Server Error",
            "Помилка обміну із сервером 1 під час отримання даних: Internal Server Error" }));
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));

    // A post that fails without a reply: the client's lines only.
    exchange.SetSkipTicks(0);
    exchange.SetStep(ServerExchange::StepIdle);
    Tick();
    client->PostReplies.push_back(std::nullopt);
    journal.Clear();
    Reply(QStringLiteral("FORSIGNING\r\nx\r\npw"));
    // The first three lines are the start of the command and its key read. After them come the
    // client's two lines, with no line from the processing, which got no reply to judge.
    EXPECT_EQ(JournalMessages().mid(3),
        QStringList({ "Помилка обміну із сервером 1 : Не вдалося з'єднатися із сервером",
            "NMHTTPClientRequestException(): Message=Не вдалося з'єднатися із сервером" }));
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
}

TEST_F(ExchangeTest, ErrorReportsToTheServer)
{
    StartExchange();
    const QString reportUrl
        = Base + QStringLiteral("&Func=Quillmark_SetSign&Key=0123ABCD&State=Active&Version=02.06");

    // Too few lines: reported, no key read.
    Tick();
    // The key may be read through either library function, so both counts are added up.
    const int reads = Count("EUReadPrivateKeyFile") + Count("EUReadPrivateKey");
    Reply(QStringLiteral("FORSIGNING\r\ndata"));
    ASSERT_EQ(client->Posts.size(), 1u);
    EXPECT_EQ(client->Posts[0].Url, reportUrl);
    EXPECT_EQ(PostedText(0), ErrorBody(QStringLiteral("Недостатньо даних у команді FORSIGNING")));
    EXPECT_EQ(Count("EUReadPrivateKeyFile") + Count("EUReadPrivateKey"), reads);
    EXPECT_EQ(Step(), QStringLiteral("Idle")) << "the report's reply brings the step back";

    // A password that does not fit: the fixed text goes to the server, five lines to the journal.
    Tick();
    journal.Clear();
    // A wrong password produces three different texts: the server gets the fixed explanation, the
    // journal gets the lines naming the key and its owner, and the message line gets a short
    // notice.
    Reply(QStringLiteral("FORSIGNING\r\ndata\r\nwrong"));
    ASSERT_EQ(client->Posts.size(), 2u);
    EXPECT_EQ(PostedText(1),
        ErrorBody(QStringLiteral("Неправильно введено пароль. Перевірте мову введення УКР/EN і чи не "
                                 "ввімкнено CAPSLOCK на клавіатурі.")));
    const QStringList lines = JournalMessages();
    const auto first
        = lines.indexOf(QStringLiteral("У запиті, що надійшов на формування електронного підпису"));
    ASSERT_GE(first, 0) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(first + 1, 4),
        QStringList({ "для переданого в інф.систему терміналу документа було вказано неправильний пароль.",
            "Перевірте відповідність пароля, введеного Вами",
            "на Вашому мобільному пристрої або комп'ютері даному ключу:",
            "ключ №: 0123ABCD зареєстровано на Owner від Organisation" }));
    EXPECT_EQ(Message(), QStringLiteral("Під час підпису на порталі було вказано неправильний пароль"));

    // A report answered with a new signing command: signed and posted before the report returns.
    Tick();
    client->PostReplies.push_back(
        ScriptedExchangeClient::Ok(QStringLiteral("FORSIGNING\r\nнові дані\r\npw")));
    Reply(QStringLiteral("FORSIGNING\r\ndata"));
    // Post 2 is the report and post 3 the signature made for the command that answered it. Both
    // are there when Reply returns, so the processing has to cope with being entered again from
    // inside its own post.
    ASSERT_EQ(client->Posts.size(), 4u);
    EXPECT_TRUE(client->Posts[3].Url.contains(QStringLiteral("DataVersion=2")));
    EXPECT_EQ(Step(), QStringLiteral("Idle"));

    // A report answered with 503 on server 1.
    Tick();
    client->PostReplies.push_back(
        ExchangeReply { 503, QStringLiteral("Service Unavailable"), QString(), QString() });
    journal.Clear();
    Reply(QStringLiteral("FORSIGNING\r\ndata\r\n"));
    // The journal names the HTTP failure twice, once from the client's event and once from the
    // sending of the report, while the message line keeps a general text without the status.
    EXPECT_EQ(JournalMessages().mid(1),
        QStringList({ "Помилка обміну із сервером 1 : [503] - Service Unavailable",
            "Помилка обміну із сервером 1 під час надсилання повідомлення про помилку: Service "
            "Unavailable" }));
    EXPECT_EQ(Message(), QStringLiteral("Помилка обміну даними із сервером 1"));
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
}

TEST_F(ExchangeTest, ErrorReportIsPostedWithTheSigningLockFree)
{
    // The post waits for the network while the window's loop goes on: no thread, and no handler of
    // that loop, may find the lock held meanwhile. A key read that fails inside the run reports
    // from inside the lock; its post follows once the run has returned.
    StartExchange();
    bool free = false;
    client->DuringPost = [&] {
        // The lock is tried from a second thread, since a try by the posting thread would prove
        // nothing if that thread held the lock itself. The thread is joined before the post goes
        // on, so the flag is written before it is read and the lock taken for the trial has been
        // released.
        std::thread other([&] { free = session.TryLock().owns_lock(); });
        other.join();
    };
    struct Case {
        const char* Name;
        std::map<std::string, int> Codes;
        QString Password;
        QString Reported;
    };
    const Case cases[] = {
        { "EUSignDataContinue", { { "EUSignDataContinue", 7 } }, QStringLiteral("pw"),
            QStringLiteral("EUSignDataContinue") },
        { "EUSignDataEnd", { { "EUSignDataEnd", 7 } }, QStringLiteral("pw"),
            QStringLiteral("EUSignDataEnd") },
        { "a key read with another password", {}, QStringLiteral("wrong"),
            QStringLiteral("Неправильно введено пароль") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The whole table of failures is replaced, so the third case signs with a working library
        // and fails on the password alone.
        library.Codes = c.Codes;
        // Reset so that a case whose post never ran the check can't pass on the result of the case
        // before.
        free = false;
        const std::size_t posts = client->Posts.size();
        Tick();
        Reply(QStringLiteral("FORSIGNING\r\nдані\r\n") + c.Password);
        ASSERT_EQ(client->Posts.size(), posts + 1);
        EXPECT_TRUE(PostedText(posts).contains(c.Reported)) << PostedText(posts).toStdString();
        EXPECT_TRUE(free);
    }
}

TEST_F(ExchangeTest, WhatFailsWhileAPostWaitsIsNotReportedToTheServer)
{
    // A request of the exchange folder served while the signature post waits, whose key read
    // fails: the journal says so, the company server is not told.
    StartExchange();
    int failures = 0;
    client->DuringPost = [&] {
        // The hook reports during the first post only. If that report were posted after all, its
        // own post would call this again, and without the counter the test would not end.
        if (failures++ == 0)
            hooks.ReturnErrorMessageToServer(QStringLiteral("Ключ із зовнішнього носія не зчитаний."), 0);
    };
    journal.Clear();
    Tick();
    Reply(QStringLiteral("FORSIGNING\r\nдані\r\npw"));
    ASSERT_EQ(client->Posts.size(), 1u);
    EXPECT_TRUE(client->Posts[0].Url.contains(QStringLiteral("DataVersion=2"))) << "the signature only";
    const QStringList lines = JournalMessages();
    EXPECT_TRUE(lines.contains(QStringLiteral("Ключ із зовнішнього носія не зчитаний.")));
    // The failure that came in between must not spoil the command being served: it is still
    // finished as processed.
    EXPECT_TRUE(lines.contains(QStringLiteral("Команда FORSIGNING оброблена.")));
}

TEST_F(ExchangeTest, DataThatDoesNotFitIsReportedNotSigned)
{
    StartExchange();
    Tick();
    // 30000 one-byte letters exceed the limit of 20480 bytes. The data must be refused as a whole;
    // signing the part that fits would sign another document.
    Reply(QStringLiteral("FORSIGNING\r\n") + QString(30000, QLatin1Char('a')) + QStringLiteral("\r\npw"));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    ASSERT_EQ(client->Posts.size(), 1u);
    EXPECT_EQ(PostedText(0),
        ErrorBody(QStringLiteral("Помилка: обсяг даних перевищує 20480 байтів, дані не оброблено")));

    // Text the code page cannot hold is reported too, never signed with '?' in its place.
    Tick();
    // The euro sign and the dash exist in the Windows-1251 code page, so the first character that
    // cannot be held, and the one named in the report, is the first of the two ideographs.
    Reply(QStringLiteral("FORSIGNING\r\nЦіна 5€ — 漢字\r\npw"));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    ASSERT_EQ(client->Posts.size(), 2u);
    EXPECT_EQ(PostedText(1), ErrorBody(SigningCommands::UnmappableText(U'漢')));
}

TEST_F(ExchangeTest, RepliesInsidePostsNestOnlyToABound)
{
    // Every report is answered with another bad command, fifty times: the first levels nest, the
    // rest wait for the GUI loop; all are answered, none is lost.
    StartExchange();
    // The first bad command causes report 1, and each of the 49 scripted bad commands causes one
    // more, which makes 50 posts. The last of them is answered with Idle, and that ends the chain.
    for (int i = 0; i < 49; ++i)
        client->PostReplies.push_back(ScriptedExchangeClient::Ok(QStringLiteral("FORSIGNING\r\nx")));
    client->PostReplies.push_back(ScriptedExchangeClient::Ok(QStringLiteral("Idle")));
    Tick();
    Reply(QStringLiteral("FORSIGNING\r\nx"));
    // When Reply returns, just the nested levels have been posted. The reply that reached the
    // bound is waiting in the event loop, and the rest of the script follows from there.
    EXPECT_EQ(client->Posts.size(), std::size_t(ServerExchange::MaxNestedReplies));
    // The number of rounds is limited so that a lost reply fails the test instead of hanging it.
    for (int i = 0; i < 100 && client->Posts.size() < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(client->Posts.size(), 50u);
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
}

TEST_F(ExchangeTest, ProxySettingsBeforeEachRequest)
{
    struct Case {
        bool use;
        const char* host;
        const char* port;
        const char* expectedHost;
        int expectedPort;
        bool failure;
    };
    // A proxy needs both a host and a port; if either is empty, or the proxy is not in use, the
    // client is set to no proxy. A port that is not a number or is above 65535 is an error: it is
    // journaled and the client keeps what it had.
    const Case cases[] = {
        { true, "proxy.local", "3128", "proxy.local", 3128, false },
        { true, "proxy.local", "", "", 0, false },
        { true, "", "3128", "", 0, false },
        { false, "proxy.local", "3128", "", 0, false },
        { true, "other", "31x", "proxy.local", 3128, true }, // the previous proxy stays
        { true, "other", "70000", "proxy.local", 3128, true },
    };
    StartExchange();
    for (const Case& c : cases) {
        window.proxy = { c.use, QString::fromUtf8(c.host), QString::fromUtf8(c.port) };
        // Put back before each case, so that a proxy left alone can be told from one that was
        // cleared.
        client->ProxyHost = QStringLiteral("proxy.local"); // what the previous request used
        client->ProxyPort = 3128;
        journal.Clear();
        // The poll of the case before was never answered, and in the waiting step the tick would
        // send nothing and so set no proxy.
        exchange.SetStep(ServerExchange::StepIdle);
        Tick();
        EXPECT_EQ(client->ProxyHost, QString::fromUtf8(c.expectedHost)) << c.host << ":" << c.port;
        EXPECT_EQ(client->ProxyPort, c.expectedPort);
        EXPECT_EQ(JournalMessages().contains(QStringLiteral("Помилка установки параметрів ПРОКСІ-сервера.")),
            c.failure);
    }
}

} // namespace
