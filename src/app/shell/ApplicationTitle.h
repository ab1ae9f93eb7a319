#pragma once

#include <QIcon>
#include <QString>

class QSystemTrayIcon;

// The application's title and hint (the text a Windows taskbar would show). A Linux desktop has
// no such text apart from the window caption, so both are kept as application properties and
// shown as the tool tip of a tray icon where the desktop has a system tray.
class ApplicationTitle final {
public:
    static void SetTitle(const QString& Title);
    static void SetHint(const QString& Hint);
    static QString Title();
    static QString Hint();

    // The program's icon, the one its desktop entry names: from the desktop's icon theme, else the
    // copy built into the program. The window and the tray icon both show it.
    static QIcon Icon();

    // Shows the tray icon when the desktop has a tray; does nothing otherwise.
    static void ShowTrayIcon();

private:
    static void UpdateTrayToolTip();
    static QSystemTrayIcon* tray;
};
