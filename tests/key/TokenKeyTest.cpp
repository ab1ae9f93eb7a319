// The key location list, key reading, the key test and the journal's key lists with a key on a
// software token, on our real signature library.
#include "platform/eusign/EuSignLibrary.h"
#include "support/TokenFixture.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <fstream>

namespace {

class TokenKeyTest : public TokenFixture {
public:
    explicit TokenKeyTest(bool CountPinTries = false)
        : TokenFixture(QStringLiteral("Пін-2580"), CountPinTries)
    {
    }

    void Show(const QStringList& Words = {})
    {
        program.reset();
        StartProgram(Words);
        Form().show();
        QApplication::processEvents();
        // The tokens join the list once their module has loaded in the background.
        QTRY_VERIFY_WITH_TIMEOUT(!program->MediaList().WithoutTokens(), 5000);
    }
    QString Journal() const { return program->Form().JournalMemo->toPlainText(); }
};

class CountedTokenKeyTest : public TokenKeyTest {
public:
    CountedTokenKeyTest()
        : TokenKeyTest(true)
    {
    }
};

TEST_F(TokenKeyTest, TheTokenIsListedAndItsKeyReadWithThePin)
{
    // The window does not wait for the token module: the token joins the list just after.
    StartProgram({});
    Form().show();
    EXPECT_EQ(Entries(), QStringList({ "Файл" }));
    QTRY_COMPARE_WITH_TIMEOUT(Entries(), QStringList({ "Файл", Entry }), 5000);
    Form().TypeIndexComboBox->setCurrentIndex(1);
    SetUsers({ Password });
    program->Test().TestKey();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ ДОСТУПНИЙ"));
    EXPECT_EQ(Session().KeyMediaRecord.TypeIndex, 4u);
    EXPECT_TRUE(Journal().contains(QStringLiteral("П.І.Б.              : Шевченко Тарас Григорович")));
    EXPECT_EQ(Form().CurrentMessageLabel->text().section(QStringLiteral("\r\n"), 1),
        QStringLiteral("Власник: Шевченко Тарас Григорович"));

    // The stored location finds the token's entry again at the next start, and the key is read
    // then: the tokens are listed at once for it.
    program->Stored().SaveSettings();
    program.reset();
    library.EUFinalize(); // the token module goes, as at a new start
    StartProgram({});
    Form().show();
    EXPECT_FALSE(program->MediaList().WithoutTokens());
    EXPECT_EQ(Form().TypeIndexComboBox->currentText(), Entry);
    EXPECT_TRUE(Session().KeyAvailable());

    program->MediaList().ShowKeyList();
    EXPECT_TRUE(Journal().contains(
        QStringLiteral("\nТип 5   -   Токен PKCS#11\n               Носій  1   -   Підпис\n")))
        << Journal().toStdString();
}

TEST_F(TokenKeyTest, AWrongPinGoesThroughTheUserTrialAsForFiles)
{
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(1);
    SetUsers({ QStringLiteral("0000"), Password });
    EXPECT_TRUE(program->Keys().ReadKey(false, KeyReadDisplay::MessageLine, QString()).Ready);
    EXPECT_EQ(State().CurrentUserIndex, 1);

    SetUsers({ QStringLiteral("0000"), QStringLiteral("1111") });
    program->Test().TestKey();
    EXPECT_EQ(Session().LastLibraryResult, 24);
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("Пароль не підходить до цього ключа або неправильний формат файлу з ключем."));
    EXPECT_TRUE(Journal().contains(QStringLiteral("або до цього ключа не підійшов жоден з паролів,")));
}

TEST_F(CountedTokenKeyTest, TheLastTryIsShownBeforeTheTokenLocks)
{
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(1);
    SetUsers({ QStringLiteral("1000"), QStringLiteral("1001"), Password });
    program->Test().TestKey();
    // The trial stops at the warning: the third user's PIN is never tried, the token is not locked.
    EXPECT_EQ(Session().LastLibraryResult, EuSignLibrary::PinFinalTry);
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("PIN-код не підходить до токена. Залишилася остання спроба: ще один неправильний "
                       "PIN-код заблокує токен"));
    EXPECT_EQ(State().CurrentUserIndex, 1);
    EXPECT_EQ(Tokens.WrongPins(Serial), 2);
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"));

    SetUsers({ Password });
    program->Test().TestKey();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ ДОСТУПНИЙ"));
    EXPECT_EQ(Tokens.WrongPins(Serial), 0);
}

TEST_F(TokenKeyTest, TheCommandLineWordTokenFixesTheLocation)
{
    Show({ "TOKEN", "1" });
    EXPECT_TRUE(State().KeyLocationFixed);
    EXPECT_EQ(State().FixedKeyMediaType, 4);
    EXPECT_EQ(State().FixedKeyDevice, 0);
    EXPECT_EQ(Form().GroupBox1->title(),
        QStringLiteral("Розташування ключа задано під час запуску (Type=4 , Device=0)"));
    EXPECT_FALSE(Form().TypeIndexComboBox->isEnabled());
    SetUsers({ Password });
    program->Test().TestKey();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ ДОСТУПНИЙ"));

    Show({ "TOKEN", "2" });
    SetUsers({ Password });
    program->Test().TestKey();
    EXPECT_EQ(Session().LastLibraryResult, 17) << "no second token";
}

TEST_F(TokenKeyTest, TheSettingsNameTheModuleAndAFailingModuleIsToldOnce)
{
    // The environment names a module that is not there; the settings name SoftHSM2.
    setenv("QUILLMARK_PKCS11_MODULE", "/nonexistent/module.so", 1);
    QDir().mkpath(Path("config/Vesk"));
    std::ofstream(QFile::encodeName(Path("config/Vesk/User_Quillmark.reg")).constData())
        << "Windows Registry Editor Version "
           "5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\r\n"
        << "\"PKCS11 Module\"=\"" << Tokens.Module() << "\"\r\n";
    Show();
    EXPECT_EQ(Entries(), QStringList({ "Файл", Entry }));
    EXPECT_FALSE(Journal().contains(QStringLiteral("/nonexistent/module.so")))
        << "the module the settings replace is not reported";

    // Without it, the environment's module fails: told once, however often the list is filled.
    std::ofstream(QFile::encodeName(Path("config/Vesk/User_Quillmark.reg")).constData())
        << "Windows Registry Editor Version 5.00\r\n";
    Show();
    program->MediaList().RefreshKeyMediaList();
    EXPECT_EQ(Entries(), QStringList({ "Файл" }));
    EXPECT_EQ(
        Journal().count(QStringLiteral("Не вдалося отримати список носіїв типу \"Токен PKCS#11\": 125 : "
                                       "Не вдалося завантажити модуль PKCS#11 для токенів (подробиці: "
                                       "модуль /nonexistent/module.so")),
        1)
        << Journal().toStdString();
}

} // namespace
