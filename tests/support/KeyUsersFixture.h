/*
 * Fills the running program's form and state with a chosen list of key users, replacing any
 * earlier list. Names go to the combo box and passwords to the state under the same index, so
 * position ties the two together.
 */
#pragma once

#include "support/ProgramFixture.h"

#include <QComboBox>

// The program with key users set up the way the stored settings would bring them.
class KeyUsersFixture : public ProgramFixture {
public:
    struct User {
        const char* name;
        const char* password;
    };

    void SetUsers(std::initializer_list<User> Users, int Current = 0)
    {
        Form().UserComboBox->clear();
        State().UserCount = 0;
        for (const User& user : Users) {
            Form().UserComboBox->addItem(QString::fromUtf8(user.name));
            State().UserPasswords[static_cast<std::size_t>(State().UserCount++)]
                = QString::fromUtf8(user.password);
        }
        State().CurrentUserIndex = Current;
        Form().UserComboBox->setCurrentIndex(Current);
        Form().PasswordEdit->setText(State().UserPasswords[static_cast<std::size_t>(Current)]);
    }

    // Counts since the call log began, so a test compares before and after.
    int Saves() const { return Count("SaveSettings"); }
};
