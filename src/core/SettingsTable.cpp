/*
 * One table ties each stored name to its default and, through a member pointer, to the field that
 * holds it. Lookups by name and the laying of defaults both walk that table, so a new setting
 * needs only a new row there. The names of per-user values are built from the user's number
 * instead.
 */
#include "core/SettingsTable.h"

#include <QDir>

#include <stdexcept>

namespace {

using R = StoredSetting::Read;
using V = SettingsValues;

std::vector<StoredSetting> MakeTable()
{
    return {
        { QStringLiteral("Service Version"), {}, QStringLiteral("02.06"), R::Never },
        // The user's own folder by default; the folder is made when the settings are first read.
        { QStringLiteral("Exchange Catalog 1"), &V::ExchangeFolder,
            QDir::homePath() + QStringLiteral("/DataExchange"), R::Own },
        { QStringLiteral("Data Exchange activated"), &V::DataExchangeOn, QStringLiteral("0"), R::Never },
        { QStringLiteral("File Exchange activated"), &V::FileExchangeOn, QStringLiteral("0") },
        { QStringLiteral("Use Proxy Server"), &V::UseProxy, QStringLiteral("0") },
        { QStringLiteral("Proxy server name"), &V::ProxyName, QString() },
        { QStringLiteral("Proxy server port"), &V::ProxyPort, QString() },
        { QStringLiteral("Check Interval"), &V::CheckInterval, QStringLiteral("5000"), R::BeforeCommandLine,
            true },
        { QStringLiteral("Connect user option"), &V::AlternativeAddress, QString() },
        { QStringLiteral("Key Type Index"), &V::KeyLocationText, QString(), R::Own, false, true },
        { QStringLiteral("Key File Name"), &V::KeyFileName, QString(), R::BeforeCommandLine, false, true },
        { UserValues::CurrentUser, &ServiceState::CurrentUserIndex, QStringLiteral("0"), R::Own },
        { QStringLiteral("Server Error Interval"), &ServiceState::ServerErrorInterval,
            QStringLiteral("60000") },
        { QStringLiteral("Response Timeout"), &ServiceState::ResponseTimeout, QStringLiteral("360000") },
    };
}

} // namespace

const std::vector<StoredSetting>& StoredSettings()
{
    // Built on the first call, once even when threads race for it, and kept to the end, so
    // references to its entries stay valid.
    static const std::vector<StoredSetting> table = MakeTable();
    return table;
}

const StoredSetting& StoredSettingNamed(const QString& Name)
{
    for (const StoredSetting& entry : StoredSettings()) {
        if (entry.Name == Name)
            return entry;
    }
    // The match is exact, letter case included; a miss is a mistake in the calling code, hence an
    // exception and not an empty result.
    throw std::logic_error("no stored setting of this name");
}

void ApplyDefaults(SettingsValues& Values)
{
    // Only text and switch rows act here: the version row holds no field, and the rows that point
    // into ServiceState are passed over, so their numbers keep what they had.
    for (const StoredSetting& entry : StoredSettings()) {
        // get_if gives a pointer to the member pointer, so one star reads it and the other belongs
        // to the .* operator.
        if (auto text = std::get_if<QString SettingsValues::*>(&entry.Value))
            Values.** text = entry.Default;
        else if (auto flag = std::get_if<bool SettingsValues::*>(&entry.Value))
            Values.** flag = entry.Default != QLatin1String("0");
    }
    // The user box's text has no row in the table, so its default is set apart.
    Values.UserNameText = UserValues::FirstUserName;
}

namespace UserValues {
QString Name(int N)
{
    return QStringLiteral("User Name %1").arg(N);
}
QString Cache(int N)
{
    return QStringLiteral("User Cache Data %1").arg(N);
}
QString Device(int N)
{
    return QStringLiteral("User Device %1").arg(N);
}
} // namespace UserValues
