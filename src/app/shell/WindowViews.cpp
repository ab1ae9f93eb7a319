/*
 * Answers the subsystems' questions about the window and carries out their changes to it. Settings
 * go through the model, while labels, buttons and the two timers are reached through the form.
 * Verbose, SelectedLocation and ShowExchangeIdle check which thread they are on and can be called
 * from outside the GUI thread; the others touch the model or widgets directly and belong on it.
 * ShowLocationsRefilling and ShowLocations form a pair sharing the saved button caption, and
 * ShowStep sets the flag that ShowExchangeIdle reads.
 */
#include "app/shell/WindowViews.h"

#include "app/shell/TMainForm.h"
#include "core/GuiThread.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWindow>

WindowViews::WindowViews(
    TMainForm& Form, ServiceState& State, SettingsModel& Model, std::function<void()> ExchangeIdle)
    : form(Form)
    , state(State)
    , model(Model)
    , exchangeIdle(std::move(ExchangeIdle))
{
}

bool WindowViews::Verbose() const
{
    // Off the GUI thread the snapshot stands in for the model, so the answer is as fresh as the
    // last snapshot stored.
    return OnGuiThread() ? model.Values().Verbose : state.Controls.Get().Verbose;
}

KeyLocation WindowViews::SelectedLocation() const
{
    if (!OnGuiThread()) {
        const auto controls = state.Controls.Get();
        return { controls.LocationIndex, controls.LocationText, controls.KeyFileName };
    }
    // With a negative index the location text is returned empty, even if the model still holds a
    // text from an earlier selection.
    const SettingsValues& values = model.Values();
    return { values.KeyLocationIndex, values.KeyLocationIndex < 0 ? QString() : values.KeyLocationText,
        values.KeyFileName };
}

// ShowLocations has to follow before this is called again, because a second call would save the
// placeholder as the caption. True means the placeholder was painted.
bool WindowViews::ShowLocationsRefilling()
{
    refreshCaption = form.RefreshListButton->text();
    form.RefreshListButton->setText(QStringLiteral("Оновлення..."));
    model.SetLocations({ QStringLiteral("Оновлення списку ключів...") }, 0);
    // Before the window is on the screen (the refill at start) nobody could see it.
    const QWindow* window = form.windowHandle();
    if (!form.isVisible() || !window || !window->isExposed())
        return false;
    // Paints at once instead of waiting for the event loop, so the placeholder shows even if the
    // refill then keeps this thread busy.
    form.repaint();
    return true;
}

void WindowViews::ShowLocations(const QStringList& Entries, int Selected)
{
    model.SetLocations(Entries, Selected);
    // A refill shown on the screen gives the button its caption back.
    if (!refreshCaption.isEmpty())
        form.RefreshListButton->setText(refreshCaption);
    refreshCaption.clear();
}

void WindowViews::ShowKeyFileControls(bool Visible)
{
    form.KeyFileNameEdit->setVisible(Visible);
    form.ChoiseKeyFileBtn->setVisible(Visible);
    form.Label1->setVisible(Visible);
}

void WindowViews::ShowKeyFile(const QString& FileName)
{
    // The name is stored before location 0 is selected, so code reacting to the selection reads
    // the new name.
    model.Set(&SettingsValues::KeyFileName, FileName);
    model.SelectLocation(0);
}

QString WindowViews::PasswordText() const
{
    return model.Values().PasswordText;
}

void WindowViews::ShowPassword(const QString& Password)
{
    model.Set(&SettingsValues::PasswordText, Password);
}

void WindowViews::SelectUser(int Index)
{
    // Index and name change in one update, so they cannot be seen out of step. An index outside
    // the list, such as -1, gives an empty name.
    model.Update([Index](SettingsValues& v) {
        v.ShownUser = Index;
        v.UserNameText = v.UserNames.value(Index);
    });
}

QString WindowViews::UserName() const
{
    return model.Values().UserNameText;
}

void WindowViews::ShowExchangeIdle()
{
    // Every request of the endpoint puts the step back to Idle, where it nearly always is already:
    // the GUI thread is woken only when the step shown is another.
    if (!OnGuiThread() && stepShownIdle.load())
        return;
    // On the GUI thread this runs directly; from another thread it is queued, and dropped if the
    // form goes first.
    RunOnGuiThread(&form, exchangeIdle);
}

bool WindowViews::SwitchOn() const
{
    return model.Values().FileExchangeOn;
}

void WindowViews::TurnSwitchOff()
{
    model.Set(&SettingsValues::FileExchangeOn, false);
}

bool WindowViews::TimerOn() const
{
    return form.FileExchangeTimer->Enabled();
}

void WindowViews::SetTimerOn(bool On)
{
    form.FileExchangeTimer->SetEnabled(On);
}

int WindowViews::TimerInterval() const
{
    return form.FileExchangeTimer->Interval();
}

QString WindowViews::Folder() const
{
    return model.Values().ExchangeFolder;
}

void WindowViews::ShowFolder(const QString& Folder)
{
    model.Set(&SettingsValues::ExchangeFolder, Folder);
}

void WindowViews::AskForFolder()
{
    form.Pages->setCurrentWidget(form.ControlSheet);
    if (form.ExchangeCatalogEdit->isVisible() && form.ExchangeCatalogEdit->isEnabled())
        form.ExchangeCatalogEdit->setFocus();
}

bool WindowViews::PasswordGiven() const
{
    return !model.Values().PasswordText.isEmpty();
}

bool WindowViews::ExchangeSwitchOn() const
{
    return model.Values().DataExchangeOn;
}

void WindowViews::SetExchangeSwitch(bool On)
{
    model.Set(&SettingsValues::DataExchangeOn, On);
}

bool WindowViews::DeveloperMode() const
{
    return model.Values().Developer;
}

ProxyFields WindowViews::Proxy() const
{
    const SettingsValues& values = model.Values();
    return { values.UseProxy, values.ProxyName, values.ProxyPort };
}

QString WindowViews::CheckIntervalText() const
{
    return model.Values().CheckInterval;
}

void WindowViews::ShowCheckInterval(const QString& Text)
{
    model.Set(&SettingsValues::CheckInterval, Text);
}

void WindowViews::ShowServerNumber(int Number)
{
    form.ServerLabel->setText(QStringLiteral("сервер-") + QString::number(Number));
}

void WindowViews::ShowStep(const QString& Step)
{
    // Lets other threads learn what the label shows without touching the widget. The comparison is
    // exact, case included.
    stepShownIdle.store(Step == QLatin1String("Idle"));
    form.HTTPStateLabel->setText(Step);
}

void WindowViews::ShowPolling(bool On)
{
    // Starts or stops the timer itself, not just a display of it.
    form.CommandTimer->SetEnabled(On);
}

int WindowViews::PollInterval() const
{
    return form.CommandTimer->Interval();
}

void WindowViews::SetPollInterval(int Milliseconds)
{
    form.CommandTimer->SetInterval(Milliseconds);
}

void WindowViews::RepaintNow()
{
    form.repaint();
}
