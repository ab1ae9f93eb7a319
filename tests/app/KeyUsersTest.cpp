#include "support/KeyUsersFixture.h"

#include <QLineEdit>
#include <QTest>

namespace {

class KeyUsersTest : public KeyUsersFixture {
public:
    KeyUsers& Users() { return program->Users(); }
    QStringList Names() const
    {
        QStringList names;
        for (int i = 0; i < program->Form().UserComboBox->count(); ++i)
            names << program->Form().UserComboBox->itemText(i);
        return names;
    }
    QStringList Passwords()
    {
        QStringList passwords;
        for (int i = 0; i < State().UserCount; ++i)
            passwords << State().UserPasswords[static_cast<std::size_t>(i)];
        return passwords;
    }
};

TEST_F(KeyUsersTest, AddingStopsAtFiftyUsers)
{
    SetUsers({ { "Користувач 1", "p" } });
    for (int i = 2; i <= 49; ++i)
        Users().AddUserButtonClick();
    EXPECT_TRUE(Form().AddUserButton->isEnabled());
    Users().AddUserButtonClick();
    EXPECT_EQ(State().UserCount, 50);
    EXPECT_EQ(Names().last(), QStringLiteral("Користувач 50"));
    EXPECT_EQ(State().CurrentUserIndex, 49);
    EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("Користувач 50"));
    EXPECT_TRUE(Form().PasswordEdit->text().isEmpty());
    EXPECT_FALSE(Form().AddUserButton->isEnabled());
    EXPECT_EQ(Saves(), 49);
    Users().AddUserButtonClick();
    EXPECT_EQ(State().UserCount, 50);
    EXPECT_EQ(Saves(), 49);
}

TEST_F(KeyUsersTest, RemovingKeepsEveryOtherUsersPassword)
{
    struct Case {
        const char* name;
        int current;
        QStringList names;
        QStringList passwords;
        int currentAfter;
    };
    const Case cases[] = {
        { "middle", 1, { "A", "C" }, { "a", "c" }, 1 },
        { "last", 2, { "A", "B" }, { "a", "b" }, 1 },
        { "first", 0, { "B", "C" }, { "b", "c" }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUsers({ { "A", "a" }, { "B", "b" }, { "C", "c" } }, c.current);
        dialogs.ConfirmAnswers = { true };
        const int saves = Saves();
        Users().RemoveUserButtonClick();
        EXPECT_EQ(Names(), c.names);
        EXPECT_EQ(Passwords(), c.passwords);
        EXPECT_TRUE(State().UserPasswords[2].isEmpty());
        EXPECT_EQ(State().CurrentUserIndex, c.currentAfter);
        EXPECT_EQ(Form().UserComboBox->currentText(), c.names.at(c.currentAfter));
        EXPECT_EQ(Form().PasswordEdit->text(), c.passwords.at(c.currentAfter));
        EXPECT_EQ(Saves(), saves + 1);
    }
    EXPECT_EQ(dialogs.Asked.last(), QStringLiteral("Видалили інформацію о A та його пароль?"));
}

TEST_F(KeyUsersTest, NoAndASingleUserChangeNothing)
{
    SetUsers({ { "A", "a" }, { "B", "b" } }, 1);
    dialogs.ConfirmAnswers = { false };
    Users().RemoveUserButtonClick();
    EXPECT_EQ(Names(), QStringList({ "A", "B" }));
    EXPECT_EQ(Saves(), 0);

    SetUsers({ { "A", "a" } });
    dialogs.Asked.clear();
    Users().RemoveUserButtonClick();
    EXPECT_EQ(Names(), QStringList({ "A" }));
    EXPECT_TRUE(dialogs.Asked.isEmpty());
}

TEST_F(KeyUsersTest, RemovingOneOfFiftyOneLoadedUsers)
{
    SetUsers({ { "U", "p" } });
    Form().UserComboBox->clear();
    for (int i = 0; i < 51; ++i) {
        Form().UserComboBox->addItem(QStringLiteral("U%1").arg(i));
        State().UserPasswords[static_cast<std::size_t>(i)] = QStringLiteral("p%1").arg(i);
    }
    State().UserCount = 51;
    State().CurrentUserIndex = 10;
    Form().UserComboBox->setCurrentIndex(10);
    Form().AddUserButton->setEnabled(false);
    dialogs.ConfirmAnswers = { true };
    Users().RemoveUserButtonClick();
    EXPECT_EQ(State().UserCount, 50);
    EXPECT_EQ(State().UserPasswords[10], QStringLiteral("p11"));
    EXPECT_EQ(State().UserPasswords[49], QStringLiteral("p50"));
    EXPECT_TRUE(State().UserPasswords[50].isEmpty());
    EXPECT_FALSE(Form().AddUserButton->isEnabled()) << "fifty users are still the most the window adds to";
}

TEST_F(KeyUsersTest, TypingRenamesAndChoosingShowsThePassword)
{
    SetUsers({ { "A", "a" }, { "B", "b" } });
    Show();
    QLineEdit* edit = Form().UserComboBox->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Ivan"));
    EXPECT_EQ(Names(), QStringList({ "Ivan", "B" }));
    EXPECT_EQ(Saves(), 4) << "a save at each change of the text";

    Form().UserComboBox->setCurrentIndex(1);
    emit Form().UserComboBox->activated(1);
    EXPECT_EQ(State().CurrentUserIndex, 1);
    EXPECT_EQ(Form().PasswordEdit->text(), QStringLiteral("b"));
    EXPECT_EQ(Saves(), 5);
}

TEST_F(KeyUsersTest, LeavingThePasswordFieldStoresIt)
{
    SetUsers({ { "A", "a" }, { "B", "b" } }, 1);
    Show();
    QApplication::setActiveWindow(&Form());
    Form().PasswordEdit->setFocus();
    Form().PasswordEdit->setText(QStringLiteral("new"));
    Form().TestButton->setFocus();
    EXPECT_EQ(State().UserPasswords[1], QStringLiteral("new"));
    EXPECT_EQ(Saves(), 1);

    State().SharedMode = true;
    Form().PasswordEdit->setFocus();
    Form().TestButton->setFocus();
    EXPECT_EQ(Saves(), 1) << "shared mode keeps the password out of the settings";
}

} // namespace
