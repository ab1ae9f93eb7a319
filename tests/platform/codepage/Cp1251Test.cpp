#include "platform/codepage/Cp1251.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Sixteen bytes at a time where the processor has vector instructions: every mix of the code
// page's characters with letters it lacks, characters of three and four bytes and broken
// sequences, at every place against the steps' edges, gives what the conversion one character at
// a time gives.
TEST(Cp1251, VectorsGiveWhatOneCharacterAtATimeGives)
{
    std::vector<std::string> held; // the UTF-8 of every character the code page holds
    for (int b = 1; b < 256; ++b)
        held.push_back(cp1251::ToUtf8(std::string(1, static_cast<char>(b))));
    std::vector<std::string> odd
        = { std::string(1, '\0'), "😀", "漢", "\xd0", "\xd1", "\x80", "\xbf", "\xc1\x81", "\xe0\x80\x80",
              "\xed\xa0\x80", "\xff", "\xd1\xa0", "\xd4\x80", "\xd0\x61", std::string(20, 'x') };
    for (unsigned trail = 0x80; trail <= 0xBF; ++trail) // every letter after 0xD0 and 0xD1
        for (const char lead : { '\xd0', '\xd1' })
            odd.push_back({ lead, static_cast<char>(trail) });
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string utf8;
        const std::size_t count = next() % 60;
        for (std::size_t k = 0; k < count; ++k)
            utf8 += next() % 16 == 0 ? odd[next() % odd.size()] : held[next() % held.size()];
        std::string vector = "old";
        std::string plain = "old";
        char32_t vectorUnmappable = 0;
        char32_t plainUnmappable = 0;
        const bool vectorWhole = cp1251::FromUtf8Exact(utf8, vector, vectorUnmappable);
        const bool plainWhole = cp1251::FromUtf8ExactWithoutVectors(utf8, plain, plainUnmappable);
        ASSERT_EQ(vectorWhole, plainWhole) << utf8;
        if (plainWhole)
            ASSERT_EQ(vector, plain) << utf8;
        else
            ASSERT_EQ(vectorUnmappable, plainUnmappable) << utf8;
    }

    // Every byte of the code page, as UTF-8, at every offset from a step's start.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        std::string bytes;
        char32_t unmappable = 0;
        ASSERT_TRUE(cp1251::FromUtf8Exact(std::string(offset, 'a') + cp1251::ToUtf8(all), bytes, unmappable));
        EXPECT_EQ(bytes, std::string(offset, 'a') + all);
    }
}
