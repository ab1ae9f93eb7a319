#pragma once

#include <QString>

// What the exchange folder sees of the window: its switch, its timer, the folder's name, and
// whether a key user's password is given. GUI thread only.
class FolderView {
public:
    virtual ~FolderView() = default;

    // The switch "use the exchange folder".
    virtual bool SwitchOn() const = 0;
    virtual void TurnSwitchOff() = 0;
    // The folder timer: on or off, and its interval in milliseconds.
    virtual bool TimerOn() const = 0;
    virtual void SetTimerOn(bool On) = 0;
    virtual int TimerInterval() const = 0;
    // The exchange folder's name as typed.
    virtual QString Folder() const = 0;
    virtual void ShowFolder(const QString& Folder) = 0;
    // Brings the folder's field before the user, to type one in.
    virtual void AskForFolder() = 0;
    virtual bool PasswordGiven() const = 0;
};
