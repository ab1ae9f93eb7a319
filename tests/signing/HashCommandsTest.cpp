// "SignHash" and "VerifyHash" on the scripted library: the digest as the caller sends it, what
// reaches the library, and what is refused before it.
#include "signing/Base64.h"
#include "signing/HashDigest.h"
#include "support/SubsystemFixture.h"

namespace {

QString Base64Of(const QByteArray& Bytes)
{
    return QString::fromLatin1(Bytes.toBase64());
}

// The callers' digests: standard Base64, line breaks and blanks allowed, nothing else.
TEST(HashDigest, TakesStandardBase64OfADigestOnly)
{
    const QByteArray sha256(32, '\x00'); // zero bytes are bytes like any other
    QByteArray sha384(48, '\x7F');
    // The bytes FB 7F 7F encode as "+39/", and the groups after them as "f39/". This byte
    // therefore puts the only + into the text, and without it the URL-safe case below would
    // replace nothing and be accepted.
    sha384[0] = '\xFB';
    const QByteArray sha512(64, '\xFF');
    const QString notBase64 = hashdigest::NotBase64Text();
    // The lengths are chosen so that each refusal has one cause. "0x" and 64 digits are 66
    // characters, which decode to 48 + 1 = 49 bytes. 64 digits alone would decode to 48 bytes, a
    // good SHA-384 length, so they must be recognised by their form. 32 bytes without padding are
    // 43 characters, and two more make 45, leaving one over. 100000 letters A are hexadecimal
    // digits too, but are refused for their 75000 bytes.
    const struct {
        const char* Name;
        QString Text;
        QByteArray Digest; // empty: refused
        QString Refusal;
    } cases[] = {
        { "SHA-256", Base64Of(sha256), sha256, {} },
        { "SHA-384 in lines, with blanks", Base64Of(sha384).insert(16, QStringLiteral("\r\n \t")), sha384,
            {} },
        { "SHA-512 without padding", Base64Of(sha512).remove(QLatin1Char('=')), sha512, {} },
        { "SHA-1's length", Base64Of(QByteArray(20, 'a')), {}, hashdigest::WrongLengthText(20) },
        { "one byte short", Base64Of(QByteArray(31, 'a')), {}, hashdigest::WrongLengthText(31) },
        { "one byte over", Base64Of(QByteArray(65, 'a')), {}, hashdigest::WrongLengthText(65) },
        { "the URL-safe alphabet", Base64Of(sha384).replace(QLatin1Char('+'), QLatin1Char('-')), {},
            notBase64 },
        { "0x and hexadecimal digits", QString::fromLatin1(sha256.toHex()).prepend(QStringLiteral("0x")), {},
            hashdigest::WrongLengthText(49) },
        { "SHA-256 in hexadecimal digits, which would decode as 48 bytes",
            QString::fromLatin1(QByteArray(32, '\x3C').toHex()), {}, hashdigest::HexadecimalText() },
        { "SHA-512 in hexadecimal digits", QString::fromLatin1(sha512.toHex()), {},
            hashdigest::HexadecimalText() },
        { "padding inside", QStringLiteral("QQ==QUJD"), {}, notBase64 },
        { "padding that does not end a group", Base64Of(QByteArray(32, 'a')) + QStringLiteral("="), {},
            notBase64 },
        { "a dangling character", Base64Of(sha256).remove(QLatin1Char('=')) + QStringLiteral("AB"), {},
            notBase64 },
        { "Cyrillic", QStringLiteral("хеш"), {}, notBase64 },
        { "blanks only", QStringLiteral(" \r\n"), {}, QStringLiteral("Помилка: немає даних для кодування") },
        { "far too long", QString(100000, QLatin1Char('A')), {}, hashdigest::WrongLengthText(75000) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QByteArray digest;
        QString refusal;
        // The three checks belong together: an accepted text gives the digest and no refusal, a
        // refused one gives a refusal and leaves the digest empty.
        EXPECT_EQ(hashdigest::Parse(c.Text, digest, refusal), !c.Digest.isEmpty());
        EXPECT_EQ(digest.isEmpty() ? QByteArray() : digest, c.Digest.isEmpty() ? QByteArray() : c.Digest);
        EXPECT_EQ(refusal, c.Refusal);
    }
    // The journal gets the algorithm and the first four bytes as eight digits, not the whole
    // digest.
    EXPECT_EQ(hashdigest::JournalName(sha384), QStringLiteral("SHA-384 fb7f7f7f"));
}

// Sends single commands through RunSigningCommand to the scripted library; the tests then read the
// outcome, the library's call log and the arguments it last received.
class HashCommandsTest : public SigningFixture {
public:
    HashCommandsTest()
    {
        state.HttpServerMode = true;
        // Only this password opens the key, so "wrong" fails at the key reading, and a run that
        // succeeds with "any" cannot have needed the key.
        library.GoodPasswords = { "pw" };
    }
    SigningOutcome Run(const QString& Command, const QString& Password, const QString& Data,
        const QString& Signature = {}, SigningData Form = SigningData::Base64)
    {
        SigningPolicy policy = RequesterPolicy();
        // Only the form of the data is changed; the rest of the requester's policy stays, so the
        // Text run differs from the others in this one point.
        policy.Data = Form;
        return signing.RunSigningCommand({ Command, Password, Data, Signature }, policy);
    }
    // Converts to the element type of the library's record, so that bytes from 0x80 up compare as
    // unsigned values.
    std::vector<std::uint8_t> Bytes(const QByteArray& Digest) const
    {
        return std::vector<std::uint8_t>(Digest.begin(), Digest.end());
    }
    // 32 bytes, so it passes as SHA-256. Its first four bytes give the 00112233 expected in the
    // journal name.
    const QByteArray digest
        = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
};

// "SignHash" reads the key as "SignExternal" does and hands the digest over whole; "VerifyHash"
// starts the library only, as "UnSignExternal" does, and hands over the digest and the signature.
TEST_F(HashCommandsTest, TheDigestReachesTheLibraryWhole)
{
    auto outcome = Run(SigningCommands::SignHash, QStringLiteral("pw"), Base64Of(digest));
    ASSERT_TRUE(outcome.Success) << outcome.Failure.toStdString();
    EXPECT_EQ(outcome.Result, QStringLiteral("TUlJ"));
    EXPECT_EQ(outcome.Digest, QStringLiteral("SHA-256 00112233"));
    EXPECT_EQ(library.LastHash, Bytes(digest));
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 2) << "the remote-key rule, as for a signature over data";

    outcome = Run(SigningCommands::SignHash, QStringLiteral("wrong"), Base64Of(digest));
    EXPECT_FALSE(outcome.Success);
    EXPECT_EQ(outcome.Failure, QStringLiteral("Помилка: не вдалося зчитати ключ"));
    // The log still holds the first, successful run. A count that stays at 1 shows that the failed
    // key reading stopped this run before the signing call.
    EXPECT_EQ(Count("EUSignHash"), 1);

    // Emptied so that the count of key readings below covers the check alone and not the two
    // signing runs.
    library.Log->clear();
    outcome
        = Run(SigningCommands::VerifyHash, QStringLiteral("any"), Base64Of(digest), QStringLiteral("TUlJ"));
    ASSERT_TRUE(outcome.Success) << outcome.Failure.toStdString();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0) << "no key for a check";
    EXPECT_EQ(library.LastSignatureText, "TUlJ");
    EXPECT_TRUE(QString::fromUtf8(base64::Decode(outcome.Result)).contains(QStringLiteral("\"Issuer\"")));

    // From here the scripted call fails with code 7. The caller is given only the description,
    // while the journal text also names the call and the code.
    library.Codes["EUVerifyHash"] = 7;
    library.ErrorDescriptions[7] = "seven";
    outcome
        = Run(SigningCommands::VerifyHash, QStringLiteral("any"), Base64Of(digest), QStringLiteral("TUlJ"));
    EXPECT_EQ(outcome.Failure, QStringLiteral("seven"));
    EXPECT_EQ(outcome.JournalText, QStringLiteral("Помилка під час виклику EUVerifyHash() : 7 : seven"));
}

// A digest that is refused never reaches the key or the library; and on channels whose data is
// not Base64 the words are no commands.
TEST_F(HashCommandsTest, RefusedBeforeTheKeyAndOnlyForBase64Requests)
{
    for (const QString& command : { SigningCommands::SignHash, SigningCommands::VerifyHash }) {
        SCOPED_TRACE(command.toStdString());
        // The first 20 bytes are valid Base64 of a wrong length, so the refusal comes from the
        // digest and not from the password or the signature, which are both usable.
        const auto outcome
            = Run(command, QStringLiteral("pw"), Base64Of(digest.left(20)), QStringLiteral("TUlJ"));
        EXPECT_FALSE(outcome.Success);
        EXPECT_EQ(outcome.Failure, hashdigest::WrongLengthText(20));
        EXPECT_EQ(outcome.JournalText, outcome.Failure);
    }
    // Here the digest is good and the signature is the overlong part, so the length rule covers
    // that argument as well.
    const auto tooLong = Run(SigningCommands::VerifyHash, QStringLiteral("pw"), Base64Of(digest),
        QString(20481, QLatin1Char('A')));
    EXPECT_EQ(tooLong.Failure, SigningCommands::DataTooLongText());
    // The log was not cleared in this test, so the zero covers both refused digests and the
    // overlong signature.
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0);

    // With data in text form the same word is no command: the run counts as a success, its result
    // is empty, and neither hash call is made.
    const auto asText
        = Run(SigningCommands::SignHash, QStringLiteral("pw"), Base64Of(digest), {}, SigningData::Text);
    EXPECT_TRUE(asText.Success);
    EXPECT_EQ(asText.Result, QString());
    EXPECT_EQ(Count("EUSignHash") + Count("EUVerifyHash"), 0);
}

} // namespace
