// The company server exchange against the simulator on loopback, with a real key: what a poll tick
// costs the GUI thread, a whole poll (tick to handled reply), a document's whole round (poll,
// signature, post, reply) and, for comparison, a bare libcurl GET of the same URL over a new TLS
// connection.

#include "CompanyServer.h"
#include "DemoKey.h"
#include "app/Quillmark.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/registry/RegFileStore.h"
#include "platform/secret_store/FallbackSecretStore.h"
#include "server_exchange/Deployment.h"
#include "support/ScriptedDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

// The same password encrypts the key file, sits in the user's slot of the service state and goes
// with each queued document, so all three stay in step when it changes.
const QString Password = QStringLiteral("пароль-бенчмарк");

// Member order matters: the program is declared after the library, dialogs, settings and secret
// store it is built from, so it is destroyed before them. The folder comes first and is removed
// last.
struct Setup {
    QTemporaryDir folder;
    std::unique_ptr<companyserver::CompanyServer> server;
    EuSignLibrary library;
    ScriptedDialogs dialogs;
    std::unique_ptr<RegFileStore> settings;
    FallbackSecretStore noSecrets;
    std::unique_ptr<Quillmark> program;
    std::string serial;
    std::string caFile;
    std::string pollUrl;

    Setup()
    {
        const auto ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
        const auto user = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256);
        const QString trusted = folder.filePath(QStringLiteral("trusted"));
        QDir().mkpath(trusted);
        demokey::WriteFile((trusted + QStringLiteral("/ca.pem")).toStdString(),
            demokey::CertificatePem(ca.Certificate.get()));
        // The library member is already constructed at this point, so only what it reads after its
        // constructor can see this value.
        setenv("QUILLMARK_TRUSTED_CA", QFile::encodeName(trusted).constData(), 1);
        const QString keyFile = folder.filePath(QStringLiteral("Key-6.dat"));
        demokey::WriteFile(
            keyFile.toStdString(), demokey::ExportPkcs12(user, ca.Certificate.get(), Password.toStdString()));

        companyserver::CompanyServerOptions options;
        options.Tls = companyserver::MakeTestTls(folder.filePath(QStringLiteral("tls")).toStdString());
        // The server checks signatures against the CA that issued the user's certificate;
        // DocumentRound relies on this when it asks for Verified.
        options.SignatureTrustFile = (trusted + QStringLiteral("/ca.pem")).toStdString();
        caFile = options.Tls.CaFile;
        server = std::make_unique<companyserver::CompanyServer>(options);
        server->Start();

        settings = std::make_unique<RegFileStore>(folder.filePath(QStringLiteral("config")));
        program
            = std::make_unique<Quillmark>(Platform { library, dialogs, *settings, noSecrets }, QStringList());
        TMainForm& form = program->Form();
        ServiceState& state = program->State();
        form.KeyFileNameEdit->setText(keyFile);
        deployment::CompanyServers servers;
        servers.Addresses[1] = deployment::EncodeMaskedHex(QString::fromStdString(server->BaseUrl()));
        // This is the CA of the server's TLS certificate, not the signing CA in the trusted
        // folder.
        servers.CaFile = QString::fromStdString(caFile);
        program->Exchange().UseServers(servers);
        form.UserComboBox->addItem(QStringLiteral("Користувач"));
        state.UserPasswords[0] = Password;
        state.UserCount = 1;
        form.ActivateDataExchange->setChecked(true);
        // Reading the serial below needs a key that has been read, so setup ends here without one.
        if (!program->Session().KeyAvailable())
            throw std::runtime_error("the key could not be read");
        // WaitForReply runs the event loop, where a live timer could start polls of its own and
        // disturb the measurements.
        form.CommandTimer->SetEnabled(false); // the benchmark ticks by hand
        serial = program->Session().KeyOwnerInfo.Serial;
        server->Register(serial);
        pollUrl
            = server->BaseUrl() + "&Func=Quillmark_GetRequest&Key=" + serial + "&State=Active&Version=02.06";
    }

    // Starts a poll; true when the tick handed a request to the client.
    bool Tick()
    {
        // Puts the exchange back to idle, whatever step the previous round left it in, so that
        // each tick starts from the same place.
        program->Exchange().SetStep(ServerExchange::StepIdle);
        program->Exchange().PollTick();
        return program->Form().HTTPStateLabel->text() == QLatin1String("WaitGetRequest");
    }
    // Runs the GUI loop until the reply has been handled; sleeps only while no event is due (a
    // fixed polling sleep would show up in every measurement).
    bool WaitForReply()
    {
        // The form's label is the only sign of progress: any text other than WaitGetRequest counts
        // as handled, so with no request out the wait returns true at once.
        auto waiting
            = [this] { return program->Form().HTTPStateLabel->text() == QLatin1String("WaitGetRequest"); };
        QElapsedTimer elapsed;
        elapsed.start();
        // Without it, WaitForMoreEvents could block for good when no reply comes, and the
        // 20-second limit in the loop would never be tested.
        QTimer wake; // bounds each wait for events
        wake.start(100);
        while (waiting() && elapsed.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        return !waiting();
    }
};

// Benchmark functions receive only their State, so they reach the shared setup through this
// pointer; main sets it before the run and clears it afterwards.
Setup* setup = nullptr;

void PollTick(benchmark::State& State)
{
    for (auto _ : State) {
        if (!setup->Tick())
            State.SkipWithError("no poll was sent");
        // The reply is handled off the clock, so only the tick is timed and the next one does not
        // start with a request still waiting.
        State.PauseTiming();
        setup->WaitForReply();
        State.ResumeTiming();
    }
}
BENCHMARK(PollTick)->Unit(benchmark::kMicrosecond)->Iterations(200);

void WholePoll(benchmark::State& State)
{
    for (auto _ : State) {
        setup->Tick();
        if (!setup->WaitForReply())
            State.SkipWithError("no reply");
    }
}
BENCHMARK(WholePoll)->Unit(benchmark::kMillisecond)->Iterations(200);

void DocumentRound(benchmark::State& State)
{
    for (auto _ : State) {
        State.PauseTiming();
        // The server keeps signatures from earlier rounds, so success is judged by growth: with 4
        // before, there must be exactly 5 after, the last one verified.
        const std::size_t before = setup->server->Signatures().size();
        setup->server->Enqueue(
            setup->serial, "Рахунок-фактура № 17 на суму 1250,00 грн", Password.toStdString());
        State.ResumeTiming();
        setup->Tick();
        setup->WaitForReply();
        if (setup->server->Signatures().size() != before + 1 || !setup->server->Signatures().back().Verified)
            State.SkipWithError("the document was not signed");
    }
}
BENCHMARK(DocumentRound)->Unit(benchmark::kMillisecond)->Iterations(100);

// Returning the full byte count tells libcurl the data was consumed; a smaller number would abort
// the transfer.
std::size_t Discard(char*, std::size_t Size, std::size_t Count, void*)
{
    return Size * Count;
}

void BareCurlGet(benchmark::State& State)
{
    for (auto _ : State) {
        // A fresh handle per iteration keeps libcurl from reusing a connection; its creation and
        // cleanup are part of the measured time.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, setup->pollUrl.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, setup->caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        if (curl_easy_perform(curl) != CURLE_OK)
            State.SkipWithError("the GET failed");
        curl_easy_cleanup(curl);
    }
}
BENCHMARK(BareCurlGet)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin on construction; the final 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Built after QApplication because the form's widgets need one, and so also destroyed before
    // it.
    Setup made;
    setup = &made;
    benchmark::RunSpecifiedBenchmarks();
    setup = nullptr;
    // Ends the exchange while the server and the program are both still alive; they are destroyed
    // only when main returns.
    made.program->Exchange().Shutdown(2000);
    benchmark::Shutdown();
    return 0;
}
