#include "server_exchange/Deployment.h"
#include "support/ProgramFixture.h"

#include <QCheckBox>
#include <QLineEdit>

namespace {

using namespace deployment;

TEST(MaskedHex, DecodesPairsWithTheMask)
{
    struct Case {
        const char* masked;
        const char* text;
    };
    const Case cases[] = {
        { "", "" },
        { "54", "h" }, // 0x54 ^ 0x3C = 'h'
        { "545", "h" }, // a trailing odd digit is ignored
        { "5a5A", "ff" }, // either letter case
        { "5X", "" }, // a pair that is not hexadecimal: nothing
        { "+5", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeMaskedHex(QString::fromLatin1(c.masked)), QString::fromUtf8(c.text)) << c.masked;
    const QString address = QStringLiteral("https://сервер.example/exchange?Client=1");
    EXPECT_EQ(DecodeMaskedHex(EncodeMaskedHex(address)), address);
}

class ServerAddressTest : public ProgramFixture {
public:
    QString Address() { return program->Exchange().CurrentServerAddress(); }
};

TEST_F(ServerAddressTest, TheAlternativeAddressWinsOverBothTables)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("deployment.ini"));
    QFile ini(file);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[servers]\n1=%1\n2=%2\ndev=%3\n[credentials]\nuser=%4\n")
                  .arg(EncodeMaskedHex(QStringLiteral("https://one.example/q?a=1")),
                      EncodeMaskedHex(QStringLiteral("https://two.example/q?a=1")),
                      EncodeMaskedHex(QStringLiteral("https://dev.example/q?a=1")),
                      EncodeMaskedHex(QStringLiteral("user")))
                  .toUtf8());
    ini.close();
    ASSERT_TRUE(LoadDeployment(file, State()));
    EXPECT_EQ(DecodeMaskedHex(State().ServerUserMasked), QStringLiteral("user"));

    EXPECT_EQ(Address(), QStringLiteral("https://one.example/q?a=1"));
    State().CurrentServerNumber = 2;
    EXPECT_EQ(Address(), QStringLiteral("https://two.example/q?a=1"));
    Form().DeveloperModeCheckBox->setChecked(true);
    EXPECT_EQ(Address(), QStringLiteral("https://dev.example/q?a=1"));
    Form().ConnectStringEdit->setText(QStringLiteral("https://alt.example/q?"));
    EXPECT_EQ(Address(), QStringLiteral("https://alt.example/q?"));
    Form().ConnectStringEdit->clear();
    Form().DeveloperModeCheckBox->setChecked(false);
    State().CurrentServerNumber = 4;
    EXPECT_EQ(Address(), QString()) << "no address is built in";
    EXPECT_FALSE(LoadDeployment(folder.filePath(QStringLiteral("missing.ini")), State()));
}

} // namespace
