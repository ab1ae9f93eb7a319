// The manual signing panel on the scripted library: what reaches the clipboard, and what is
// refused rather than signed in part or in other characters.
#include "signing/SigningCommands.h"
#include "support/ProgramFixture.h"

#include <QClipboard>

namespace {

class ManualSigningPanelTest : public ProgramFixture {
public:
    ManualSigningPanelTest() { GiveKeyUser(); }
    void Sign(const QString& Data)
    {
        Form().SignDataEdit->setText(Data);
        program->Panel().GetSignButtonClick();
    }
};

TEST_F(ManualSigningPanelTest, TheWholeSignatureReachesTheClipboard)
{
    // Longer than the 10000 characters the window description cuts the clipboard to.
    library.SignatureText = std::string(15000, 'A') + "END";
    Sign(QStringLiteral("Дані"));
    EXPECT_EQ(Form().ResultDataEdit->text().size(), 15003);
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(library.SignatureText));
}

TEST_F(ManualSigningPanelTest, TextTheCodePageCannotHoldIsRefused)
{
    QApplication::clipboard()->setText(QStringLiteral("before"));
    Sign(QStringLiteral("Ціна 5€ — 漢字 😀"));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    EXPECT_TRUE(Form().ResultDataEdit->text().isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    EXPECT_EQ(JournalMessages().last(), SigningCommands::UnmappableText(U'漢'));

    Sign(QStringLiteral("Ціна 5€ — «так»"));
    EXPECT_EQ(Count("EUSignDataContinue"), 1);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("TUlJ"));
}

} // namespace
