#pragma once

// Stand-ins for the window's narrow views that only record what the subsystems show, so that a
// subsystem is tested on its own, without a window and without Qt Widgets.

#include "core/JournalSink.h"
#include "core/ServiceHooks.h"
#include "core/StatusView.h"
#include "folder_exchange/FolderView.h"
#include "http_endpoint/EndpointView.h"
#include "key/KeyView.h"
#include "signing/SigningView.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Journal lines without time stamps, in the order written, from any thread.
class FakeJournal final : public JournalSink {
public:
    void WriteJournal(const QString& Message) override
    {
        std::lock_guard lock(mutex);
        lines << Message.split(QLatin1Char('\n'));
    }
    void AppendBare(const QString& Text) override
    {
        std::lock_guard lock(mutex);
        lines << Text.split(QLatin1Char('\n'));
        bare << Text.split(QLatin1Char('\n'));
    }
    QStringList Lines() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Only the lines appended without a time stamp, in order.
    QStringList BareLines() const
    {
        std::lock_guard lock(mutex);
        return bare;
    }
    bool Has(const QString& Line) const { return Lines().contains(Line); }
    void Clear()
    {
        std::lock_guard lock(mutex);
        lines.clear();
        bare.clear();
    }

private:
    mutable std::mutex mutex;
    QStringList lines;
    QStringList bare;
};

// The display states, messages and key lines shown, in order, from any thread.
class FakeStatusView final : public StatusView {
public:
    void ShowState(DisplayState Which) override
    {
        std::lock_guard lock(mutex);
        states.push_back(Which);
    }
    void ShowRunningState() override
    {
        std::lock_guard lock(mutex);
        ++runningStateShown;
    }
    void ShowServiceState() override
    {
        std::lock_guard lock(mutex);
        ++serviceStateShown;
    }
    void ShowMessage(const QString& Text, StatusColor Color) override
    {
        std::lock_guard lock(mutex);
        messages.emplace_back(Text, Color);
    }
    void ShowKeyLine() override
    {
        std::lock_guard lock(mutex);
        ++keyLinesShown;
    }
    void ShowBannerColor(StatusColor Color) override
    {
        std::lock_guard lock(mutex);
        bannerColors.push_back(Color);
    }
    bool ExchangeRuns() const override
    {
        std::lock_guard lock(mutex);
        return exchangeRuns;
    }

    // The last message line shown, empty when none was.
    QString LastMessage() const
    {
        std::lock_guard lock(mutex);
        return messages.empty() ? QString() : messages.back().first;
    }
    std::vector<DisplayState> States() const
    {
        std::lock_guard lock(mutex);
        return states;
    }

    mutable std::mutex mutex;
    std::vector<DisplayState> states;
    std::vector<std::pair<QString, StatusColor>> messages;
    std::vector<StatusColor> bannerColors;
    int runningStateShown = 0;
    int serviceStateShown = 0;
    int keyLinesShown = 0;
    bool exchangeRuns = false;
};

// The upper layers' operations, counted; the start-time key read answers as told.
class FakeServiceHooks final : public ServiceHooks {
public:
    void StopService() override { ++stops; }
    void StopPolling() override { ++pollingStops; }
    void ReturnErrorMessageToServer(const QString& Text, int Code) override
    {
        errorReports.emplace_back(Text, Code);
    }
    bool ReadKeyBeforeStart() override
    {
        ++startReads;
        return keyReadAtStart;
    }
    void SaveSettings() override { ++saves; }

    int stops = 0;
    int pollingStops = 0;
    int startReads = 0;
    int saves = 0;
    bool keyReadAtStart = true;
    std::vector<std::pair<QString, int>> errorReports;
};

// The key location list, the key file, the key users' box and the password field, as plain fields.
// Verbose() and SelectedLocation() are read from other threads: set them before those start.
class FakeKeyView final : public KeyView {
public:
    bool Verbose() const override { return verbose; }
    KeyLocation SelectedLocation() const override
    {
        const bool offered = selected >= 0 && selected < locations.size();
        return { selected, offered ? locations.at(selected) : QString(), keyFileName };
    }
    bool ShowLocationsRefilling() override
    {
        refilling = true;
        return onScreen;
    }
    void ShowLocations(const QStringList& Entries, int Selected) override
    {
        refilling = false;
        ++refills;
        locations = Entries;
        selected = Selected;
    }
    void ShowKeyFileControls(bool Visible) override { keyFileControlsVisible = Visible; }
    void ShowKeyFile(const QString& FileName) override
    {
        keyFileName = FileName;
        selected = 0;
    }
    QString PasswordText() const override { return password; }
    void ShowPassword(const QString& Password) override { password = Password; }
    void SelectUser(int Index) override { selectedUser = Index; }
    QString UserName() const override { return users.value(selectedUser); }

    // The entries offered, with the one at Selected selected (-1: none).
    void Offer(const QStringList& Entries, int Selected)
    {
        locations = Entries;
        selected = Selected;
    }

    bool verbose = false;
    QStringList locations { QStringLiteral("Файл") };
    int selected = 0;
    QString keyFileName;
    bool onScreen = false; // whether the user could see the list being refilled
    bool refilling = false; // between the start of a refill and its entries
    int refills = 0;
    std::optional<bool> keyFileControlsVisible;
    QStringList users;
    int selectedUser = 0;
    QString password;
};

// The verbose switch, read from any thread: set it before the thread starts.
class FakeSigningView final : public SigningView {
public:
    bool Verbose() const override { return verbose; }
    bool verbose = false;
};

// How often the exchange step was shown as Idle, from any thread.
class FakeEndpointView final : public EndpointView {
public:
    void ShowExchangeIdle() override { ++idleShown; }
    std::atomic<int> idleShown = 0;
};

// The exchange folder's switch, timer and folder field, and whether a password is given.
class FakeFolderView final : public FolderView {
public:
    bool SwitchOn() const override { return switchOn; }
    void TurnSwitchOff() override { switchOn = false; }
    bool TimerOn() const override { return timerOn; }
    void SetTimerOn(bool On) override { timerOn = On; }
    int TimerInterval() const override { return timerInterval; }
    QString Folder() const override { return folder; }
    void ShowFolder(const QString& Folder) override { folder = Folder; }
    void AskForFolder() override { ++askedForFolder; }
    bool PasswordGiven() const override { return passwordGiven; }

    bool switchOn = false;
    bool timerOn = false;
    int timerInterval = 500;
    QString folder;
    int askedForFolder = 0;
    bool passwordGiven = true;
};
