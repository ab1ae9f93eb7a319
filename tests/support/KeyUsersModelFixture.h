/*
 * Sets up key users without a window: names go into the settings model, while passwords and the
 * current index go into the service state. The object under test is wired to that model and state,
 * to scripted dialogs and to fake hooks, through which a test reads back what happened.
 */
#pragma once

#include "app/KeyUsers.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"
#include "support/FakeViews.h"
#include "support/ScriptedDialogs.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

// The key users on the settings model alone, with the users set up the way the stored settings
// would bring them; saves are counted.
class KeyUsersModelFixture : public ::testing::Test {
public:
    struct User {
        const char* name;
        const char* password;
    };

    void SetUsers(std::initializer_list<User> Users, int Current = 0)
    {
        QStringList names;
        State().UserCount = 0;
        for (const User& user : Users) {
            names << QString::fromUtf8(user.name);
            State().UserPasswords[static_cast<std::size_t>(State().UserCount++)]
                = QString::fromUtf8(user.password);
        }
        State().CurrentUserIndex = Current;
        model.Set(&SettingsValues::UserNames, names);
        model.ShowUser(Current, State().UserPasswords[static_cast<std::size_t>(Current)]);
        // Zeroed last, so that a save made during the set-up does not count towards the test.
        hooks.saves = 0;
    }

    ServiceState& State() { return *state; }
    const SettingsValues& Shown() const { return model.Values(); }
    int Saves() const { return hooks.saves; }

    std::unique_ptr<ServiceState> state = std::make_unique<ServiceState>();
    SettingsModel model;
    ScriptedDialogs dialogs;
    FakeServiceHooks hooks;
    // Built from the members above, so it has to stay declared after them.
    KeyUsers users { model, *state, dialogs, hooks };
};
