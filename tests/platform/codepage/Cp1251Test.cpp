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
        { "™℣", "\x99?" }, // the highest character of the code page, and the one after it
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp1251::FromUtf8(c.utf8), c.bytes) << c.utf8;
}

TEST(Cp1251, ExactConversionNamesTheFirstCharacterItCannotHold)
{
    struct Case {
        std::string utf8;
        bool whole;
        std::string bytes; // when whole
        char32_t unmappable; // otherwise
    };
    const Case cases[] = {
        { "Ціна 5€ — «так»?", true, "\xd6\xb3\xed\xe0 5\x88 \x97 \xab\xf2\xe0\xea\xbb?", 0 },
        { "Ціна 5€ — 漢字 😀", false, "", U'漢' }, { "a😀b", false, "", U'😀' },
        { "a\xff", false, "", cp1251::ReplacementCharacter }, // invalid UTF-8
        { "\xc2\x98", true, "\x98", 0 }, { "", true, "", 0 },
        // Where the path for ASCII and two-byte characters hands over to the general one: a last
        // byte, characters of three bytes, and sequences that are no characters.
        { "?", true, "?", 0 }, { "Ж", true, "\xc6", 0 }, { "ЖЖa", true, "\xc6\xc6\x61", 0 },
        { "a€Ж€", true, "a\x88\xc6\x88", 0 },
        { "Ж\xd0", false, "", cp1251::ReplacementCharacter }, // cut short at the end
        { "\xd0\x61", false, "", cp1251::ReplacementCharacter }, // cut short before ASCII
        { "\xc1\x81", false, "", cp1251::ReplacementCharacter }, // overlong
        { "a\xd4\x80", false, "", U'\u0500' }, // two bytes, but not in the code page
    };
    for (const Case& c : cases) {
        std::string bytes = "old";
        char32_t unmappable = 0;
        EXPECT_EQ(cp1251::FromUtf8Exact(c.utf8, bytes, unmappable), c.whole) << c.utf8;
        if (c.whole)
            EXPECT_EQ(bytes, c.bytes) << c.utf8;
        else
            EXPECT_EQ(unmappable, c.unmappable) << c.utf8;
    }
}
