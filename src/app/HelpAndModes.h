#pragma once

#include <QString>
#include <QStringList>

#include <Qt>

class Journal;
class SettingsModel;
class TMainForm;

// The help button: a description of the command line in the journal, and, while the button has
// the keyboard focus, three hidden switches: Shift+D developer mode, Shift+V verbose mode and
// Shift+C legacy mode.
class HelpAndModes final {
public:
    HelpAndModes(TMainForm& Form, SettingsModel& Model, Journal& Log);

    void HelpBitBtnClick();
    // A key pressed while the help button has the focus. Letter is the Latin letter of the
    // physical key ('D', 'V', 'C', ...), whatever the keyboard layout; 0 for other keys.
    void HelpBitBtnKeyDown(char Letter, Qt::KeyboardModifiers Modifiers);
    void DebugCheckBoxClick();

    static QStringList HelpText();

    // The Latin letter of the physical key pressed: on X11 and Wayland from the keyboard's key
    // code, on Windows from the virtual-key code, elsewhere from the key, Cyrillic letters of the
    // standard layout included.
    static char PhysicalLetter(
        const QString& Platform, int Key, quint32 NativeScanCode, quint32 NativeVirtualKey);

private:
    TMainForm& form;
    SettingsModel& model;
    Journal& journal;
};
