#include "app/shell/WindowViews.h"

#include "app/shell/TMainForm.h"
#include "core/GuiThread.h"
#include "core/ServiceState.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWindow>

WindowViews::WindowViews(TMainForm& Form, ServiceState& State, std::function<void()> ExchangeIdle)
    : form(Form)
    , state(State)
    , exchangeIdle(std::move(ExchangeIdle))
{
}

bool WindowViews::Verbose() const
{
    return OnGuiThread() ? form.DebugCheckBox->isChecked() : state.Controls.Get().Verbose;
}

KeyLocation WindowViews::SelectedLocation() const
{
    if (!OnGuiThread()) {
        const auto controls = state.Controls.Get();
        return { controls.LocationIndex, controls.LocationText, controls.KeyFileName };
    }
    const int index = form.TypeIndexComboBox->currentIndex();
    return { index, index < 0 ? QString() : form.TypeIndexComboBox->currentText(),
        form.KeyFileNameEdit->text() };
}

bool WindowViews::ShowLocationsRefilling()
{
    refreshCaption = form.RefreshListButton->text();
    form.RefreshListButton->setText(QStringLiteral("Оновлення..."));
    form.TypeIndexComboBox->clear();
    form.TypeIndexComboBox->addItem(QStringLiteral("Оновлення списку ключів..."));
    form.TypeIndexComboBox->setCurrentIndex(0);
    // Before the window is on the screen (the refill at start) nobody could see it.
    const QWindow* window = form.windowHandle();
    if (!form.isVisible() || !window || !window->isExposed())
        return false;
    form.repaint();
    return true;
}

void WindowViews::ShowLocations(const QStringList& Entries, int Selected)
{
    form.TypeIndexComboBox->clear();
    form.TypeIndexComboBox->addItems(Entries);
    form.TypeIndexComboBox->setCurrentIndex(Selected);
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
    form.KeyFileNameEdit->setText(FileName);
    form.TypeIndexComboBox->setCurrentIndex(0);
}

QString WindowViews::PasswordText() const
{
    return form.PasswordEdit->text();
}

void WindowViews::ShowPassword(const QString& Password)
{
    form.PasswordEdit->setText(Password);
}

void WindowViews::SelectUser(int Index)
{
    form.UserComboBox->setCurrentIndex(Index);
    form.UserComboBox->setEditText(form.UserComboBox->itemText(Index));
}

QString WindowViews::UserName() const
{
    return form.UserComboBox->currentText();
}

void WindowViews::ShowExchangeIdle()
{
    // Every request of the endpoint puts the step back to Idle, where it nearly always is already:
    // the GUI thread is woken only when the step shown is another.
    if (!OnGuiThread() && stepShownIdle.load())
        return;
    RunOnGuiThread(&form, exchangeIdle);
}

bool WindowViews::SwitchOn() const
{
    return form.ActivateFileExchange->isChecked();
}

void WindowViews::TurnSwitchOff()
{
    form.ActivateFileExchange->setChecked(false);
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
    return form.ExchangeCatalogEdit->text();
}

void WindowViews::ShowFolder(const QString& Folder)
{
    form.ExchangeCatalogEdit->setText(Folder);
}

void WindowViews::AskForFolder()
{
    form.Pages->setCurrentWidget(form.ControlSheet);
    if (form.ExchangeCatalogEdit->isVisible() && form.ExchangeCatalogEdit->isEnabled())
        form.ExchangeCatalogEdit->setFocus();
}

bool WindowViews::PasswordGiven() const
{
    return !form.PasswordEdit->text().isEmpty();
}

bool WindowViews::ExchangeSwitchOn() const
{
    return form.ActivateDataExchange->isChecked();
}

void WindowViews::SetExchangeSwitch(bool On)
{
    form.ActivateDataExchange->setChecked(On);
}

bool WindowViews::DeveloperMode() const
{
    return form.DeveloperModeCheckBox->isChecked();
}

ProxyFields WindowViews::Proxy() const
{
    return { form.UseProxyServer->isChecked(), form.ProxyServerNameEdit->text(),
        form.ProxyServerPortEdit->text() };
}

QString WindowViews::CheckIntervalText() const
{
    return form.CheckIntervalEdit->text();
}

void WindowViews::ShowCheckInterval(const QString& Text)
{
    form.CheckIntervalEdit->setText(Text);
}

void WindowViews::ShowServerNumber(int Number)
{
    form.ServerLabel->setText(QStringLiteral("сервер-") + QString::number(Number));
}

void WindowViews::ShowStep(const QString& Step)
{
    stepShownIdle.store(Step == QLatin1String("Idle"));
    form.HTTPStateLabel->setText(Step);
}

void WindowViews::ShowPolling(bool On)
{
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
