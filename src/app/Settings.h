#pragma once

#include <QString>

class TMainForm;
struct ServiceState;

// The stored settings and the command line.
class Settings {
public:
    Settings(TMainForm& Form, ServiceState& State);
    virtual ~Settings() = default;

    // Reads the stored settings and the command line. Without stored settings every control
    // keeps its design value.
    virtual void LoadSettings();
    // Writes every setting.
    virtual void SaveSettings();

protected:
    TMainForm& form;
    ServiceState& state;
};

// Text to integer; 0 when the text is not one.
int StrToIntOrZero(const QString& Text);
