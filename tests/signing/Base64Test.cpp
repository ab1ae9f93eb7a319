/*
 * Checks the Base64 coder from both sides: fixed texts pin the encoder's line breaks and its UTF-8
 * input, and damaged texts show what the decoder passes over. What was encoded is decoded again
 * and must give the same bytes. The last test sets the two decoders against each other on random
 * text, then both against known bytes. The tests share no state, and the random text starts from a
 * fixed seed, so a failing round comes back on the next run.
 */
#include "signing/Base64.h"
#include "support/QtPrinting.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, EncodesWithALineBreakAfterEveryFullLine)
{
    struct Case {
        int bytes;
        int lineBreaks;
        bool endsWithBreak;
        const char* ending;
    };
    // A full line is 76 characters: 19 groups of four, made from 57 bytes. At 57 bytes the break
    // is written even though nothing follows it. 56 bytes also fill 76 characters, the last being
    // padding, yet get no break, so the length of the text alone does not decide it.
    const Case cases[] = {
        { 0, 0, false, "" },
        { 1, 0, false, "YQ==" },
        { 2, 0, false, "YWE=" },
        { 3, 0, false, "YWFh" },
        { 56, 0, false, "YWE=" },
        { 57, 1, true, "YWFh\r\n" },
        { 58, 1, false, "\r\nYQ==" },
        { 114, 2, true, "YWFh\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const QString encoded = base64::Encode(QString(c.bytes, QLatin1Char('a')));
        EXPECT_EQ(encoded.count(QStringLiteral("\r\n")), c.lineBreaks);
        EXPECT_EQ(encoded.endsWith(QStringLiteral("\r\n")), c.endsWithBreak);
        EXPECT_TRUE(encoded.endsWith(QString::fromLatin1(c.ending)));
        if (c.lineBreaks > 0) {
            EXPECT_EQ(encoded.indexOf(QStringLiteral("\r\n")), 76);
        }
        EXPECT_EQ(base64::Decode(encoded), QByteArray(c.bytes, 'a'));
    }
}

TEST(Base64, EncodesTextAsUtf8)
{
    EXPECT_EQ(base64::Encode(QStringLiteral("Ключ")), QStringLiteral("0JrQu9GO0Yc="));
    EXPECT_EQ(QString::fromUtf8(base64::Decode(u"0JrQu9GO0Yc=")), QStringLiteral("Ключ"));
}

TEST(Base64, DecodingSkipsEverythingOutsideTheAlphabet)
{
    const QByteArray data
        = QByteArray("Дані для підпису, досить довгі, щоб зайняти кілька рядків Base64 у запиті.");
    QString spaced = base64::EncodeBytes(data);
    EXPECT_EQ(base64::Decode(spaced), data);
    // Position 10 lies inside a group of four, so the decoder has to carry a half-read group
    // across the noise, and the = in it must not end the decoding.
    spaced.insert(10, QStringLiteral(" \t\n=*"));
    spaced.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_EQ(base64::Decode(spaced), data);
    EXPECT_EQ(base64::Decode(u"YQ"), QByteArray("a")) << "padding is not needed";
    // Four characters give three bytes; the fifth carries only six bits, too few for a byte.
    EXPECT_EQ(base64::Decode(u"YWFhY"), QByteArray("aaa")) << "a lone last character gives nothing";
    EXPECT_EQ(base64::Decode(u"Ключ!"), QByteArray());
    EXPECT_EQ(base64::Decode(u"YW\u0141FhYWFh"), QByteArray("aaaaaa"))
        << "a character above ASCII is skipped, though its low byte is the letter A";
}

// Decoding sixteen characters at a time with vector instructions gives what the plain decoder
// gives, whatever is mixed into the text and wherever: line breaks, padding, blanks, characters
// next to the alphabet in the code table, and units whose low byte is a letter of the alphabet.
TEST(Base64, DecodingWithVectorsGivesWhatThePlainDecoderGives)
{
    const QString alphabet
        = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const char16_t others[]
        = { u'=', u'\r', u'\n', u' ', u'\0', u'*', u',', u'.', u'-', u'_', u':', u'@', u'[', u'`', u'{',
              u'\x7f', u'\x80', u'\xff', u'\u0141', u'\u0430', u'\u2b2b', u'\uff0f', char16_t(0xd800) };
    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        // The first 2000 rounds go through the lengths 0 to 99 twenty times, so every remainder
        // after blocks of sixteen occurs; the later rounds use 3000 to 3999 characters.
        const int length = round < 2000 ? round % 100 : 1000 + round;
        const int noise = static_cast<int>(random() % 4); // one in 2^noise characters is noise
        QString text;
        for (int i = 0; i < length; ++i) {
            // The shift is twice the noise value: 1, 2 and 3 give on average one odd character in
            // 4, 16 and 64, and 0 gives pure alphabet.
            const bool other = noise > 0 && random() % (1u << (noise * 2)) == 0;
            text += other ? QChar(others[random() % std::size(others)])
                          : alphabet[static_cast<int>(random() % 64)];
        }
        ASSERT_EQ(base64::Decode(text), base64::DecodeWithoutVectors(text)) << text.toStdString();
    }
    // A body as callers send it: one line, or lines of 76 characters.
    QByteArray data(11250, Qt::Uninitialized);
    // The buffer starts unset and is filled here. Its 11250 bytes are 3750 groups of three, so the
    // single line has 15000 characters and no padding.
    for (char& byte : data)
        byte = static_cast<char>(random());
    for (const QString& body : { QString::fromLatin1(data.toBase64()), base64::EncodeBytes(data) }) {
        EXPECT_EQ(base64::Decode(body), data);
        EXPECT_EQ(base64::DecodeWithoutVectors(body), data);
    }
}

} // namespace
