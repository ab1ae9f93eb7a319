#pragma once

#include "core/ServiceState.h"
#include "core/SettingsModel.h"

#include <QString>

#include <variant>
#include <vector>

// One value of the settings file: its name there, its default, and the value it holds: a text or a
// switch of the settings, a number of the state, or a text the program writes as it is (the
// version). A switch is stored as the number 0 or 1; the check interval, typed as text, as a number.
struct StoredSetting {
    // When the value is read: before the command line, after it, or by code of its own (the
    // exchange folder, the key location, the current user), or never (written only).
    enum class Read { BeforeCommandLine, AfterCommandLine, Own, Never };

    QString Name;
    std::variant<std::monostate, QString SettingsValues::*, bool SettingsValues::*, int ServiceState::*>
        Value;
    QString Default;
    Read When = Read::AfterCommandLine;
    bool StoredAsNumber = false; // a text value written as the number it reads as
    bool SkippedWhenLocationFixed = false; // a key location given on the command line is not saved
};

// Every stored value in the order it is written.
const std::vector<StoredSetting>& StoredSettings();
// The entry named Name (which must be in the table).
const StoredSetting& StoredSettingNamed(const QString& Name);
// The defaults of the table's settings values.
void ApplyDefaults(SettingsValues& Values);

// Values the settings file holds only when set there by hand, read into the state or the key list.
namespace HandSet {
inline const QString Pkcs11Module = QStringLiteral("PKCS11 Module");
inline const QString HttpServerAddress = QStringLiteral("HTTP Server Address");
inline const QString HttpServerAllowedOrigins = QStringLiteral("HTTP Server Allowed Origins");
inline const QString TspServers = QStringLiteral("TSP Servers");
inline const QString SignatureLevel = QStringLiteral("Signature Level");
} // namespace HandSet

// The values of each key user N (from 1): the name, the 404-byte scrambled password, and the
// password in plain text that older versions stored.
namespace UserValues {
QString Name(int N);
QString Cache(int N);
QString Device(int N);
inline const QString CurrentUser = QStringLiteral("Current Device");
// The name of the first user when the settings hold none.
inline const QString FirstUserName = QStringLiteral("Користувач 1");
} // namespace UserValues
