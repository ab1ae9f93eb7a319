#include "app/Quillmark.h"
#include "app/SingleInstance.h"
#include "app/StopSignals.h"
#include "app/settings/CommandLine.h"
#include "app/shell/ApplicationTitle.h"
#include "app/shell/Dialogs.h"
#include "app/shell/Journal.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/registry/RegFileStore.h"
#include "platform/registry/RegistryStore.h"
#include "platform/secret_store/SecretStore.h"
#include "server_exchange/Deployment.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <malloc.h>

namespace {

// A variable that is set but empty names nothing: Qt would fail to connect and end the program.
bool IsSet(const char* Name)
{
    const char* value = std::getenv(Name);
    return value != nullptr && *value != '\0';
}

// Without a display the window runs offscreen, and the journal goes to standard output too.
bool ChooseOffscreenWhenNoDisplay()
{
    if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"))
        return false;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fputs(
        "Квіллмарк: дисплея немає, вікно працює без показу на екрані; протокол роботи виводиться сюди.\n",
        stdout);
    std::fflush(stdout);
    return true;
}

// The settings folder: one program runs per folder, so per user.
QString SettingsFolder()
{
    const QString file = RegFileStore().FilePathFor(Settings::KeyPath);
    return file.left(file.lastIndexOf(u'/'));
}

// A later start hands its words over to the program already running and ends with its answer.
int HandOver(SingleInstance& Instance, const QStringList& Asked)
{
    bool granted = false;
    bool answered = false;
    const QString line = Instance.HandOver(Asked, granted, answered);
    std::fputs((line + u'\n').toUtf8().constData(), granted ? stdout : stderr);
    return granted ? 0 : 1;
}

// The company server addresses and credentials are deployment data, read before the window.
// The local endpoint alone never speaks to the company server, so it does without them.
void ReadDeployment(Quillmark& Program, const QStringList& Words)
{
    const QString deploymentFile = deployment::FindDeploymentFile();
    const bool endpointMode = CommandLine::Parse(Words).Endpoint;
    deployment::CompanyServers servers;
    servers.Searched = deployment::DeploymentPlaces();
    deployment::LoadDeployment(deploymentFile, Program.State(), servers);
    if (servers.Addresses[1].isEmpty() && !endpointMode)
        Program.Log().WriteJournal(deployment::MissingAddressText(servers, 1));
    Program.Exchange().UseServers(servers);
}

// What keeps a later start from being recognised or from handing its request over.
void TellInstanceProblems(Quillmark& Program, SingleInstance::Role Role, const SingleInstance& Instance)
{
    if (Role == SingleInstance::Role::Unchecked)
        Program.Log().WriteJournal(
            QStringLiteral("Не вдалося перевірити, чи програма вже працює (%1): другий запуск не буде "
                           "розпізнано.")
                .arg(Instance.Error()));
    else if (!Instance.Error().isEmpty())
        Program.Log().WriteJournal(
            QStringLiteral("Другий запуск програми не зможе передати їй свій запит (%1).")
                .arg(Instance.Error()));
}

// A later start brings this window forward, or is told why it cannot have what it asked for.
void ListenForLaterStarts(SingleInstance& Instance, Quillmark& Program, const QStringList& Words)
{
    Instance.Listen([&Program, &Words](const QStringList& Asked) {
        const SingleInstance::Answer answer = SingleInstance::AnswerStart(Words, Asked);
        Program.Log().WriteJournal(answer.Journal);
        TMainForm& window = Program.Form();
        window.show();
        window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window.raise();
        window.activateWindow();
        return answer;
    });
}

} // namespace

int main(int argc, char* argv[])
{
    // --help and --version are answered before anything starts: no window, no file, no listener.
    QStringList given;
    for (int i = 1; i < argc; ++i)
        given << QString::fromLocal8Bit(argv[i]);
    if (const QString answer = CommandLine::Answer(given); !answer.isEmpty()) {
        std::fputs(answer.toUtf8().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    // A later start hands over to the program already running and ends, before it makes a window.
    SingleInstance instance(SettingsFolder());
    const SingleInstance::Role role = instance.Acquire();
    if (role == SingleInstance::Role::Second)
        return HandOver(instance, given);

    // Memory freed at the end of a request stays with the process for the next one: by default
    // the allocator hands a connection thread's freed memory back to the system after each request
    // and the next one faults it in again, which costs a request more than its signature does.
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ChooseOffscreenWhenNoDisplay();
    QApplication application(argc, argv);
    // Docks and Wayland compositors find the window's desktop entry, and so its icon, by this name.
    QApplication::setDesktopFileName(QStringLiteral("ua.tarvelyn.Quillmark"));
    ApplicationTitle::SetTitle(QStringLiteral("Квіллмарк"));
    ApplicationTitle::SetHint(QString());

    QStringList words = QApplication::arguments();
    words.removeFirst();

    EuSignLibrary library;
    QtDialogs dialogs(nullptr);
    std::unique_ptr<RegistryStore> settingsStore = CreateUserRegistryStore();
    std::unique_ptr<SecretStore> secrets = CreateSecretStore();
    Quillmark program({ library, dialogs, *settingsStore, *secrets }, words);
    program.Log().SetEchoToStdout(QApplication::platformName() == QLatin1String("offscreen"));
    // The journal lines of the start sequence go into the window in one edit, laid out once.
    std::optional<JournalSink::Burst> startLines(std::in_place, program.Log());
    ReadDeployment(program, words);
    ApplicationTitle::ShowTrayIcon();
    TellInstanceProblems(program, role, instance);
    ListenForLaterStarts(instance, program, words);

    // For start-up timing: quit as soon as the window has been shown and its start sequence ran.
    const bool quitAfterShow = std::getenv("QUILLMARK_QUIT_AFTER_SHOW") != nullptr;
    program.Form().show();
    startLines.reset();
    if (quitAfterShow)
        QTimer::singleShot(0, &application, [&program] { program.Form().close(); });

    // A stop signal closes the window as the user would: settings saved, stop notice sent.
    StopSignals stopSignals([&program](int Signal) {
        program.Log().WriteJournal(
            QStringLiteral("Отримано сигнал %1: програма завершує роботу, як після закриття вікна.")
                .arg(QLatin1String(Signal == SIGINT ? "SIGINT" : "SIGTERM")));
        program.Form().close();
        QApplication::quit();
    });

    QObject::connect(&application, &QApplication::lastWindowClosed, &application, &QApplication::quit);
    return QApplication::exec();
}
