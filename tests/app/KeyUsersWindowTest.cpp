/*
 * Works the user box and the password field as a user would and checks that the edits reach the
 * state and the saves. The last test goes the other way: it changes the users in code and expects
 * the widgets to follow. Events pass through the real form, so focus and signals matter here.
 */
#include "support/KeyUsersFixture.h"

#include <QLineEdit>
#include <QTest>

// The key users through the window's user box and password field.
namespace {

class KeyUsersWindowTest : public KeyUsersFixture {
public:
    QStringList Names() const
    {
        QStringList names;
        for (int i = 0; i < program->Form().UserComboBox->count(); ++i)
            names << program->Form().UserComboBox->itemText(i);
        return names;
    }
};

TEST_F(KeyUsersWindowTest, TypingRenamesAndChoosingShowsThePassword)
{
    SetUsers({ { "A", "a" }, { "B", "b" } });
    Show();
    QLineEdit* edit = Form().UserComboBox->lineEdit();
    // With "A" selected the first key replaces it, and the four letters then give four renames,
    // from "I" to "Ivan", each with its save.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Ivan"));
    EXPECT_EQ(Names(), QStringList({ "Ivan", "B" }));
    EXPECT_EQ(Saves(), 4) << "a save at each change of the text";

    Form().UserComboBox->setCurrentIndex(1);
    // Qt sends activated() only for a choice by the user, not for setCurrentIndex(), so the test
    // sends it.
    emit Form().UserComboBox->activated(1);
    EXPECT_EQ(State().CurrentUserIndex, 1);
    EXPECT_EQ(Form().PasswordEdit->text(), QStringLiteral("b"));
    EXPECT_EQ(Saves(), 5);
}

TEST_F(KeyUsersWindowTest, LeavingThePasswordFieldStoresIt)
{
    SetUsers({ { "A", "a" }, { "B", "b" } }, 1);
    Show();
    QApplication::setActiveWindow(&Form());
    Form().PasswordEdit->setFocus();
    Form().PasswordEdit->setText(QStringLiteral("new"));
    // Moving the focus away is what stores the password, and focus changes take effect only in the
    // active window.
    Form().TestButton->setFocus();
    EXPECT_EQ(State().UserPasswords[1], QStringLiteral("new"));
    EXPECT_EQ(Saves(), 1);

    State().SharedMode = true;
    Form().PasswordEdit->setFocus();
    Form().TestButton->setFocus();
    EXPECT_EQ(Saves(), 1) << "shared mode keeps the password out of the settings";
}

TEST_F(KeyUsersWindowTest, TheWindowFollowsTheUsersAddedAndRemoved)
{
    SetUsers({ { "A", "a" }, { "B", "b" } }, 1);
    program->Users().AddUser();
    EXPECT_EQ(Names(), QStringList({ "A", "B", "Користувач 3" }));
    EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("Користувач 3"));
    EXPECT_TRUE(Form().PasswordEdit->text().isEmpty());
    dialogs.ConfirmAnswers = { true };
    // Adding made the third user current; going back to 0 makes A the one removed, so the box must
    // land on B.
    State().CurrentUserIndex = 0;
    program->Users().RemoveUser();
    EXPECT_EQ(Names(), QStringList({ "B", "Користувач 3" }));
    EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("B"));
    EXPECT_EQ(Form().PasswordEdit->text(), QStringLiteral("b"));
}

} // namespace
