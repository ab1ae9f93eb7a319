/*
 * Checks the functions that take an HTTP request apart: query, charset, password, data length,
 * body, Host value and requested header names. They are called as plain functions on literal
 * input, so the rows of a table do not depend on each other. The pieces follow one another:
 * SplitQuery yields the items, DataLength reads the second item as a number, and SplitBody cuts
 * the body text at such a length.
 */
#include "http_endpoint/RequestParts.h"
#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

using namespace requestparts;

TEST(RequestParts, QueryItemsAreSplitAndDecoded)
{
    struct Case {
        QByteArray query;
        QStringList items;
    };
    // Splitting comes before decoding: %26 ends up as an ampersand inside an item instead of
    // dividing it, and %2B stays a plus while a bare plus becomes a space. An empty query has no
    // items, but each trailing ampersand adds an empty one. Text such as "password=x" is not taken
    // apart at the equals sign.
    const Case cases[] = {
        { "", {} },
        { "pw&12", { "pw", "12" } },
        { "a+b&3", { "a b", "3" } },
        { "%20pa%26ss%2B%20&7", { " pa&ss+ ", "7" } },
        { "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C", { "пароль" } },
        { "password=x&length=2", { "password=x", "length=2" } },
        { "pw&&", { "pw", "", "" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitQuery(c.query), c.items) << c.query.toStdString();
}

// Percent escapes are decoded in the charset the request names.
TEST(RequestParts, QueryInTheRequestsCharset)
{
    const QByteArray cp1251 = "%CF%E0%F0%EE%EB%FC+%B2%BA&7"; // "Пароль Іє" in Windows-1251
    const QStringList expected = { QStringLiteral("Пароль Іє"), QStringLiteral("7") };
    for (const char* name : { "windows-1251", "Windows-1251", "cp1251", "x-cp1251" })
        EXPECT_EQ(SplitQuery(cp1251, QString::fromLatin1(name)), expected) << name;
    EXPECT_NE(SplitQuery(cp1251).first(), expected.first()) << "read as UTF-8 without a charset";

    const QByteArray utf8 = "%D0%9F%D0%B0%D1%80%D0%BE%D0%BB%D1%8C&7";
    // An empty or unknown charset name falls back to UTF-8 and does not fail.
    for (const char* name : { "", "utf-8", "UTF-8", "no-such-charset" })
        EXPECT_EQ(SplitQuery(utf8, QString::fromLatin1(name)).first(), QStringLiteral("Пароль")) << name;
    EXPECT_EQ(SplitQuery("%E9t%E9", QStringLiteral("iso-8859-1")).first(), QStringLiteral("été"));

    struct Case {
        const char* contentType;
        const char* charset;
    };
    // The parameter name matches in any letter case, spaces, tabs and quotes around the value are
    // dropped, and a missing closing quote is tolerated. The value keeps its own letter case. A
    // parameter without an equals sign or without a value gives an empty string.
    const Case cases[] = { { "text/plain; charset=windows-1251", "windows-1251" },
        { "text/plain;charset=\"UTF-8\"", "UTF-8" }, { "text/plain; CHARSET = cp1251 ; x=1", "cp1251" },
        { "text/plain", "" }, { "", "" }, { "text/plain; charset", "" }, { "text/plain; charset=", "" },
        { "text/plain; charsets; charset=koi8-u", "koi8-u" }, { "text/plain; xcharset=a; charset=b", "a" },
        { "text/plain; charset=\"utf-8", "utf-8" }, { "text/plain; charset=\tcp1251\t", "cp1251" } };
    for (const Case& c : cases)
        EXPECT_EQ(Charset(QString::fromLatin1(c.contentType)), QString::fromLatin1(c.charset))
            << c.contentType;
}

TEST(RequestParts, PasswordLengthAndBody)
{
    EXPECT_EQ(TrimPassword(QStringLiteral(" \t pass word\r\n ")), QStringLiteral("pass word"));
    EXPECT_EQ(DataLength({ "pw" }), 0);
    EXPECT_EQ(DataLength({ "pw", "12" }), 12);
    // A second item that is not a number counts as 0, like a missing one, but a negative number is
    // passed on, so SplitBody has to cope with it.
    EXPECT_EQ(DataLength({ "pw", "x12" }), 0);
    EXPECT_EQ(DataLength({ "pw", "-3" }), -3);
    EXPECT_EQ(BodyText(QByteArray("\xca\xeb\xfe\xf7")), QStringLiteral("Ключ"));
    // A body is checked for 8-bit bytes eight at a time: one past the first eight, and one in the
    // middle of a long ASCII body, are code page letters too.
    EXPECT_EQ(BodyText(QByteArray("ABCDEFGH\xca")), QStringLiteral("ABCDEFGHК"));
    // The letter is at index 20, inside the third group of eight. The pieces are joined at run
    // time because in one literal the following b characters would be read as more hex digits of
    // the escape.
    EXPECT_EQ(BodyText(QByteArray(20, 'a') + QByteArray("\xfe") + QByteArray(20, 'b')),
        QString(20, QLatin1Char('a')) + QStringLiteral("ю") + QString(20, QLatin1Char('b')));

    struct Case {
        int length;
        const char* first;
        const char* second;
    };
    // A length of zero or less puts everything in the second part, and one past the end puts
    // everything in the first. Length 1 cuts "abc" into "a" and "bc".
    const Case cases[]
        = { { 3, "abc", "" }, { 0, "", "abc" }, { -1, "", "abc" }, { 9, "abc", "" }, { 1, "a", "bc" } };
    for (const Case& c : cases) {
        const BodyParts parts = SplitBody(QStringLiteral("abc"), c.length);
        EXPECT_EQ(parts.First, QString::fromLatin1(c.first)) << c.length;
        EXPECT_EQ(parts.Second, QString::fromLatin1(c.second)) << c.length;
    }
}

TEST(RequestParts, HostAndRequestedHeaders)
{
    for (const char* host :
        { "localhost", "LOCALHOST:8080", "127.0.0.1", "127.0.0.1:80", "[::1]", "[::1]:1" })
        EXPECT_TRUE(LoopbackHost(QString::fromLatin1(host))) << host;
    // The whole value has to match: a loopback name as a mere prefix, a trailing newline or space,
    // an IPv6 address without brackets, and a port that is empty, not numeric or six digits long
    // are all refused.
    for (const char* host : { "", "attacker.example", "localhost.attacker.example", "127.0.0.1.nip.io",
             "127.0.0.2", "[::1", "localhost:", "localhost:123456", "0.0.0.0", "localhost\n",
             "[::1]:", "[::1]x", "::1", "localhost:80:80", "localhost:8a", "[::1]:123456", "127.0.0.1 " })
        EXPECT_FALSE(LoopbackHost(QString::fromLatin1(host))) << host;

    EXPECT_EQ(RequestedHeaders(QStringLiteral("content-type")), QStringLiteral("content-type"));
    EXPECT_EQ(RequestedHeaders(QStringLiteral(" content-type, x-request-id ")),
        QStringLiteral("content-type, x-request-id"));
    // One bad character or an empty element rejects the whole list; the valid names in it are not
    // kept.
    for (const char* bad : { "", "a b", "a,,b", "a\rb", "a;b", "\xd0\x9a" })
        EXPECT_EQ(RequestedHeaders(QString::fromUtf8(bad)), QString()) << bad;
}

} // namespace
