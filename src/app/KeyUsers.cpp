#include "app/KeyUsers.h"

#include "app/shell/Dialogs.h"
#include "app/shell/TMainForm.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

KeyUsers::KeyUsers(TMainForm& Form, ServiceState& State, Dialogs& Ask, ServiceHooks& Hooks)
    : form(Form)
    , state(State)
    , dialogs(Ask)
    , hooks(Hooks)
{
}

void KeyUsers::ShowCurrentUser()
{
    form.UserComboBox->setCurrentIndex(state.CurrentUserIndex);
    form.UserComboBox->setEditText(form.UserComboBox->itemText(state.CurrentUserIndex));
    form.PasswordEdit->setText(state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)]);
}

void KeyUsers::UserComboBoxChange(int SelectedIndex, const QString& Text)
{
    if (SelectedIndex < 0) {
        // Typing over the name renames the selected user.
        if (state.CurrentUserIndex < form.UserComboBox->count())
            form.UserComboBox->setItemText(state.CurrentUserIndex, Text);
    } else {
        state.CurrentUserIndex = SelectedIndex;
        form.PasswordEdit->setText(state.UserPasswords[static_cast<std::size_t>(SelectedIndex)]);
    }
    hooks.SaveSettings();
}

void KeyUsers::PasswordEditExit()
{
    state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)] = form.PasswordEdit->text();
    if (!state.SharedMode)
        hooks.SaveSettings();
}

void KeyUsers::AddUserButtonClick()
{
    if (state.UserCount >= MaxUsersThroughWindow)
        return;
    ++state.UserCount;
    state.CurrentUserIndex = state.UserCount - 1;
    state.UserSecretUnread[static_cast<std::size_t>(state.CurrentUserIndex)] = 0;
    form.UserComboBox->addItem(QStringLiteral("Користувач ") + QString::number(state.UserCount));
    form.UserComboBox->setCurrentIndex(state.CurrentUserIndex);
    form.UserComboBox->setEditText(form.UserComboBox->itemText(state.CurrentUserIndex));
    form.PasswordEdit->clear();
    hooks.SaveSettings();
    form.UserComboBox->setFocus();
    if (state.UserCount == MaxUsersThroughWindow)
        form.AddUserButton->setEnabled(false);
}

void KeyUsers::RemoveUserButtonClick()
{
    if (state.UserCount <= 1)
        return;
    const QString name = form.UserComboBox->itemText(state.CurrentUserIndex);
    if (!dialogs.Confirm(
            QStringLiteral("Видалили інформацію о ") + name + QStringLiteral(" та його пароль?")))
        return;
    for (int i = state.CurrentUserIndex; i <= state.UserCount - 2; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        state.UserPasswords[slot] = state.UserPasswords[slot + 1];
        state.UserSecretUnread[slot] = state.UserSecretUnread[slot + 1];
    }
    state.UserPasswords[static_cast<std::size_t>(state.UserCount - 1)].clear();
    state.UserSecretUnread[static_cast<std::size_t>(state.UserCount - 1)] = 0;
    form.UserComboBox->removeItem(state.CurrentUserIndex);
    --state.UserCount;
    if (state.CurrentUserIndex == form.UserComboBox->count())
        --state.CurrentUserIndex;
    ShowCurrentUser();
    hooks.SaveSettings();
    // Below 50 users the window may add one again.
    if (state.UserCount < MaxUsersThroughWindow)
        form.AddUserButton->setEnabled(true);
}
