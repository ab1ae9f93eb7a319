#pragma once

#include "core/ServiceState.h"
#include "key/KeyMediaList.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "key/KeyView.h"
#include "server_exchange/ExchangeView.h"
#include "server_exchange/ScriptedExchangeClient.h"
#include "server_exchange/ServerExchange.h"
#include "signing/SigningCommands.h"
#include "signing/SigningView.h"
#include "support/FakeViews.h"
#include "support/ScriptedDialogs.h"
#include "support/ScriptedSignatureLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// The window as the company exchange, key reading and signing see it: plain fields that hold what
// was typed and record what was shown.
class FakeExchangeWindow final : public ExchangeView, public KeyView, public SigningView {
public:
    bool ExchangeSwitchOn() const override { return switchOn; }
    // Like the window's switch, its handler runs on every change of the checked state.
    void SetExchangeSwitch(bool On) override
    {
        if (On == switchOn)
            return;
        switchOn = On;
        if (onSwitch)
            onSwitch();
    }
    bool DeveloperMode() const override { return developerMode; }
    bool Verbose() const override { return verbose; }
    ProxyFields Proxy() const override { return proxy; }
    QString CheckIntervalText() const override { return checkInterval; }
    void ShowCheckInterval(const QString& Text) override { checkInterval = Text; }
    void ShowServerNumber(int Number) override { serverNumber = Number; }
    void ShowStep(const QString& Step) override { stepCaption = Step; }
    void ShowPolling(bool On) override { polling = On; }
    int PollInterval() const override { return pollInterval; }
    void SetPollInterval(int Milliseconds) override { pollInterval = Milliseconds; }
    void RepaintNow() override { ++repaints; }

    KeyLocation SelectedLocation() const override { return { -1, QString(), QString() }; }
    bool ShowLocationsRefilling() override { return false; }
    void ShowLocations(const QStringList&, int) override { }
    void ShowKeyFileControls(bool) override { }
    void ShowKeyFile(const QString&) override { }
    QString PasswordText() const override
    {
        std::lock_guard lock(mutex);
        return password;
    }
    void ShowPassword(const QString& Password) override
    {
        std::lock_guard lock(mutex);
        password = Password;
    }
    void SelectUser(int) override { }
    QString UserName() const override { return QString(); }

    std::function<void()> onSwitch;
    bool switchOn = false;
    bool developerMode = false;
    std::atomic<bool> verbose = false;
    ProxyFields proxy;
    QString checkInterval = QStringLiteral("5000");
    int serverNumber = 0; // 0: never shown
    QString stepCaption = QStringLiteral("Idle");
    bool polling = false;
    int pollInterval = 5000;
    int repaints = 0;

private:
    mutable std::mutex mutex;
    QString password;
};

// The upper layer as the program is to the exchange: the stop and the error report go to the
// exchange, the start-time key read reads the key.
class ExchangeHooks final : public ServiceHooks {
public:
    void StopService() override { exchange->StopService(); }
    void StopPolling() override { exchange->StopPolling(); }
    void ReturnErrorMessageToServer(const QString& Text, int Code) override
    {
        exchange->ReturnErrorMessageToServer(Text, Code);
    }
    bool ReadKeyBeforeStart() override
    {
        reader->ReadKeyAgain(KeyReadDisplay::MessageLine, [this](const KeyReadOutcome& Read) {
            if (Read.StopService)
                StopService();
        });
        return reader->Session().KeyAvailable();
    }
    void SaveSettings() override { }

    ServerExchange* exchange = nullptr;
    KeyReader* reader = nullptr;
};

// The company exchange on fake views, the scripted library and a scripted HTTPS client, with real
// key reading and signing below it; no window.
class ExchangeFixture : public ::testing::Test {
public:
    ExchangeFixture()
    {
        hooks.exchange = &exchange;
        hooks.reader = &reader;
        window.onSwitch = [this] { exchange.FollowExchangeSwitch(); };
        client = new ScriptedExchangeClient(exchange);
        exchange.UseClient(std::unique_ptr<ExchangeClient>(client));
    }

    // A key user whose password reads the key.
    void GiveKeyUser()
    {
        state.UserPasswords[0] = QStringLiteral("pw");
        state.UserCount = 1;
        library.GoodPasswords = { "pw" };
    }
    int Count(const std::string& Call) const { return library.Calls(Call); }

    ScriptedSignatureLibrary library;
    ScriptedDialogs dialogs; // the exchange never asks anything
    ServiceState state;
    FakeExchangeWindow window;
    FakeJournal journal;
    FakeStatusView display;
    ExchangeHooks hooks;
    KeySession session { library };
    KeyMediaList mediaList { window, session, library, journal, dialogs };
    KeyReader reader { window, state, session, library, journal, display, mediaList };
    SigningCommands signing { window, state, library, journal, reader };
    ServerExchange exchange { window, state, journal, display, reader, signing, hooks };
    ScriptedExchangeClient* client = nullptr; // owned by the exchange
};
