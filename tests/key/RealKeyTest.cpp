// Key reading, the key location list and the key test on our real signature library, with keys
// made at test time.
#include "DemoKey.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/registry/RegFileStore.h"
#include "platform/secret_store/FallbackSecretStore.h"
#include "support/ProgramFixture.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>

#include <cstdlib>

namespace {

class RealKeyTest : public ::testing::Test {
public:
    RealKeyTest()
    {
        const auto ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
        const auto user = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256);
        const auto pkcs12 = demokey::ExportPkcs12(user, ca.Certificate.get(), "правильний");
        keyFile = folder.filePath(QStringLiteral("keys/Key-6.dat"));
        QDir().mkpath(folder.filePath(QStringLiteral("keys")));
        demokey::WriteFile(keyFile.toStdString(), pkcs12);
        // Media: two types, the second with one drive that holds the key and one that does not.
        for (const char* path : { "media/1 Дискета/A", "media/2 USB/КЛЮЧ", "media/2 USB/empty" })
            QDir().mkpath(folder.filePath(QString::fromUtf8(path)));
        demokey::WriteFile(
            folder.filePath(QStringLiteral("media/2 USB/КЛЮЧ/Key-6.dat")).toStdString(), pkcs12);
        setenv("QUILLMARK_KEY_MEDIA", QFile::encodeName(folder.filePath(QStringLiteral("media"))).constData(),
            1);
        program = std::make_unique<Quillmark>(
            Platform { library, dialogs, settingsStore, noSecrets }, QStringList());
    }
    ~RealKeyTest() override
    {
        program.reset();
        unsetenv("QUILLMARK_KEY_MEDIA");
    }
    TMainForm& Form() { return program->Form(); }
    ServiceState& State() { return program->State(); }
    void SetUsers(const QStringList& Passwords)
    {
        Form().UserComboBox->clear();
        State().UserCount = 0;
        for (const QString& password : Passwords) {
            Form().UserComboBox->addItem(QStringLiteral("U%1").arg(State().UserCount + 1));
            State().UserPasswords[static_cast<std::size_t>(State().UserCount++)] = password;
        }
        State().CurrentUserIndex = 0;
        State().ClearKeyPasswordBuffer(); // as every caller does before a read with the users' passwords
    }
    QStringList Entries() const
    {
        QStringList entries;
        for (int i = 0; i < program->Form().TypeIndexComboBox->count(); ++i)
            entries << program->Form().TypeIndexComboBox->itemText(i);
        return entries;
    }

    QTemporaryDir folder;
    QString keyFile;
    EuSignLibrary library;
    ScriptedDialogs dialogs;
    RegFileStore settingsStore { folder.filePath(QStringLiteral("config")) };
    FallbackSecretStore noSecrets;
    std::unique_ptr<Quillmark> program;
};

TEST_F(RealKeyTest, TheUserTrialFindsThePasswordThatFits)
{
    SetUsers({ QStringLiteral("неправильний"), QStringLiteral("правильний") });
    Form().KeyFileNameEdit->setText(keyFile);
    EXPECT_TRUE(program->Keys().ReadKey(false, QStringLiteral("ShowInfo"), QString()));
    EXPECT_EQ(State().CurrentUserIndex, 1);
    EXPECT_EQ(Form().CurrentMessageLabel->text().section(QStringLiteral("\r\n"), 1),
        QStringLiteral("Власник: Шевченко Тарас Григорович"));
}

TEST_F(RealKeyTest, AMissingFileAndAWrongPasswordHaveTheirReasons)
{
    SetUsers({ QStringLiteral("правильний") });
    Form().KeyFileNameEdit->setText(folder.filePath(QStringLiteral("nothing.dat")));
    EXPECT_FALSE(program->Keys().ReadKey(false, QStringLiteral("ShowInfo"), QString()));
    EXPECT_EQ(State().LastLibraryResult, 2);
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("Неправильно вказано розташування або неправильний формат файлу з ключем."));

    SetUsers({ QStringLiteral("неправильний") });
    Form().KeyFileNameEdit->setText(keyFile);
    EXPECT_FALSE(program->Keys().ReadKey(false, QStringLiteral("ShowInfo"), QString()));
    EXPECT_EQ(State().LastLibraryResult, 24);
}

TEST_F(RealKeyTest, TheLocationListShowsTheMediaAndReadsTheKeyFromOne)
{
    program->MediaList().RefreshKeyMediaList();
    EXPECT_EQ(Entries(),
        QStringList({ "Файл", "(0,0) 1 Дискета [A]", "(1,0) 2 USB [empty]", "(1,1) 2 USB [КЛЮЧ]" }));
    Form().TypeIndexComboBox->setCurrentIndex(3);
    program->MediaList().RefreshKeyMediaList();
    EXPECT_EQ(Form().TypeIndexComboBox->currentText(), QStringLiteral("(1,1) 2 USB [КЛЮЧ]"));

    SetUsers({ QStringLiteral("правильний") });
    program->Test().TestButtonClick();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ ДОСТУПНИЙ"));

    Form().TypeIndexComboBox->setCurrentIndex(2); // the drive without a key
    program->Test().TestButtonClick();
    EXPECT_EQ(State().LastLibraryResult, 17);
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"));
}

} // namespace
