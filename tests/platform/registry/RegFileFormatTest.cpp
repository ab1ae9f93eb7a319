/*
 * Exercises RegFileFormat in both directions: Write turns a list of values into registry export
 * text for one key, and Parse turns file bytes back into values or fails with an error text. Small
 * builders make the input values and the byte layouts of a Windows export, so expected results are
 * spelled out by hand instead of coming from the code under test. The tests cover the exact
 * written layout, the encodings and value forms Parse accepts, a read-write-read round trip, files
 * without values, and malformed input. No state is shared between tests except the constant key
 * path.
 */
#include "platform/registry/RegFileFormat.h"
#include "platform/codepage/Cp1251.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// The test files spell this key out literally, once in lower case, so changing the constant means
// changing those texts too; otherwise Parse would be asked for a key they don't contain.
const QString Section = QStringLiteral("HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark");

// Text as the Windows registry editor exports it: UTF-16LE with a byte order mark.
QByteArray Utf16LeWithBom(const QString& Text)
{
    QByteArray bytes("\xFF\xFE", 2);
    // Goes by UTF-16 code unit, not by character, so an unpaired surrogate passes through
    // unchanged; the tests that need one in a file rely on this. The low byte goes first: U+041A
    // becomes 1A 04.
    for (QChar c : Text) {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return bytes;
}

// A hex list laid out as the editor does it: FirstLineBytes on the value's line, then 25 a line,
// each line but the last ending in ",\" and each following line indented by two blanks.
QString EditorHexList(const QByteArray& Bytes, int FirstLineBytes)
{
    QString out;
    int onLine = 0;
    // The first line has its own capacity because the value's name takes up part of it. With 18, a
    // 404-byte value gives a line of 18 bytes, fifteen of 25 and a last one of 11.
    int lineCapacity = FirstLineBytes;
    for (qsizetype i = 0; i < Bytes.size(); ++i) {
        // The break is written only once another byte is waiting, so a list that exactly fills its
        // line gets no dangling backslash. The comma is already there from the previous byte,
        // which gives the \",\\\" ending.
        if (onLine == lineCapacity) {
            out += QStringLiteral("\\\r\n  ");
            onLine = 0;
            lineCapacity = 25;
        }
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into longer
        // hex numbers. Width 2 with a zero fill turns 10 into \"0a\".
        out += QStringLiteral("%1").arg(static_cast<unsigned char>(Bytes[i]), 2, 16, QChar(u'0'));
        if (i + 1 < Bytes.size())
            out += u',';
        ++onLine;
    }
    return out;
}

// Compares names exactly, including case, and returns the first match or null. The pointer refers
// into Values, so it is valid only as long as that vector lives unchanged.
const RegFileValue* Find(const std::vector<RegFileValue>& Values, const QString& Name)
{
    for (const RegFileValue& value : Values) {
        if (value.Name == Name)
            return &value;
    }
    return nullptr;
}

// Sets only the name, the type and the one field that goes with the type, as do the two builders
// below; the remaining fields keep their defaults.
RegFileValue Text(const QString& Name, const QString& Value)
{
    RegFileValue v;
    v.Name = Name;
    v.Type = RegistryValueType::Text;
    v.Text = Value;
    return v;
}

// The value is signed although a dword is written as eight unsigned hex digits: -1 is expected in
// the file as ffffffff.
RegFileValue Number(const QString& Name, std::int32_t Value)
{
    RegFileValue v;
    v.Name = Name;
    v.Type = RegistryValueType::Number;
    v.Number = Value;
    return v;
}

RegFileValue Binary(const QString& Name, const QByteArray& Value)
{
    RegFileValue v;
    v.Name = Name;
    v.Type = RegistryValueType::Binary;
    v.Bytes = Value;
    return v;
}

// Compares the whole output, so order, blank lines and line ends all count. Quotes and backslashes
// are escaped in names and texts, and an empty name becomes @. A text with a line break can't stay
// in quotes on one line, so it is expected as hex(1): UTF-16LE bytes with a closing zero unit,
// \"a\" being 61,00.
TEST(RegFileFormatTest, WritesTheEditorsLayout)
{
    // Thirty bytes are enough to force one wrap: 18 on the first line and the other 12 on the
    // continuation line.
    QByteArray thirty;
    for (int i = 0; i < 30; ++i)
        thirty += static_cast<char>(i);
    const std::vector<RegFileValue> values = {
        Text(QStringLiteral("Service Version"), QStringLiteral("02.06")),
        Text(QStringLiteral("Exchange Catalog 1"), QStringLiteral("C:\\DataExchange")),
        Text(QStringLiteral("Say \"hi\""), QStringLiteral("\"Ні\" \\")),
        Number(QStringLiteral("Check Interval"), 10),
        Number(QStringLiteral("Negative"), -1),
        Text(QStringLiteral("Two lines"), QStringLiteral("a\r\nb")),
        Text(QString(), QStringLiteral("default")),
        Binary(QStringLiteral("Empty"), {}),
        Binary(QStringLiteral("User Cache Data 1"), thirty),
    };

    // The first hex line holds 18 bytes: with the 24 characters before them it is 78 characters
    // long, 79 with the backslash.
    const QString expected = QStringLiteral(
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n"
        "\"Service Version\"=\"02.06\"\n"
        "\"Exchange Catalog 1\"=\"C:\\\\DataExchange\"\n"
        "\"Say \\\"hi\\\"\"=\"\\\"Ні\\\" \\\\\"\n"
        "\"Check Interval\"=dword:0000000a\n"
        "\"Negative\"=dword:ffffffff\n"
        "\"Two lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n"
        "@=\"default\"\n"
        "\"Empty\"=hex:\n"
        "\"User Cache Data 1\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,\\\n"
        "  12,13,14,15,16,17,18,19,1a,1b,1c,1d\n"
        "\n");
    EXPECT_EQ(QString::fromUtf8(RegFileFormat::Write(values, Section)), expected);
}

TEST(RegFileFormatTest, ReadsAnExportOfTheWindowsEditor)
{
    // The password "pw" scrambled with the mask 0x1B, in a 404-byte cache value.
    QByteArray cache(404, '\0');
    // The rest of the value stays zero, so a byte lost or shifted where the hex lines are joined
    // shows up in the size or in these two positions.
    cache[0] = 0x6b;
    cache[4] = 0x6c;
    const QString exported = QStringLiteral("Windows Registry Editor Version 5.00\r\n"
                                            "\r\n"
                                            "[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\r\n"
                                            "\"Service Version\"=\"02.06\"\r\n"
                                            "\"Exchange Catalog 1\"=\"D:\\\\Обмін даними\"\r\n"
                                            "\"Check Interval\"=dword:00001388\r\n"
                                            "\"File Exchange activated\"=dword:00000001\r\n"
                                            "\"User Name 1\"=\"Користувач 1\"\r\n"
                                            "\"User Cache Data 1\"=hex:")
        + EditorHexList(cache, 18) + QStringLiteral("\r\n\r\n");

    QString error;
    const auto values = RegFileFormat::Parse(Utf16LeWithBom(exported), Section, error);
    ASSERT_TRUE(values) << error.toStdString();
    // The asserts stop the test here if parsing failed or the count is off, before the lookups
    // below use the result.
    ASSERT_EQ(values->size(), 6u);
    EXPECT_EQ(Find(*values, QStringLiteral("Exchange Catalog 1"))->Text, QStringLiteral("D:\\Обмін даними"));
    // The dword digits are hexadecimal: 00001388 is 5000.
    EXPECT_EQ(Find(*values, QStringLiteral("Check Interval"))->Number, 5000);
    EXPECT_EQ(Find(*values, QStringLiteral("File Exchange activated"))->Type, RegistryValueType::Number);
    EXPECT_EQ(Find(*values, QStringLiteral("User Name 1"))->Text, QStringLiteral("Користувач 1"));
    const RegFileValue* read = Find(*values, QStringLiteral("User Cache Data 1"));
    EXPECT_EQ(read->Type, RegistryValueType::Binary);
    EXPECT_EQ(read->Bytes, cache);
}

TEST(RegFileFormatTest, ReadsAnOldStyleExportInTheWindowsCodePage)
{
    const std::string utf8 = "REGEDIT4\r\n\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\r\n"
                             "\"User Name 1\"=\"Користувач 1\"\r\n"
                             "\"User Name 2\"=hex(1):cf,e5,f2,f0,ee,00\r\n";
    // Only the Cyrillic name changes in this conversion. The hex list is plain ASCII and already
    // spells its text in code page bytes.
    const std::string ansi = cp1251::FromUtf8(utf8);

    QString error;
    const auto values = RegFileFormat::Parse(QByteArray::fromStdString(ansi), Section, error);
    ASSERT_TRUE(values) << error.toStdString();
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0].Text, QStringLiteral("Користувач 1"));
    // Under the REGEDIT4 header hex(1) holds one byte per character, not UTF-16: cf,e5,f2,f0,ee
    // are the five letters and 00 ends the text.
    EXPECT_EQ((*values)[1].Text, QStringLiteral("Петро"));
}

TEST(RegFileFormatTest, ReadsWhatTheEditorMayAlsoHold)
{
    // Values under the parent key must be skipped, while the key itself matches regardless of
    // case. Value names ignore case as well, so \"twice\" overwrites \"Twice\", and =- removes a
    // value set earlier in the file.
    const QString file = QStringLiteral("Windows Registry Editor Version 5.00\n"
                                        "; a comment\n"
                                        "[HKEY_CURRENT_USER\\Software\\Vesk]\n"
                                        "\"Parent\"=\"not ours\"\n"
                                        "[hkey_current_user\\software\\vesk\\user_quillmark]\n"
                                        "\"Dword in hex\"=hex(4):0a,00,00,00\n"
                                        "\"Text in hex\"=hex(1):41,00,00,00\n"
                                        "\"Expandable\"=hex(2):25,00,00,00\n"
                                        "\"Twice\"=\"first\"\n"
                                        "\"twice\"=\"second\"\n"
                                        "\"Gone\"=\"x\"\n"
                                        "\"Gone\"=-\n"
                                        "\"Upper\"=DWORD:0000000A\n"
                                        "\"Break after type\"=hex:\\\n"
                                        "  01,02\n");
    QString error;
    const auto values = RegFileFormat::Parse(file.toUtf8(), Section, error);
    ASSERT_TRUE(values) << error.toStdString();

    QStringList names;
    for (const RegFileValue& v : *values)
        names << v.Name;
    // The order is part of the check: a repeated value keeps the place and spelling of its first
    // appearance and takes only the later content.
    EXPECT_EQ(names,
        QStringList({ "Dword in hex", "Text in hex", "Expandable", "Twice", "Upper", "Break after type" }));
    // hex(4) is a dword given as bytes, lowest first, so 0a,00,00,00 is 10.
    EXPECT_EQ(Find(*values, QStringLiteral("Dword in hex"))->Number, 10);
    EXPECT_EQ(Find(*values, QStringLiteral("Text in hex"))->Text, QStringLiteral("A"));
    const RegFileValue* expandable = Find(*values, QStringLiteral("Expandable"));
    // A type without a form of its own is kept as Other together with its number, here the 2 from
    // hex(2).
    EXPECT_EQ(expandable->Type, RegistryValueType::Other);
    EXPECT_EQ(expandable->RawType, 2u);
    EXPECT_EQ(Find(*values, QStringLiteral("Twice"))->Text, QStringLiteral("second"));
    EXPECT_EQ(Find(*values, QStringLiteral("Upper"))->Number, 10);
    EXPECT_EQ(Find(*values, QStringLiteral("Break after type"))->Bytes, QByteArray("\x01\x02", 2));
}

// Saving the settings writes back what was read: the values must come back the same, or a save
// would change them.
TEST(RegFileFormatTest, WhatIsReadIsWrittenBackTheSame)
{
    const QByteArray head = QByteArrayLiteral("Windows Registry Editor Version 5.00\n\n"
                                              "[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n");
    struct Case {
        const char* name;
        QByteArray file;
        QString text; // of the value "V"
    };
    // The explicit lengths keep the zero bytes in the literals, which would otherwise end the
    // array early. Zeros at the end of a text are dropped on reading, but one in the middle
    // belongs to it. The lone surrogate has no valid UTF-8 encoding, so Write has to carry it in a
    // form other than plain quoted text.
    const Case cases[] = {
        { "zero bytes ending a quoted text", head + QByteArray("\"V\"=\"ab\0\0\"\n", 11),
            QStringLiteral("ab") },
        { "a zero byte inside a quoted text", head + QByteArray("\"V\"=\"a\0b\"\n", 10),
            QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b") },
        { "a lone surrogate in a text of a UTF-16 export",
            Utf16LeWithBom(QString::fromUtf8(head) + QStringLiteral("\"V\"=\"a") + QChar(0xD965)
                + QStringLiteral("\"\r\n")),
            QStringLiteral("a") + QChar(0xD965) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const auto values = RegFileFormat::Parse(c.file, Section, error);
        ASSERT_TRUE(values) << error.toStdString();
        ASSERT_EQ(values->size(), 1u);
        EXPECT_EQ(values->front().Text, c.text);
        // Parses Write's bytes directly, so this second read depends on Write's own encoding and
        // not on that of the original file.
        const auto again = RegFileFormat::Parse(RegFileFormat::Write(*values, Section), Section, error);
        ASSERT_TRUE(again) << error.toStdString();
        ASSERT_EQ(again->size(), 1u);
        EXPECT_EQ(again->front().Text, c.text);
    }
}

// A file without any section counts as empty and succeeds, unlike one that has sections but not
// the requested key, which the next test expects to be refused.
TEST(RegFileFormatTest, HeaderOnlyAndBlankFilesHoldNoValues)
{
    for (const QByteArray& file :
        { QByteArray(), QByteArray(" \n\r\n"), QByteArray("Windows Registry Editor Version 5.00\n\n"),
            Utf16LeWithBom(QStringLiteral("\r\n")) }) {
        QString error;
        const auto values = RegFileFormat::Parse(file, Section, error);
        ASSERT_TRUE(values) << file.toHex().toStdString() << ": " << error.toStdString();
        EXPECT_TRUE(values->empty());
    }
}

TEST(RegFileFormatTest, RefusesWhatIsNotTheFormat)
{
    const QByteArray head
        = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n";
    // Cases built on head add a single bad line to a valid start, so only that line can cause the
    // refusal. In \"C:\\\" the backslash escapes the quote and the text never closes; nine dword
    // digits are refused although the number itself is just 1; and C3 must be followed by a
    // continuation byte, which 28 is not.
    const struct {
        const char* what;
        QByteArray file;
    } cases[] = {
        { "binary garbage", QByteArray("\x00\x13\x7f\xff garbage\x00", 14) },
        { "no header", "hello world\n" },
        { "value before any section", "Windows Registry Editor Version 5.00\n\"A\"=\"b\"\n" },
        { "dword that is not hex", head + "\"Check Interval\"=dword:xyz\n" },
        { "dword of nine digits", head + "\"Check Interval\"=dword:000000001\n" },
        { "unclosed text", head + "\"Name\"=\"open\n" },
        { "backslash before the closing quote", head + "\"Name\"=\"C:\\\"\n" },
        { "text followed by more", head + "\"Name\"=\"a\" b\n" },
        { "unclosed name", head + "\"Name=\"a\"\n" },
        { "no equals sign", head + "\"Name\" \"a\"\n" },
        { "unknown value form", head + "\"Name\"=word:1\n" },
        { "hex that is not hex", head + "\"Data\"=hex:0a,zz\n" },
        { "hex byte of three digits", head + "\"Data\"=hex:0a,100\n" },
        { "hex type unclosed", head + "\"Data\"=hex(2:00\n" },
        { "unclosed section", head + "[HKEY_CURRENT_USER\\Software\n" },
        { "invalid UTF-8", head + "\"Name\"=\"\xC3\x28\"\n" },
        { "UTF-16 with an odd byte count", QByteArray("\xFF\xFE\x57\x00\x69", 5) },
        { "big-endian UTF-16", QByteArray("\xFE\xFF\x00\x57", 4) },
        { "a name that UTF-8 cannot hold",
            Utf16LeWithBom(QString::fromUtf8(head) + QStringLiteral("\"Na") + QChar(0xD965)
                + QStringLiteral("me\"=\"a\"\r\n")) },
        { "another key's export only",
            "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Other]\n\"A\"=\"b\"\n" },
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(RegFileFormat::Parse(c.file, Section, error)) << c.what;
        // A refusal must also explain itself: error is fresh for each case, so text in it can only
        // come from this call.
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
}

} // namespace
