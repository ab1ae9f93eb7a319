/*
 * Keeps the users' names in the settings model in step with their passwords and unread flags in
 * the state: the same index means the same user in each. CurrentUserIndex picks the user an
 * operation works on, so adding or removing one changes names, slots and count before that user is
 * shown. Changes end in a save through the hooks, except a password kept in shared mode.
 */
#include "app/KeyUsers.h"

#include "core/Dialogs.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"

KeyUsers::KeyUsers(SettingsModel& Model, ServiceState& State, Dialogs& Ask, ServiceHooks& Hooks)
    : model(Model)
    , state(State)
    , dialogs(Ask)
    , hooks(Hooks)
{
}

void KeyUsers::ShowCurrentUser()
{
    model.ShowUser(
        state.CurrentUserIndex, state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)]);
}

void KeyUsers::SelectOrRenameUser(int SelectedIndex, const QString& Text)
{
    if (SelectedIndex < 0) {
        // Typing over the name renames the selected user; the box shows the new name.
        const int current = state.CurrentUserIndex;
        // An index past the end of the names renames nothing, but the settings are still saved
        // below.
        if (current < model.Values().UserNames.size()) {
            model.Update([current, &Text](SettingsValues& v) {
                v.UserNames[current] = Text;
                if (v.ShownUser == current)
                    v.UserNameText = Text;
            });
        }
    } else {
        state.CurrentUserIndex = SelectedIndex;
        model.Set(
            &SettingsValues::PasswordText, state.UserPasswords[static_cast<std::size_t>(SelectedIndex)]);
    }
    hooks.SaveSettings();
}

void KeyUsers::KeepPassword()
{
    // The text goes to whichever user is current now, so this must run before CurrentUserIndex
    // moves to another user.
    state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)] = model.Values().PasswordText;
    if (!state.SharedMode)
        hooks.SaveSettings();
}

void KeyUsers::AddUser()
{
    if (state.UserCount >= MaxUsersThroughWindow)
        return;
    ++state.UserCount;
    state.CurrentUserIndex = state.UserCount - 1;
    state.UserSecretUnread[static_cast<std::size_t>(state.CurrentUserIndex)] = 0;
    const QString name = QStringLiteral("Користувач ") + QString::number(state.UserCount);
    model.Update([&name](SettingsValues& v) { v.UserNames << name; });
    model.ShowUser(state.CurrentUserIndex, QString());
    hooks.SaveSettings();
    model.AskFocusOnUserName();
    if (state.UserCount == MaxUsersThroughWindow)
        model.Set(&SettingsValues::AddUserAllowed, false);
}

void KeyUsers::RemoveUser()
{
    if (state.UserCount <= 1)
        return;
    const QString name = model.Values().UserNames.value(state.CurrentUserIndex);
    if (!dialogs.Confirm(
            QStringLiteral("Видалили інформацію о ") + name + QStringLiteral(" та його пароль?")))
        return;
    // Closes the gap by moving later users down one slot: removing index 0 of 3 moves slots 1 and
    // 2 to 0 and 1. Removing the last user moves nothing.
    for (int i = state.CurrentUserIndex; i <= state.UserCount - 2; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        state.UserPasswords[slot] = state.UserPasswords[slot + 1];
        state.UserSecretUnread[slot] = state.UserSecretUnread[slot + 1];
    }
    // AddUser does not clear the password of the slot it takes, so the freed slot is emptied here.
    state.UserPasswords[static_cast<std::size_t>(state.UserCount - 1)].clear();
    state.UserSecretUnread[static_cast<std::size_t>(state.UserCount - 1)] = 0;
    const int current = state.CurrentUserIndex;
    model.Update([current](SettingsValues& v) {
        if (current < v.UserNames.size())
            v.UserNames.removeAt(current);
    });
    --state.UserCount;
    // With the last of 3 removed, index 2 equals the 2 names left and steps back to 1; otherwise
    // the index stays and now means the next user.
    if (state.CurrentUserIndex == model.Values().UserNames.size())
        --state.CurrentUserIndex;
    ShowCurrentUser();
    hooks.SaveSettings();
    // Below 50 users the window may add one again.
    if (state.UserCount < MaxUsersThroughWindow)
        model.Set(&SettingsValues::AddUserAllowed, true);
}
