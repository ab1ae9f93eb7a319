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

TEST(RequestParts, PasswordLengthAndBody)
{
    EXPECT_EQ(TrimPassword(QStringLiteral(" \t pass word\r\n ")), QStringLiteral("pass word"));
    EXPECT_EQ(DataLength({ "pw" }), 0);
    EXPECT_EQ(DataLength({ "pw", "12" }), 12);
    EXPECT_EQ(DataLength({ "pw", "x12" }), 0);
    EXPECT_EQ(DataLength({ "pw", "-3" }), -3);
    EXPECT_EQ(BodyText(QByteArray("ab\0cd", 5)), QStringLiteral("ab")) << "a zero byte ends the body";
    EXPECT_EQ(BodyText(QByteArray("\xca\xeb\xfe\xf7")), QStringLiteral("Ключ"));

    struct Case {
        int length;
        const char* first;
        const char* second;
    };
    const Case cases[]
        = { { 3, "abc", "" }, { 0, "", "abc" }, { -1, "", "abc" }, { 9, "abc", "" }, { 1, "a", "bc" } };
    for (const Case& c : cases) {
        const BodyParts parts = SplitBody(QStringLiteral("abc"), c.length);
        EXPECT_EQ(parts.First, QString::fromLatin1(c.first)) << c.length;
        EXPECT_EQ(parts.Second, QString::fromLatin1(c.second)) << c.length;
    }
}

} // namespace
