#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>

// Every value the user sets in the window or the settings file holds, and what the command line
// makes of the window (its locked controls), apart from the widgets that show them.
struct SettingsValues {
    // The folder exchange.
    QString ExchangeFolder;
    bool FileExchangeOn = false;
    // The company server exchange: its switch, the proxy, the poll interval as typed, and the
    // alternative server address.
    bool DataExchangeOn = false;
    bool UseProxy = false;
    QString ProxyName;
    QString ProxyPort;
    QString CheckInterval;
    QString AlternativeAddress;
    // The hidden switches.
    bool Verbose = false;
    bool Developer = false;
    // The key location: the entries offered, the selected one (-1 for none) and its text, and the
    // key file's name.
    QStringList KeyLocations;
    int KeyLocationIndex = -1;
    QString KeyLocationText;
    QString KeyFileName;
    // The key users: their names, the one the user box shows, the text in it, and the password
    // field's text. The passwords of all users are the state's (the key read uses them).
    QStringList UserNames;
    int ShownUser = -1;
    QString UserNameText;
    QString PasswordText;
    // What the modes lock: the endpoint mode the exchange controls, a key location fixed at start
    // the location controls (the caption says why; empty when not fixed), the shared mode the users.
    bool EndpointMode = false;
    QString FixedLocationCaption;
    bool UsersLocked = false;
    bool AddUserAllowed = true;

    bool operator==(const SettingsValues&) const = default;
};

// The settings as the program holds them. Everything that changes a value goes through Set or
// Update, and Changed tells the window (on the GUI thread only) that it must show the new values.
class SettingsModel final : public QObject {
    Q_OBJECT
public:
    // Starts from the defaults of the table of stored settings.
    SettingsModel();

    const SettingsValues& Values() const { return values; }

    template <typename T, typename V> void Set(T SettingsValues::*Field, V&& Value)
    {
        if (values.*Field == Value)
            return;
        values.*Field = std::forward<V>(Value);
        emit Changed();
    }
    // Several values at once, told once.
    template <typename Edit> void Update(Edit Change)
    {
        SettingsValues before = values;
        Change(values);
        if (!(before == values))
            emit Changed();
    }

    // The poll interval the interval field gives, in milliseconds (0 for a text that is no number).
    int CheckIntervalMs() const;
    // The entries of the key location list, and the selected one (-1 for none).
    void SetLocations(const QStringList& Entries, int Selected);
    void SelectLocation(int Index);
    // The entry whose text is Text without regard to letter case, or -1.
    int FindLocation(const QString& Text) const;
    // The user box shows user Index, its name and password text.
    void ShowUser(int Index, const QString& Password);
    // The window puts the keyboard focus on the user box.
    void AskFocusOnUserName() { emit UserNameFocusAsked(); }

signals:
    void Changed();
    void UserNameFocusAsked();

private:
    SettingsValues values;
};
