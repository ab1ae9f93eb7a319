#include "app/Settings.h"

Settings::Settings(TMainForm& Form, ServiceState& State)
    : form(Form)
    , state(State)
{
}

void Settings::LoadSettings()
{
    // No settings store in this build yet: every control keeps its design value.
}

void Settings::SaveSettings()
{
    // No settings store in this build yet: nothing is written.
}

int StrToIntOrZero(const QString& Text)
{
    bool ok = false;
    const int value = Text.trimmed().toInt(&ok);
    return ok ? value : 0;
}
