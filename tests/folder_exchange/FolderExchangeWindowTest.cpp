// The exchange folder's controls on the real window: the switch and the chooser button wired to the
// exchange, and the folder chooser dialog itself.
#include "app/shell/Dialogs.h"
#include "support/ProgramFixture.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

namespace {

using FolderExchangeWindowTest = ProgramFixture;

TEST_F(FolderExchangeWindowTest, TheSwitchAndTheChooserButtonAreWired)
{
    // The switch turned on while the timer is off starts it.
    Form().ActivateFileExchange->setChecked(false);
    Form().FileExchangeTimer->SetEnabled(false);
    Form().ActivateFileExchange->setChecked(true);
    EXPECT_TRUE(Form().FileExchangeTimer->Enabled());

    QTemporaryDir folder;
    EXPECT_EQ(Form().ChoiceDirBitBtn->toolTip(), QStringLiteral("Вибрати каталог"));
    dialogs.ChosenFolder = folder.path();
    Form().ChoiceDirBitBtn->click();
    EXPECT_EQ(Form().ExchangeCatalogEdit->text(), folder.path());
}

TEST(FolderChooserTest, GivesBackATypedFolderThatDoesNotExist)
{
    QTemporaryDir base;
    FolderChooser chooser(nullptr, base.path());
    auto* name = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = chooser.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_NE(name, nullptr);
    ASSERT_NE(buttons, nullptr);
    name->setText(QStringLiteral("new"));
    ASSERT_TRUE(buttons->button(QDialogButtonBox::Open)->isEnabled());
    // Should the chooser refuse the folder with a message box of its own, the test fails, not hangs.
    QTimer::singleShot(5000, [] {
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    chooser.accept();
    EXPECT_EQ(chooser.result(), QDialog::Accepted);
    EXPECT_EQ(chooser.selectedFiles(), QStringList { base.filePath(QStringLiteral("new")) });
    EXPECT_FALSE(QFileInfo::exists(base.filePath(QStringLiteral("new"))))
        << "the caller asks before creating it";
}

} // namespace
