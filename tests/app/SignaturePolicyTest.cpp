// The signature policy from the deployment file's [signatures] section or the user's settings.

#include "app/SignaturePolicySetup.h"
#include "core/ServiceState.h"
#include "server_exchange/Deployment.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks how signature settings given as text become a policy, and how that policy is put into
// words for the journal. Texts go through ParseSignaturePolicy, which returns a usable policy even
// for bad values and reports those values in a list passed beside them. SignaturePolicyLine then
// words a policy. The last test starts one step earlier: LoadDeployment fills a ServiceState from
// an ini file, and SignaturePolicyTextsOf picks the deployment's texts or the user's before
// parsing. The helper here turns literals into the string vector that a policy's Authorities are
// compared with.
std::vector<std::string> Addresses(std::initializer_list<const char*> List)
{
    return std::vector<std::string>(List.begin(), List.end());
}

// The level follows from two things: the word, if it is known, and whether a valid authority
// remains. With no word, one authority is enough for T. T or LT with no authority drops to B and
// counts as one problem.
TEST(SignaturePolicyTest, TextsBecomeAPolicyAndEveryDoubtfulValueIsSaid)
{
    // Problems is the expected number of reports. In the last row "XL" and "maybe" count one each,
    // so 2, while the level still comes out as T because an authority is given, and the failure
    // rule stays Refuse.
    const struct {
        const char* Name;
        SignaturePolicyTexts Texts;
        SignatureLevel Level;
        std::vector<std::string> Authorities;
        TimeStampFailure OnFailure;
        int Problems;
    } cases[] = {
        { "nothing set: baseline B", {}, SignatureLevel::B, {}, TimeStampFailure::Refuse, 0 },
        { "authorities alone mean T",
            { QStringLiteral("http://tsa1.example/ , https://tsa2.example/x"), {}, {}, {} },
            SignatureLevel::T, Addresses({ "http://tsa1.example/", "https://tsa2.example/x" }),
            TimeStampFailure::Refuse, 0 },
        { "B chosen with authorities", { QStringLiteral("http://tsa.example/"), QStringLiteral("b"), {}, {} },
            SignatureLevel::B, Addresses({ "http://tsa.example/" }), TimeStampFailure::Refuse, 0 },
        { "T and sign without a time stamp",
            { QStringLiteral("http://tsa.example/"), QStringLiteral("T"), QStringLiteral("sign"), {} },
            SignatureLevel::T, Addresses({ "http://tsa.example/" }), TimeStampFailure::SignWithout, 0 },
        { "T without authorities falls back to B", { {}, QStringLiteral("T"), {}, {} }, SignatureLevel::B, {},
            TimeStampFailure::Refuse, 1 },
        { "LT", { QStringLiteral("http://tsa.example/"), QStringLiteral("LT"), {}, {} }, SignatureLevel::LT,
            Addresses({ "http://tsa.example/" }), TimeStampFailure::Refuse, 0 },
        { "LT without authorities falls back to B", { {}, QStringLiteral("LT"), {}, {} }, SignatureLevel::B,
            {}, TimeStampFailure::Refuse, 1 },
        { "an address that is no http address is left out",
            { QStringLiteral("ftp://tsa.example/ http://ok.example/"), {}, {}, {} }, SignatureLevel::T,
            Addresses({ "http://ok.example/" }), TimeStampFailure::Refuse, 1 },
        { "unknown level and failure words",
            { QStringLiteral("http://tsa.example/"), QStringLiteral("XL"), QStringLiteral("maybe"), {} },
            SignatureLevel::T, Addresses({ "http://tsa.example/" }), TimeStampFailure::Refuse, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new list for every row, so the count checked below belongs to that row alone.
        QStringList problems;
        const SignaturePolicy policy = ParseSignaturePolicy(c.Texts, problems);
        EXPECT_EQ(policy.Level, c.Level);
        EXPECT_EQ(policy.Authorities, c.Authorities);
        EXPECT_EQ(policy.OnFailure, c.OnFailure);
        EXPECT_EQ(problems.size(), c.Problems) << problems.join(QLatin1Char('\n')).toStdString();
    }
}

// An unknown word falls back to Soft with one problem, whereas an empty one gives Soft silently. "
// HARD " shows that surrounding spaces and letter case do not matter.
TEST(SignaturePolicyTest, TheRevocationWordChoosesThePolicy)
{
    const struct {
        const char* Word;
        RevocationMode Mode;
        int Problems;
    } cases[] = {
        { "", RevocationMode::Soft, 0 },
        { "soft", RevocationMode::Soft, 0 },
        { " HARD ", RevocationMode::Hard, 0 },
        { "strict", RevocationMode::Soft, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Word);
        QStringList problems;
        SignaturePolicyTexts texts;
        texts.Revocation = QString::fromUtf8(c.Word);
        EXPECT_EQ(ParseSignaturePolicy(texts, problems).Revocation, c.Mode);
        EXPECT_EQ(problems.size(), c.Problems);
    }
}

// The journal's line at start: the level, the authorities, what happens without a time stamp and
// the revocation policy, or baseline B.
TEST(SignaturePolicyTest, TheLineAtStartSaysWhatIsInForce)
{
    // Left as constructed: the expected text relies on the defaults being level B and soft
    // revocation.
    SignaturePolicy policy;
    EXPECT_EQ(SignaturePolicyLine(policy),
        QStringLiteral(
            "Рівень підпису: B (baseline B, без позначки часу); перевірка відкликання: м'яка (soft): "
            "недосяжне джерело не зупиняє підписання."));
    // OnFailure is not set here, so the refusal with code 133 in the expected line comes from its
    // default.
    policy.Level = SignatureLevel::LT;
    policy.Authorities = Addresses({ "http://tsa1.example/", "https://tsa2.example/" });
    policy.Revocation = RevocationMode::Hard;
    EXPECT_EQ(SignaturePolicyLine(policy),
        QStringLiteral(
            "Рівень підпису: LT (з ланцюжками сертифікатів і даними про їхній стан); сервери позначок "
            "часу: http://tsa1.example/, https://tsa2.example/ (коли жоден не надав позначки: "
            "відмова, код 133); перевірка відкликання: сувора (hard): не з'ясувавши стану "
            "сертифіката, підпис не створюється."));
    // The authorities and hard revocation set above still hold, so only the parts of the line that
    // depend on the level and on OnFailure are compared.
    policy.Level = SignatureLevel::T;
    policy.OnFailure = TimeStampFailure::SignWithout;
    EXPECT_TRUE(SignaturePolicyLine(policy).startsWith(QStringLiteral("Рівень підпису: T; сервери")));
    EXPECT_TRUE(SignaturePolicyLine(policy).contains(QStringLiteral("підпис рівня B")));
}

// The deployment's section, when present, goes before the user's values; without it, the user's.
TEST(SignaturePolicyTest, TheDeploymentsSectionGoesBeforeTheUsersValues)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("deployment.ini"));
    // Truncates the file, so a later load sees only the new text. The QFile closes when the lambda
    // returns, which flushes the text before LoadDeployment reads it.
    const auto write = [&file](const QByteArray& Text) {
        QFile ini(file);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(Text);
    };
    // One state serves all three loads below, so what an earlier load left in it could show up in
    // a later one. The user's values stay set throughout.
    ServiceState state;
    state.UserTspServers = QStringLiteral("http://user-tsa.example/");
    state.UserSignatureLevel = QStringLiteral("T");

    write("[servers]\n1=00\n");
    deployment::CompanyServers servers;
    ASSERT_TRUE(deployment::LoadDeployment(file, state, servers));
    EXPECT_FALSE(state.SignaturesDeployed);
    EXPECT_EQ(SignaturePolicyTextsOf(state).Authorities, QStringLiteral("http://user-tsa.example/"));

    // The trailing "; in order" must be dropped as a comment: exactly two addresses and no
    // problems are expected.
    write("[signatures]\ntsa=http://tsa1.example/, http://tsa2.example/   ; in order\nlevel=T\n"
          "on_tsa_failure=sign\nrevocation=soft\n");
    ASSERT_TRUE(deployment::LoadDeployment(file, state, servers));
    EXPECT_TRUE(state.SignaturesDeployed);
    const SignaturePolicyTexts texts = SignaturePolicyTextsOf(state);
    QStringList problems;
    const SignaturePolicy policy = ParseSignaturePolicy(texts, problems);
    EXPECT_EQ(policy.Authorities, Addresses({ "http://tsa1.example/", "http://tsa2.example/" }));
    EXPECT_EQ(policy.Level, SignatureLevel::T);
    EXPECT_EQ(policy.OnFailure, TimeStampFailure::SignWithout);
    EXPECT_EQ(policy.Revocation, RevocationMode::Soft);
    EXPECT_TRUE(problems.isEmpty());
    // Soft is also the default, so the parsed policy alone would not prove that the revocation key
    // was read; the stored word does.
    EXPECT_EQ(state.DeployedRevocation, QStringLiteral("soft"));

    // A section that names no authority still decides: the user's own are not taken then.
    write("[signatures]\nlevel=B\n");
    ASSERT_TRUE(deployment::LoadDeployment(file, state, servers));
    // Empty means that neither the user's address nor the two from the section loaded before are
    // carried over.
    EXPECT_TRUE(ParseSignaturePolicy(SignaturePolicyTextsOf(state), problems).Authorities.empty());
}

} // namespace
