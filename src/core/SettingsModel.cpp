/*
 * Edits that touch several settings go through Update, so a new location or shown user emits
 * Changed at most once, and not at all when every value stays equal.
 */
#include "core/SettingsModel.h"

#include "core/Numbers.h"
#include "core/SettingsTable.h"

SettingsModel::SettingsModel()
{
    ApplyDefaults(values);
}

int SettingsModel::CheckIntervalMs() const
{
    return StrToIntOrZero(values.CheckInterval);
}

void SettingsModel::SetLocations(const QStringList& Entries, int Selected)
{
    Update([&](SettingsValues& v) {
        v.KeyLocations = Entries;
        // An index outside the list becomes -1 with an empty text, so index and text stay in step:
        // with three entries, 3 and -2 both select none.
        v.KeyLocationIndex = Selected >= 0 && Selected < Entries.size() ? Selected : -1;
        v.KeyLocationText = v.KeyLocationIndex < 0 ? QString() : Entries.at(v.KeyLocationIndex);
    });
}

void SettingsModel::SelectLocation(int Index)
{
    SetLocations(values.KeyLocations, Index);
}

int SettingsModel::FindLocation(const QString& Text) const
{
    for (int i = 0; i < values.KeyLocations.size(); ++i) {
        if (values.KeyLocations.at(i).compare(Text, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

void SettingsModel::ShowUser(int Index, const QString& Password)
{
    Update([&](SettingsValues& v) {
        v.ShownUser = Index;
        v.UserNameText = Index >= 0 && Index < v.UserNames.size() ? v.UserNames.at(Index) : QString();
        v.PasswordText = Password;
    });
}
