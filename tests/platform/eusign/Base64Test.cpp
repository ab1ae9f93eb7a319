/*
 * Compares the encoder with OpenSSL's for lengths from 0 to 200 and decodes each result back, then
 * runs the decoder over a table of accepted and refused texts. An empty optional means refusal,
 * which differs from an empty result.
 */
#include "platform/eusign/Base64.h"

#include "EuSignTestSupport.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

using eusign::DecodeBase64;
using eusign::EncodeBase64;

TEST(Base64, EncodesLikeOpensslOnOneLineAndDecodesBack)
{
    const std::vector<std::uint8_t> data = eusigntest::SampleData(200);
    for (std::size_t length = 0; length <= data.size(); ++length) {
        // EVP_EncodeBlock writes four characters for each group of up to three bytes, plus a zero
        // byte: 200 bytes need 4 * 67 + 1 = 269. Resizing to the returned length, 268 here, drops
        // that zero.
        std::string reference(4 * ((length + 2) / 3) + 1, '\0');
        reference.resize(static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(reference.data()), data.data(), static_cast<int>(length))));
        const std::string text = EncodeBase64(data.data(), length);
        ASSERT_EQ(text, reference) << length;
        const auto decoded = DecodeBase64(text);
        ASSERT_TRUE(decoded.has_value()) << length;
        EXPECT_EQ(
            *decoded, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(length)));
    }
}

TEST(Base64, SkipsLineBreaksAndRefusesWhatIsNotBase64)
{
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        { "", "" },
        { "QUJD", "ABC" },
        { "QU\r\nJD\n", "ABC" }, // folded lines
        { " QUI= ", "AB" },
        { "QQ==", "A" },
        { "QQ", "A" }, // padding left off
        { "QUI", "AB" },
        { "Q", std::nullopt }, // a lone sixth of a byte
        { "QQ=", std::nullopt },
        { "Q===", std::nullopt },
        { "QQ==QUJD", std::nullopt }, // text after the padding
        { "QUJD=", std::nullopt },
        { "QU_D", std::nullopt }, // the URL alphabet is not ours
        { "QU\x01JD", std::nullopt },
        { "QUJD\xd0\x90", std::nullopt },
    };
    for (const Case& c : cases) {
        const auto decoded = DecodeBase64(c.text);
        // Fatal on purpose: the comparison below reads c.bytes after testing only decoded, so both
        // must agree first.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
    }
}
