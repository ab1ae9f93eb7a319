// Requests served on a connection thread, with the real window: the thread reads the controls from
// the snapshot and the window changes only once the GUI thread gets to it.
#include "http_endpoint/HttpCommandProcessing.h"
#include "signing/Base64.h"
#include "support/KeyUsersFixture.h"

#include <QCheckBox>
#include <QLabel>

#include <thread>

namespace {

class EndpointWindowTest : public KeyUsersFixture {
public:
    EndpointWindowTest()
    {
        State().HttpServerMode = true;
        library.GoodPasswords = { "pw" };
        library.ErrorDescriptions[7] = "seven";
    }
    QString Data(const char* Text) const { return base64::Encode(QString::fromUtf8(Text)); }
};

TEST_F(EndpointWindowTest, ASigningRunOnAConnectionThreadDoesNotTouchTheWindow)
{
    Form().KeyFileNameEdit->setText(QStringLiteral("/keys/Key-6.dat"));
    Form().DebugCheckBox->setChecked(true);
    library.Codes["EUSignDataEnd"] = 7;
    SigningOutcome outcome;
    std::thread connection([&] {
        outcome = program->Signing().RunSigningCommand(
            { QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("x"), {} },
            HttpCommandProcessing::SigningPolicyFor(program->Control()));
    });
    connection.join();
    EXPECT_EQ(outcome.Failure, QStringLiteral("seven"));
    EXPECT_EQ(library.LastFileName(), "/keys/Key-6.dat") << "the key file name comes from the snapshot";
    EXPECT_NE(
        Form().CurrentMessageLabel->text(), QStringLiteral("Помилка при формуванні електронного підпису"))
        << "the window changes only when the GUI thread gets to it";
    QCoreApplication::processEvents();
    EXPECT_EQ(
        Form().CurrentMessageLabel->text(), QStringLiteral("Помилка при формуванні електронного підпису"));
    EXPECT_TRUE(JournalLines().contains(QStringLiteral("--- DataForCryptingBytes=1")));
    EXPECT_EQ(
        JournalMessages().last(), QStringLiteral("Помилка під час виклику EUSignDataEnd() : 7 : seven"));
}

TEST_F(EndpointWindowTest, ACommandDoneOnAConnectionThreadShowsTheStepIdle)
{
    HttpCommandProcessing processing(
        program->Views(), State(), Log(), program->Signing(), program->Control());
    Form().HTTPStateLabel->setText(QStringLiteral("WaitGetRequest"));
    HttpCommandProcessing::Outcome outcome;
    std::thread connection([&] {
        outcome = processing.HTTPServerRequestCompleted(
            QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("дані"), QString());
    });
    connection.join();
    EXPECT_EQ(outcome.Status, QStringLiteral("OK"));
    EXPECT_EQ(Form().HTTPStateLabel->text(), QStringLiteral("WaitGetRequest"))
        << "the window changes only when the GUI thread gets to it";
    QCoreApplication::processEvents();
    EXPECT_EQ(Form().HTTPStateLabel->text(), QStringLiteral("Idle"));
}

} // namespace
