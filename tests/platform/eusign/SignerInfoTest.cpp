#include "LibraryFixture.h"

#include "platform/eusign/Base64.h"

#include <openssl/ts.h>

#include <ctime>
#include <utility>

using namespace eusigntest;

namespace {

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
        const std::string signature = text;
        if (const int code = library.EUVerifyDataBegin(signature.c_str(), nullptr, 0); code != 0)
            return code;
        if (const int code = library.EUVerifyDataContinue(bytes, length); code != 0)
            return code;
        return library.EUVerifyDataEnd(&Info);
    }
};

using Bytes = std::vector<std::uint8_t>;

template <typename T> Bytes Der(T* Object, int (*Encode)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    const int length = Encode(Object, &der);
    Bytes bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

// A time-stamp token: a SignedData over a TSTInfo that states Time. Its signer does not matter
// here, since the library shows the token's time without checking the token.
Bytes TimeStampToken(const KeyFiles& Key, std::time_t Time)
{
    using TstInfoPtr = eusign::OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
    using ImprintPtr = eusign::OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
    using AlgorithmPtr = eusign::OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
    using IntegerPtr = eusign::OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
    using TimePtr = eusign::OpenSslPtr<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>;
    const TstInfoPtr info(TS_TST_INFO_new());
    const ImprintPtr imprint(TS_MSG_IMPRINT_new());
    const AlgorithmPtr algorithm(X509_ALGOR_new());
    const eusign::Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4", 1));
    const IntegerPtr serial(ASN1_INTEGER_new());
    const TimePtr time(ASN1_GENERALIZEDTIME_set(nullptr, Time));
    unsigned char digest[32] = {};
    if (!info || !imprint || !algorithm || !policy || !serial || !time
        || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1
        || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1
        || TS_MSG_IMPRINT_set_msg(imprint.get(), digest, sizeof digest) != 1
        || ASN1_INTEGER_set(serial.get(), 7) != 1 || TS_TST_INFO_set_version(info.get(), 1) != 1
        || TS_TST_INFO_set_policy_id(info.get(), policy.get()) != 1
        || TS_TST_INFO_set_msg_imprint(info.get(), imprint.get()) != 1
        || TS_TST_INFO_set_serial(info.get(), serial.get()) != 1
        || TS_TST_INFO_set_time(info.get(), time.get()) != 1)
        return {};
    const Bytes infoDer = Der<TS_TST_INFO>(info.get(), i2d_TS_TST_INFO);
    const eusign::BioPtr content(BIO_new_mem_buf(infoDer.data(), static_cast<int>(infoDer.size())));
    const unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    const eusign::CmsPtr token(
        CMS_sign(Key.Issued.Certificate.get(), Key.Issued.Key.get(), nullptr, nullptr, flags));
    if (!token || CMS_set1_eContentType(token.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) != 1
        || CMS_final(token.get(), content.get(), nullptr, flags) != 1)
        return {};
    return Der<CMS_ContentInfo>(token.get(), i2d_CMS_ContentInfo);
}

} // namespace

TEST_F(SignerInfoTest, TimeOfATimeStampTokenComesFirst)
{
    ASSERT_EQ(ReadKey(Pki().Ec), 0);
    const std::string data = "stamped";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint8_t* signature = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(library.EUSignDataContinue(bytes, static_cast<std::uint32_t>(data.size())), 0);
    ASSERT_EQ(library.EUSignDataEnd(nullptr, &signature, &length), 0);

    // The token goes in as an unsigned attribute, which leaves the signature valid.
    const std::time_t stampTime = 1714979289; // 2024-05-06 07:08:09 UTC
    const Bytes token = TimeStampToken(Pki().Rsa, stampTime);
    ASSERT_FALSE(token.empty());
    const unsigned char* cursor = signature;
    const eusign::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, length));
    ASSERT_TRUE(cms);
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    ASSERT_EQ(CMS_unsigned_add1_attr_by_NID(info, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                  token.data(), static_cast<int>(token.size())),
        1);
    const Bytes stamped = Der<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo);

    ASSERT_EQ(
        library.EUVerifyDataBegin(eusign::EncodeBase64(stamped.data(), stamped.size()).c_str(), nullptr, 0),
        0);
    ASSERT_EQ(library.EUVerifyDataContinue(bytes, static_cast<std::uint32_t>(data.size())), 0);
    ASSERT_EQ(library.EUVerifyDataEnd(&signer), 0);
    EXPECT_EQ(signer.bTime, 1);
    EXPECT_EQ(signer.bTimeStamp, 1);
    struct tm local { };
    localtime_r(&stampTime, &local);
    EXPECT_EQ(signer.Time.wYear, local.tm_year + 1900);
    EXPECT_EQ(signer.Time.wMonth, local.tm_mon + 1);
    EXPECT_EQ(signer.Time.wDay, local.tm_mday);
    EXPECT_EQ(signer.Time.wHour, local.tm_hour);
    EXPECT_EQ(signer.Time.wMinute, local.tm_min);
    EXPECT_EQ(signer.Time.wSecond, local.tm_sec);
}

TEST_F(SignerInfoTest, FillsEveryFieldFromTheSignersCertificate)
{
    ASSERT_EQ(ReadKey(Pki().Ec), 0);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(SignAndVerify("дані", signer), 0);
    const std::time_t after = std::time(nullptr);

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
    EXPECT_EQ(serial.size(), 32u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
    EXPECT_EQ(serial, Text(owner.Serial));

    // The signing time, in local time.
    EXPECT_EQ(signer.bTime, 1);
    EXPECT_EQ(signer.bTimeStamp, 0);
    struct tm local { };
    local.tm_year = signer.Time.wYear - 1900;
    local.tm_mon = signer.Time.wMonth - 1;
    local.tm_mday = signer.Time.wDay;
    local.tm_hour = signer.Time.wHour;
    local.tm_min = signer.Time.wMinute;
    local.tm_sec = signer.Time.wSecond;
    local.tm_isdst = -1;
    const std::time_t signedAt = std::mktime(&local);
    EXPECT_GE(signedAt, before - 1);
    EXPECT_LE(signedAt, after + 1);
    EXPECT_EQ(signer.Time.wDayOfWeek, local.tm_wday);
}

TEST_F(SignerInfoTest, EachRecordKeepsItsTextsUntilItIsFreed)
{
    ASSERT_EQ(ReadKey(Pki().Ec), 0);
    SignerInfo first;
    ASSERT_EQ(SignAndVerify("one", first), 0);
    const std::string firstSerial = Text(first.Serial);

    ASSERT_EQ(ReadKey(Pki().Rsa), 0);
    SignerInfo second;
    ASSERT_EQ(SignAndVerify("two", second), 0);
    EXPECT_NE(Text(second.Serial), firstSerial);
    EXPECT_EQ(Text(first.Serial), firstSerial) << "filling one record leaves another alone";

    // Filling the same record again replaces its texts.
    ASSERT_EQ(SignAndVerify("three", first), 0);
    EXPECT_EQ(Text(first.Serial), Text(second.Serial));

    library.EUFinalize();
    EXPECT_EQ(Text(second.SubjectCN), "Шевченко Тарас Григорович") << "the stop leaves record texts alone";
    library.EUFreeSignInfo(&first);
    library.EUFreeSignInfo(&second);
    EXPECT_EQ(first.Filled, 0);
    EXPECT_EQ(second.SubjectCN, nullptr);
}
