/*
 * Signs short texts with a test key, verifies the resulting detached signatures through the same
 * library, and examines the SignerInfo record that verification fills. One test compares the
 * record with the certificate's known contents and the clock; the other follows two records
 * through refilling, the library's stop and their release. The key read last decides whose
 * certificate a record describes, so the order of ReadKey and SignAndVerify matters.
 */
#include "LibraryFixture.h"

#include "platform/eusign/Base64.h"

#include <ctime>
#include <utility>

using namespace eusigntest;

namespace {

// Adds one round trip to the library fixture. It returns 0 on success, -1 when signing fails, and
// otherwise the code of the verification step that failed, so a test can tell the two halves
// apart.
class SignerInfoTest : public LibraryTest {
protected:
    // Signs Data detached with the key read last, verifies, and fills Info.
    int SignAndVerify(const std::string& Data, SignerInfo& Info)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(Data.data());
        const auto length = static_cast<std::uint32_t>(Data.size());
        char* text = nullptr;
        if (library.EUSignDataContinue(bytes, length) != 0
            || library.EUSignDataEnd(&text, nullptr, nullptr) != 0)
            return -1;
        // Copied at once, so that verification does not depend on how long the library keeps its
        // own text.
        const std::string signature = text;
        if (const int code = library.EUVerifyDataBegin(signature.c_str(), nullptr, 0); code != 0)
            return code;
        // The signature is detached, so the same bytes must be supplied again before the end call
        // can check them and fill Info.
        if (const int code = library.EUVerifyDataContinue(bytes, length); code != 0)
            return code;
        return library.EUVerifyDataEnd(&Info);
    }
};

} // namespace

TEST_F(SignerInfoTest, FillsEveryFieldFromTheSignersCertificate)
{
    ASSERT_EQ(ReadKey(Pki().Ec), 0);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(SignAndVerify("дані", signer), 0);
    const std::time_t after = std::time(nullptr);

    // The table copies the record's pointers as they are now, so it has to be built after
    // verification. The street keeps its comma unescaped inside Subject, which means that Subject
    // cannot be split reliably at commas.
    const std::pair<const char*, std::string> fields[] = {
        { signer.Issuer, "C=UA, O=Демонстраційний центр сертифікації ключів, CN=Тестовий ЦСК" },
        { signer.IssuerCN, "Тестовий ЦСК" },
        { signer.Subject,
            "C=UA, ST=Київська область, L=м. Київ, street=вул. Хрещатик, 1, O=ТОВ \"Демонстраційна "
            "компанія\", "
            "OU=Відділ розрахунків, title=Головний бухгалтер, SN=Шевченко, GN=Тарас Григорович, "
            "CN=Шевченко Тарас Григорович, telephoneNumber=+380441234567, emailAddress=demo@example.com" },
        { signer.SubjectCN, "Шевченко Тарас Григорович" },
        { signer.SubjectOrg, "ТОВ \"Демонстраційна компанія\"" },
        { signer.SubjectOrgUnit, "Відділ розрахунків" },
        { signer.SubjectTitle, "Головний бухгалтер" },
        { signer.SubjectState, "Київська область" },
        { signer.SubjectLocality, "м. Київ" },
        { signer.SubjectFullName, "Шевченко Тарас Григорович" },
        { signer.SubjectAddress, "вул. Хрещатик, 1" },
        { signer.SubjectPhone, "+380441234567" },
        { signer.SubjectEMail, "demo@example.com" },
        { signer.SubjectDNS, "demo.example.com" },
        { signer.SubjectEDRPOUCode, "12345678" },
        { signer.SubjectDRFOCode, "1234567890" },
    };
    for (const auto& [field, expected] : fields)
        EXPECT_EQ(Text(field), expected);
    // The serial number is the certificate's, in hexadecimal.
    const std::string serial = Text(signer.Serial);
    // Sixteen bytes at two digits each, in upper case and without separators.
    EXPECT_EQ(serial.size(), 32u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
    EXPECT_EQ(serial, Text(owner.Serial));

    // The signing time, in local time.
    EXPECT_EQ(signer.bTime, 1);
    EXPECT_EQ(signer.bTimeStamp, 0);
    struct tm local { };
    // struct tm counts years from 1900 and months from 0, while the record holds the full year and
    // January as 1.
    local.tm_year = signer.Time.wYear - 1900;
    local.tm_mon = signer.Time.wMonth - 1;
    local.tm_mday = signer.Time.wDay;
    local.tm_hour = signer.Time.wHour;
    local.tm_min = signer.Time.wMinute;
    local.tm_sec = signer.Time.wSecond;
    // Lets mktime work out whether summer time applies; a fixed 0 would put a summer signature an
    // hour off.
    local.tm_isdst = -1;
    const std::time_t signedAt = std::mktime(&local);
    EXPECT_GE(signedAt, before - 1);
    EXPECT_LE(signedAt, after + 1);
    // mktime has set tm_wday from the date, so this comparison must follow it. Both count from
    // Sunday as 0.
    EXPECT_EQ(signer.Time.wDayOfWeek, local.tm_wday);
}

TEST_F(SignerInfoTest, EachRecordKeepsItsTextsUntilItIsFreed)
{
    ASSERT_EQ(ReadKey(Pki().Ec), 0);
    SignerInfo first;
    ASSERT_EQ(SignAndVerify("one", first), 0);
    const std::string firstSerial = Text(first.Serial);

    // Switching to the other key gives the second record a different certificate, and so a serial
    // number that can be told from the first.
    ASSERT_EQ(ReadKey(Pki().Rsa), 0);
    SignerInfo second;
    ASSERT_EQ(SignAndVerify("two", second), 0);
    EXPECT_NE(Text(second.Serial), firstSerial);
    EXPECT_EQ(Text(first.Serial), firstSerial) << "filling one record leaves another alone";

    // Filling the same record again replaces its texts.
    ASSERT_EQ(SignAndVerify("three", first), 0);
    // The RSA key is still the one in use, so the refilled record now matches the second one
    // instead of its own earlier serial.
    EXPECT_EQ(Text(first.Serial), Text(second.Serial));

    // The library is stopped before the records are freed, to show that their texts outlive it and
    // that releasing them still works afterwards.
    library.EUFinalize();
    EXPECT_EQ(Text(second.SubjectCN), "Шевченко Тарас Григорович") << "the stop leaves record texts alone";
    library.EUFreeSignInfo(&first);
    library.EUFreeSignInfo(&second);
    // Freeing also resets the record: the filled mark returns to 0 and the text pointer to null,
    // leaving no pointer to released text in the fields checked.
    EXPECT_EQ(first.Filled, 0);
    EXPECT_EQ(second.SubjectCN, nullptr);
}
