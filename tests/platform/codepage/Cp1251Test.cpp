#include "platform/codepage/Cp1251.h"

#include <gtest/gtest.h>

TEST(Cp1251, RoundTripsEveryByte)
{
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(cp1251::FromUtf8(cp1251::ToUtf8(all)), all);
}

TEST(Cp1251, ConvertsUkrainianTextAndReplacesTheRest)
{
    struct Case {
        std::string utf8;
        std::string bytes;
    };
    const Case cases[] = {
        { "Ключ № Їж", "\xca\xeb\xfe\xf7 \xb9 \xaf\xe6" }, { "ґҐєЄіІїЇ", "\xb4\xa5\xba\xaa\xb3\xb2\xbf\xaf" },
        { "日本", "??" }, // characters the code page lacks
        { "a\xff"
          "b",
            "a?b" }, // invalid lead byte
        { "\xd0", "?" }, // sequence cut short
        { "\xc0\xaf", "?" }, // overlong form
        { "\xed\xa0\x80", "?" }, // surrogate
        { "\xc2\x98", "\x98" }, // U+0098 is the undefined byte 0x98
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp1251::FromUtf8(c.utf8), c.bytes) << c.utf8;
}
