#pragma once

// Key reading and signing built alone, on the scripted library and on stand-ins that record what
// the window would show: no window, no application object, no Qt Widgets.

#include "core/ServiceState.h"
#include "key/KeyMediaList.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "key/KeyTest.h"
#include "signing/SigningCommands.h"
#include "support/FakeViews.h"
#include "support/QtPrinting.h"
#include "support/ScriptedDialogs.h"
#include "support/ScriptedSignatureLibrary.h"

#include <gtest/gtest.h>

#include <initializer_list>

// The key subsystem: the location list, the key reader and the key test.
class KeyFixture : public ::testing::Test {
public:
    struct User {
        const char* name;
        const char* password;
    };

    // Key users as the stored settings bring them, user Current selected with its password shown.
    void SetUsers(std::initializer_list<User> Users, int Current = 0)
    {
        keyView.users.clear();
        state.UserCount = 0;
        for (const User& user : Users) {
            keyView.users << QString::fromUtf8(user.name);
            state.UserPasswords[static_cast<std::size_t>(state.UserCount++)]
                = QString::fromUtf8(user.password);
        }
        state.CurrentUserIndex = Current;
        keyView.selectedUser = Current;
        keyView.password = state.UserPasswords[static_cast<std::size_t>(Current)];
    }
    // One key user whose password reads the key.
    void GiveKeyUser()
    {
        SetUsers({ { "A", "pw" } });
        library.GoodPasswords = { "pw" };
    }

    int Count(const std::string& Call) const { return library.Calls(Call); }

    ServiceState state;
    ScriptedSignatureLibrary library;
    ScriptedDialogs dialogs;
    FakeJournal journal;
    FakeStatusView status;
    FakeServiceHooks hooks;
    FakeKeyView keyView;
    KeySession session { library };
    KeyMediaList mediaList { keyView, session, library, journal, dialogs };
    KeyReader keyReader { keyView, state, session, library, journal, status, mediaList };
    KeyTest keyTest { keyView, state, journal, status, keyReader,
        KeyTestCaller { [this] { hooks.StopService(); }, [this] { hooks.StopPolling(); } } };
};

// The signing commands on top of the key subsystem.
class SigningFixture : public KeyFixture {
public:
    // The one verbose switch of the window, as each part reads it: through its view, or from the
    // snapshot that connection threads read.
    void SetVerbose(bool On)
    {
        keyView.verbose = On;
        signingView.verbose = On;
        auto controls = state.Controls.Get();
        controls.Verbose = On;
        state.Controls.Set(controls);
    }

    // A requester's policy, as the local endpoint's: data in Base64, every verbose line, a failed
    // key read stopping the service or reported, and a failed run reported.
    SigningPolicy RequesterPolicy()
    {
        SigningPolicy policy;
        policy.ReportTo([this] { hooks.StopService(); },
            [this](const QString& Text, int Code) { hooks.ReturnErrorMessageToServer(Text, Code); });
        return policy;
    }

    FakeSigningView signingView;
    SigningCommands signing { signingView, state, library, journal, keyReader };
};
