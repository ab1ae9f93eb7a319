#pragma once

#include "app/Quillmark.h"
#include "app/shell/ApplicationTitle.h"
#include "app/shell/Journal.h"
#include "platform/registry/RegFileStore.h"
#include "platform/secret_store/FallbackSecretStore.h"
#include "support/QtPrinting.h"
#include "support/ScriptedDialogs.h"
#include "support/ScriptedSignatureLibrary.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// Settings and server exchange that record their calls in the library's call log, so that tests
// see the whole order of a sequence.
class RecordingSettings final : public Settings {
public:
    RecordingSettings(SettingsModel& Model, ServiceState& State, std::vector<std::string>& Log)
        : Settings(Model, State)
        , log(Log)
    {
    }
    void LoadSettings() override { log.push_back("LoadSettings"); }
    void SaveSettings() override { log.push_back("SaveSettings"); }

private:
    std::vector<std::string>& log;
};

class RecordingServerExchange final : public ServerExchange {
public:
    RecordingServerExchange(Quillmark& Program, std::vector<std::string>& Log)
        : ServerExchange(Program.Views(), Program.State(), Program.Log(), Program.Display(), Program.Keys(),
            Program.Signing(), Program.Control())
        , log(Log)
    {
    }
    void SendHTTPStop() override
    {
        log.push_back("SendHTTPStop");
        ServerExchange::SendHTTPStop();
    }

private:
    std::vector<std::string>& log;
};

// The whole program on the scripted library, its window offscreen and not yet shown.
class ProgramFixture : public ::testing::Test {
public:
    ProgramFixture() { Start(); }

    // A new program with these command-line words; with RealSettings it keeps its settings in the
    // test's own folder, otherwise the settings only record their calls.
    void Start(const QStringList& Words = {}, bool RealSettings = false)
    {
        program.reset();
        ApplicationTitle::SetTitle(QStringLiteral("Квіллмарк"));
        ApplicationTitle::SetHint(QString());
        program
            = std::make_unique<Quillmark>(Platform { library, dialogs, settingsStore, *secretStore }, Words);
        if (!RealSettings)
            program->UseSettings(
                std::make_unique<RecordingSettings>(program->Model(), State(), *library.Log));
        program->UseServerExchange(std::make_unique<RecordingServerExchange>(*program, *library.Log));
    }

    // A key user whose password reads the key.
    void GiveKeyUser(const QString& Password = QStringLiteral("pw"))
    {
        State().UserPasswords[0] = Password;
        State().UserCount = 1;
        library.GoodPasswords = { "pw" };
    }

    void Show()
    {
        Form().show();
        QApplication::processEvents();
    }

    TMainForm& Form() { return program->Form(); }
    ServiceState& State() { return program->State(); }
    KeySession& Session() { return program->Session(); }
    Journal& Log() { return program->Log(); }
    QStringList JournalLines() const
    {
        QString text = program->Form().JournalMemo->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    // Journal lines without their time stamps.
    QStringList JournalMessages() const
    {
        QStringList messages;
        for (const QString& line : JournalLines())
            messages << (line.size() >= 22 && line.mid(19, 3) == QLatin1String(" : ") ? line.mid(22) : line);
        return messages;
    }
    int Count(const std::string& Call) const { return library.Calls(Call); }

    ScriptedSignatureLibrary library;
    ScriptedDialogs dialogs;
    QTemporaryDir configFolder;
    RegFileStore settingsStore { configFolder.path() };
    FallbackSecretStore noSecretStore { QStringLiteral("no secret store in tests") };
    SecretStore* secretStore = &noSecretStore;
    std::unique_ptr<Quillmark> program;
};
