// Key reading, the key location list and the key test on our real signature library, with keys
// made at test time.
#include "support/RealKeyFixture.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>

#include <cstdlib>

namespace {

// Gives the library a media folder made for the test: each folder in it is a media type and each
// folder inside that a drive. Keys are real, so the codes checked here come from the library
// itself and not from a script.
class RealKeyTest : public RealKeyFixture {
public:
    RealKeyTest()
    {
        // Media: two types, the second with one drive that holds the key and one that does not.
        for (const char* path : { "media/1 Дискета/A", "media/2 USB/КЛЮЧ", "media/2 USB/empty" })
            QDir().mkpath(Path(path));
        demokey::WriteFile(Path("media/2 USB/КЛЮЧ/Key-6.dat").toStdString(), Pkcs12);
        // Set before the program starts, so the start already sees the test's media.
        setenv("QUILLMARK_KEY_MEDIA", QFile::encodeName(Path("media")).constData(), 1);
        StartProgram();
        Form().KeyFileNameEdit->clear();
    }
    // The program goes first, while its media folder is still named, and the variable is then
    // removed so that it does not reach later tests in the same process.
    ~RealKeyTest() override
    {
        program.reset();
        unsetenv("QUILLMARK_KEY_MEDIA");
    }
    QStringList Entries() const
    {
        QStringList entries;
        for (int i = 0; i < program->Form().TypeIndexComboBox->count(); ++i)
            entries << program->Form().TypeIndexComboBox->itemText(i);
        return entries;
    }
};

TEST_F(RealKeyTest, TheUserTrialFindsThePasswordThatFits)
{
    SetUsers({ QStringLiteral("неправильний"), Password });
    Form().KeyFileNameEdit->setText(KeyFile);
    EXPECT_TRUE(program->Keys().ReadKey(false, KeyReadDisplay::MessageLine, QString()).Ready);
    EXPECT_EQ(State().CurrentUserIndex, 1);
    // Only the second line is compared: the first holds the key's number, and the key is made at
    // test time.
    EXPECT_EQ(Form().CurrentMessageLabel->text().section(QStringLiteral("\r\n"), 1),
        QStringLiteral("Власник: Шевченко Тарас Григорович"));
}

TEST_F(RealKeyTest, AMissingFileAndAWrongPasswordHaveTheirReasons)
{
    // The password fits, so only the missing file can fail the read; the second half turns this
    // round with an existing file and a wrong password.
    SetUsers({ Password });
    Form().KeyFileNameEdit->setText(Path("nothing.dat"));
    EXPECT_FALSE(program->Keys().ReadKey(false, KeyReadDisplay::MessageLine, QString()).Ready);
    EXPECT_EQ(Session().LastLibraryResult, 2);
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("Неправильно вказано розташування або неправильний формат файлу з ключем."));

    SetUsers({ QStringLiteral("неправильний") });
    Form().KeyFileNameEdit->setText(KeyFile);
    EXPECT_FALSE(program->Keys().ReadKey(false, KeyReadDisplay::MessageLine, QString()).Ready);
    EXPECT_EQ(Session().LastLibraryResult, 24);
}

TEST_F(RealKeyTest, TheLocationListShowsTheMediaAndReadsTheKeyFromOne)
{
    program->MediaList().RefreshKeyMediaList();
    // The numbers are type and drive, both from zero. The file entry comes first, so (1,1) is
    // entry 3.
    EXPECT_EQ(Entries(),
        QStringList({ "Файл", "(0,0) 1 Дискета [A]", "(1,0) 2 USB [empty]", "(1,1) 2 USB [КЛЮЧ]" }));
    Form().TypeIndexComboBox->setCurrentIndex(3);
    // Refilling the list must keep the chosen drive.
    program->MediaList().RefreshKeyMediaList();
    EXPECT_EQ(Form().TypeIndexComboBox->currentText(), QStringLiteral("(1,1) 2 USB [КЛЮЧ]"));

    SetUsers({ Password });
    program->Test().TestKey();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ ДОСТУПНИЙ"));

    // The key was available a moment ago, so code 17 shows that the test reads from the newly
    // chosen drive.
    Form().TypeIndexComboBox->setCurrentIndex(2); // the drive without a key
    program->Test().TestKey();
    EXPECT_EQ(Session().LastLibraryResult, 17);
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"));
}

} // namespace
