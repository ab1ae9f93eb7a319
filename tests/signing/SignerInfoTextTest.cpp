/*
 * Checks the exact text a signer record turns into and how the library's 8-bit strings are read.
 * The formatter tests fill a SignerInfo by hand, pass it with a scripted library to
 * FormatSignerInfo and compare the returned text. Two of them also count EUFreeSignInfo, because
 * formatting a record includes giving it back to the library. The last test calls BytesToText
 * directly and needs no library.
 */
#include "signing/SignerInfoText.h"
#include "core/EightBitText.h"
#include "support/QtPrinting.h"
#include "support/ScriptedSignatureLibrary.h"

#include <gtest/gtest.h>

namespace {

// The order matters: output line i is compared with Keys[i], and the three time lines follow these
// 17.
const QString Keys[] = { "Issuer", "IssuerCN", "Serial", "Subject", "SubjectCN", "SubjectOrg",
    "SubjectOrgUnit", "SubjectTitle", "SubjectState", "SubjectLocality", "SubjectFullName", "SubjectAddress",
    "SubjectPhone", "SubjectEMail", "SubjectDNS", "SubjectEDRPOUCode", "SubjectDRFOCode" };

TEST(SignerInfoText, AFilledRecordGivesTwentyLines)
{
    ScriptedSignatureLibrary library;
    SignerInfo info;
    info.Filled = 1;
    info.SubjectCN = "\xd8\xe5\xe2\xf7\xe5\xed\xea\xee"; // "Шевченко" in the code page
    info.SubjectOrg = "TOB \"Quote\"";
    info.bTime = 1;
    // Year, month, day of the week, day, hour, minute, second, millisecond. The text shows neither
    // the weekday (6) nor the milliseconds (321).
    info.Time = { 2026, 3, 6, 7, 9, 5, 4, 321 };
    const QString text = FormatSignerInfo(library, info);
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 20);
    for (int i = 0; i < 17; ++i)
        EXPECT_TRUE(lines[i].startsWith(QLatin1Char('"') + Keys[i] + QStringLiteral("\":\""))) << i;
    EXPECT_EQ(lines[0], QStringLiteral("\"Issuer\":\"\"")) << "a null field gives an empty value";
    EXPECT_EQ(lines[4], QStringLiteral("\"SubjectCN\":\"Шевченко\""));
    EXPECT_EQ(lines[5], QStringLiteral("\"SubjectOrg\":\"TOB \"Quote\"\"")) << "nothing is escaped";
    EXPECT_EQ(lines[17], QStringLiteral("\"bTime\":\"true\""));
    EXPECT_EQ(lines[18], QStringLiteral("\"bTimeStamp\":\"false\""));
    EXPECT_EQ(lines[19], QStringLiteral("\"Time\":\"07.03.2026 09:05:04\""));
    EXPECT_FALSE(text.endsWith(QStringLiteral("\r\n")));
    EXPECT_EQ(library.Calls("EUFreeSignInfo"), 1);
}

TEST(SignerInfoText, TimeValues)
{
    struct Case {
        SignTime time;
        const char* text;
    };
    // A zero time of day is dropped, but a single millisecond is enough to bring back 00:00:00. 30
    // February gives an empty value although its hour is 12.
    const Case cases[] = {
        { { 2026, 12, 2, 15, 0, 0, 0, 0 }, "15.12.2026" }, // midnight: the date only
        { { 2026, 12, 2, 15, 0, 0, 0, 1 }, "15.12.2026 00:00:00" },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, "" }, // no valid date
        { { 2026, 2, 0, 30, 12, 0, 0, 0 }, "" },
    };
    for (const Case& c : cases) {
        ScriptedSignatureLibrary library;
        SignerInfo info;
        info.Filled = 1;
        info.Time = c.time;
        const QString text = FormatSignerInfo(library, info);
        // The key belongs to the compared ending, since an empty value alone would match any text.
        EXPECT_TRUE(
            text.endsWith(QStringLiteral("\"Time\":\"") + QString::fromLatin1(c.text) + QLatin1Char('"')))
            << c.text;
    }
}

TEST(SignerInfoText, AnUnfilledRecordGivesNothingButIsReleased)
{
    ScriptedSignatureLibrary library;
    SignerInfo info;
    // Serial holds a value, so the empty result comes from Filled being left unset and not from an
    // empty record.
    info.Serial = "1";
    EXPECT_EQ(FormatSignerInfo(library, info), QString());
    EXPECT_EQ(library.Calls("EUFreeSignInfo"), 1);
}

// The library's 8-bit texts become text a byte a unit: every byte of the code page reads as the
// character the code page gives it (0x98, undefined there, as U+0098).
TEST(LibraryTexts, EveryByteOfTheCodePageReadsAsItsCharacter)
{
    // Zero is left out because BytesToText takes a C string, which would end there.
    std::string bytes;
    for (int byte = 1; byte < 256; ++byte)
        bytes += static_cast<char>(byte);
    EXPECT_EQ(BytesToText(bytes.c_str()), QString::fromStdString(cp1251::ToUtf8(bytes)));
    EXPECT_EQ(BytesToText("\xca\xeb\xfe\xf7 \xb9 \xaf\x98"), QStringLiteral("Ключ № Ї\u0098"));
    EXPECT_EQ(BytesToText(nullptr), QString());
    EXPECT_EQ(BytesToText(""), QString());
}

} // namespace
