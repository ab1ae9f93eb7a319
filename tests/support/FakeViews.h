#pragma once

// Stand-ins for the window's narrow views that only record what the subsystems show, so that a
// subsystem is tested on its own, without a window and without Qt Widgets.

#include "core/JournalSink.h"
#include "core/ServiceHooks.h"
#include "core/StatusView.h"

#include <QString>
#include <QStringList>

#include <mutex>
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
    }
    QStringList Lines() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool Has(const QString& Line) const { return Lines().contains(Line); }
    void Clear()
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }

private:
    mutable std::mutex mutex;
    QStringList lines;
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
