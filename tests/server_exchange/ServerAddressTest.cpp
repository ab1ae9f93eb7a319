/*
 * Checks how masked deployment values are decoded and which server address the exchange then
 * picks. The first test works on the two text functions alone. The second writes a real settings
 * file with masked values, loads it into a table of servers, hands that to the exchange, and asks
 * for the current address after each change of server number, developer mode and alternative
 * address.
 */
#include "server_exchange/Deployment.h"
#include "server_exchange/ExchangeFixture.h"

#include <QFile>
#include <QTemporaryDir>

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
    // A letter outside ASCII takes more than one byte in UTF-8, so the round trip shows that
    // masking works on the encoded bytes without losing text.
    const QString address = QStringLiteral("https://сервер.example/exchange?Client=1");
    EXPECT_EQ(DecodeMaskedHex(EncodeMaskedHex(address)), address);
}

class ServerAddressTest : public ExchangeFixture {
public:
    QString Address() { return exchange.CurrentServerAddress(); }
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
    CompanyServers servers;
    ASSERT_TRUE(LoadDeployment(file, state, servers));
    EXPECT_EQ(DecodeMaskedHex(servers.UserMasked), QStringLiteral("user"));
    exchange.UseServers(servers);

    EXPECT_EQ(Address(), QStringLiteral("https://one.example/q?a=1"));
    exchange.SetServerNumber(2);
    EXPECT_EQ(Address(), QStringLiteral("https://two.example/q?a=1"));
    // Server number 2 is still set here, so the answer shows that developer mode outranks the
    // number.
    window.developerMode = true;
    EXPECT_EQ(Address(), QStringLiteral("https://dev.example/q?a=1"));
    exchange.SetAlternativeAddress(QStringLiteral("https://alt.example/q?"));
    EXPECT_EQ(Address(), QStringLiteral("https://alt.example/q?"));
    exchange.SetAlternativeAddress(QString());
    window.developerMode = false;
    // With the alternative address emptied and developer mode off the number decides again, and
    // the file has no entry for 4.
    exchange.SetServerNumber(4);
    EXPECT_EQ(Address(), QString()) << "no address is built in";
    EXPECT_FALSE(LoadDeployment(folder.filePath(QStringLiteral("missing.ini")), state, servers));
}

} // namespace
