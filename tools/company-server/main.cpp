// company-server: the company's web service, simulated, for trying the exchange out.
//
//   company-server --make-tls DIR
//   company-server --port N --tls-dir DIR [--bind ADDRESS] [--allow-remote] [--user U --password P]
//                  [--trust CAFILE] [--register-every-key] [--demo-password PWD] [--demo-interval SECONDS]
//
// --make-tls writes a test CA and the server's certificates into DIR (the client must trust
// DIR/test-ca.pem). The server runs until SIGINT or SIGTERM and prints a line for every event. With
// --demo-password every key that polls is registered and, every --demo-interval seconds (20 unless
// told), each key seen so far that has nothing queued gets a new demo document with that password.

#include "CompanyServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// Returns 2, the exit code for wrong arguments, so that main can write "return Usage()"; --help
// discards that value and exits with 0 instead.
int Usage()
{
    std::cerr
        << "Використання:\n"
           "  company-server --make-tls ТЕКА\n"
           "  company-server --port ПОРТ --tls-dir ТЕКА [--bind АДРЕСА] [--allow-remote]\n"
           "                 [--user ІМ'Я --password ПАРОЛЬ] [--trust ФАЙЛ_ЦСК]\n"
           "                 [--register-every-key] [--demo-password ПАРОЛЬ] [--demo-interval СЕКУНДИ]\n"
           "Перша форма створює в теці сертифікати TLS (клієнт має довіряти test-ca.pem).\n"
           "Друга запускає сервер компанії до Ctrl+C; --demo-password вмикає демонстраційні документи.\n";
    return 2;
}

// Held by Say for one whole line. Describe is handed to the server as its event callback, so Say
// must not depend on running in main's thread.
std::mutex outputMutex;

// The stamp is made before the lock is taken, so two threads may print lines a moment out of time
// order, but never mixed within a line. std::endl flushes, which shows each event at once even
// when the output is piped.
void Say(const std::string& Line)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills this call's own structure; localtime would share a static one between
    // threads, and the lock is not held yet.
    localtime_r(&now, &local);
    char stamp[16] = "";
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard lock(outputMutex);
    std::cout << '[' << stamp << "] " << Line << std::endl;
}

// Accepts literal addresses only. A host name such as "localhost" fails both inet_pton calls and
// counts as not loopback, so main then asks for --allow-remote.
bool IsLoopback(const std::string& Address)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, Address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    // For IPv6 only ::1 passes.
    return inet_pton(AF_INET6, Address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Reads a plain decimal number from 0 to Max. On false, Value may already be overwritten: "70000"
// with Max 65535 stores 70000 and then fails, so callers must not use it.
bool ParseNumber(const std::string& Text, unsigned long Max, unsigned long& Value)
{
    // Digits only, so signs, spaces and hex are refused. At most nine characters means at most
    // 999999999, which fits a 32-bit unsigned long, so std::stoul cannot throw below.
    if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos || Text.size() > 9)
        return false;
    Value = std::stoul(Text);
    return Value <= Max;
}

// Turns one server event into one printed line. An event kind without a case here prints nothing,
// so a new kind needs its own case.
void Describe(const companyserver::ServerEvent& Event)
{
    using companyserver::EventKind;
    const std::string key = "ключ " + Event.Serial;
    switch (Event.Kind) {
    case EventKind::Poll:
        Say("Опитування: " + key);
        break;
    case EventKind::NotRegistered:
        Say("Незареєстрований " + key + ": відповідь NOTREGISTERED");
        break;
    case EventKind::DocumentHandedOut:
        Say("Документ передано на підпис (" + key + "): " + Event.Text);
        break;
    case EventKind::SignatureReceived:
        // Verified decides which fields are printed: the signer and the document text when it is
        // true, otherwise the reason in Detail.
        if (Event.Verified)
            Say("Підпис отримано і перевірено (" + key + ", підписувач: " + Event.Signer
                + "): " + Event.Text);
        else
            Say("Підпис отримано, але НЕ перевірено (" + key + "): " + Event.Detail);
        break;
    case EventKind::ErrorReport:
        Say("Клієнт повідомив про помилку (" + key + "): " + Event.Text);
        break;
    case EventKind::StopNotice:
        Say("Клієнт зупинив обмін (" + key + ")");
        break;
    case EventKind::Unauthorized:
        Say("Запит із неправильним іменем користувача або паролем: відповідь 401");
        break;
    case EventKind::Fault:
        Say("Збій: " + Event.Detail);
        break;
    case EventKind::BadRequest:
        Say("Неправильний запит: " + Event.Detail);
        break;
    case EventKind::HandshakeFailed:
        Say("З'єднання TLS не встановлено: " + Event.Detail);
        break;
    }
}

// The local date as dd.mm.yyyy: ten characters and the terminator, within the 16 bytes of the
// buffer.
std::string Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char date[16] = "";
    std::strftime(date, sizeof date, "%d.%m.%Y", &local);
    return date;
}

// "Рахунок-фактура № 17 від 15.12.2026 на суму 1250,00 грн", the kind and the sum varying with the
// number.
std::string DemoDocument(unsigned long Number)
{
    static const char* const kinds[]
        = { "Рахунок-фактура", "Акт виконаних робіт", "Видаткова накладна", "Договір поставки" };
    // The sum depends on the number alone and lies between 100 and 49999 hryvnias. Number 19 gives
    // 150461 % 49900 = 761, so 861 hryvnias, and 703 % 100 = 3 kopecks, padded to "861,03"; 19 % 4
    // = 3 picks the last kind.
    const unsigned long hryvnias = 100 + (Number * 7919) % 49900;
    const unsigned long kopecks = (Number * 37) % 100;
    return std::string(kinds[Number % 4]) + " № " + std::to_string(Number) + " від " + Today() + " на суму "
        + std::to_string(hryvnias) + "," + (kopecks < 10 ? "0" : "") + std::to_string(kopecks) + " грн";
}

} // namespace

int main(int argc, char** argv)
{
    companyserver::CompanyServerOptions options;
    std::string tlsFolder;
    std::string makeTlsFolder;
    std::string demoPassword;
    unsigned long port = 0;
    unsigned long demoInterval = 20;
    bool havePort = false;
    bool allowRemote = false;
    bool demo = false;
    bool intervalGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option that needs a value but comes last matches no branch and ends in Usage. The
        // value is taken whatever it looks like: "--user --password" sets the user name to
        // "--password".
        const bool hasValue = i + 1 < argc;
        if (argument == "--help") {
            Usage();
            return 0;
        } else if (argument == "--make-tls" && hasValue) {
            makeTlsFolder = argv[++i];
        } else if (argument == "--port" && hasValue) {
            if (!ParseNumber(argv[++i], 65535, port))
                return Usage();
            havePort = true;
        } else if (argument == "--tls-dir" && hasValue) {
            tlsFolder = argv[++i];
        } else if (argument == "--bind" && hasValue) {
            options.BindAddress = argv[++i];
        } else if (argument == "--allow-remote") {
            allowRemote = true;
        } else if (argument == "--user" && hasValue) {
            options.User = argv[++i];
        } else if (argument == "--password" && hasValue) {
            options.Password = argv[++i];
        } else if (argument == "--trust" && hasValue) {
            options.SignatureTrustFile = argv[++i];
        } else if (argument == "--register-every-key") {
            options.RegisterEveryKey = true;
        } else if (argument == "--demo-password" && hasValue) {
            demoPassword = argv[++i];
            demo = true;
        } else if (argument == "--demo-interval" && hasValue) {
            // Zero is refused because a zero timeout would make sigtimedwait return at once and
            // the demo loop spin. The upper limit is one day, 86400 seconds.
            if (!ParseNumber(argv[++i], 24 * 3600, demoInterval) || demoInterval == 0)
                return Usage();
            intervalGiven = true;
        } else {
            return Usage();
        }
    }

    if (!makeTlsFolder.empty()) {
        // Exactly the program name, --make-tls and DIR: this mode cannot be combined with server
        // options.
        if (argc != 3)
            return Usage();
        try {
            const companyserver::TlsFiles files = companyserver::MakeTestTls(makeTlsFolder);
            std::cout << "Сертифікат ЦС, якому має довіряти клієнт: " << files.CaFile << '\n'
                      << "Сертифікат сервера: " << files.CertFile << '\n';
        } catch (const std::exception& error) {
            std::cerr << "company-server: " << error.what() << '\n';
            return 1;
        }
        return 0;
    }

    // An interval without demo mode would have no effect, so it is refused. The user name and the
    // password must be both empty or both filled.
    if (!havePort || tlsFolder.empty() || (intervalGiven && !demo)
        || options.User.empty() != options.Password.empty())
        return Usage();
    if (!allowRemote && !IsLoopback(options.BindAddress)) {
        std::cerr << "company-server: адреса " << options.BindAddress
                  << " не є локальною (loopback); щоб слухати її, додайте --allow-remote.\n";
        return 2;
    }
    // The cast loses nothing, since ParseNumber capped the port at 65535.
    options.Port = static_cast<std::uint16_t>(port);
    options.Tls = companyserver::TlsFilesIn(tlsFolder);
    // The demo loop walks the registered serials, so in demo mode a key that polls has to become
    // registered to get documents.
    if (demo)
        options.RegisterEveryKey = true;
    options.Events = Describe;

    // SIGINT and SIGTERM are taken by sigtimedwait below, in this thread only: the server's threads,
    // started after this, inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This has to stay before server.Start(). An unblocked SIGINT would end the process by its
    // default action, and server.Stop() would not be reached.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // options is moved from here and must not be read afterwards; the messages below use tlsFolder
    // instead.
    companyserver::CompanyServer server(std::move(options));
    try {
        server.Start();
    } catch (const std::exception& error) {
        std::cerr << "company-server: " << error.what() << '\n';
        // The hint depends on the exception text containing "TLS"; rewording that message would
        // silently drop it.
        if (std::string(error.what()).find("TLS") != std::string::npos)
            std::cerr << "Створіть файли TLS командою: company-server --make-tls " << tlsFolder << '\n';
        return 1;
    }
    Say("Сервер компанії працює: " + server.BaseUrl());
    Say("Клієнт має довіряти сертифікату ЦС " + companyserver::TlsFilesIn(tlsFolder).CaFile);
    if (demo)
        Say("Демонстраційний режим: новий документ кожні " + std::to_string(demoInterval)
            + " с для кожного ключа, що звертався");
    Say("Зупинка: Ctrl+C");

    unsigned long documentNumber = 0;
    // Reused unchanged for every wait, as sigtimedwait does not modify it. Without demo mode the
    // hourly wake-up does nothing but wait again.
    timespec wait { static_cast<time_t>(demoInterval), 0 };
    if (!demo)
        wait.tv_sec = 3600;
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal == SIGINT || signal == SIGTERM)
            break;
        // A timeout is reported as -1 with EAGAIN and is the tick that feeds the demo. After any
        // other failure the wait starts again with the full interval, so that tick comes later.
        if (signal < 0 && errno != EAGAIN)
            continue; // interrupted by another signal
        if (!demo)
            continue;
        // Copied once per tick, before any document of this round is added. A document handed out
        // after the copy still counts as queued, and its key then waits for the next tick.
        const std::vector<companyserver::DocumentRecord> documents = server.Documents();
        for (const std::string& serial : server.RegisteredSerials()) {
            bool queued = false;
            // Only the Queued state holds a key back; a document in any other state does not stop
            // the next one.
            for (const auto& document : documents)
                queued = queued
                    || (document.Serial == serial && document.State == companyserver::DocumentState::Queued);
            if (queued)
                continue;
            // The counter is shared by all keys and grows only when a document is really made, so
            // the numbers run from 1 without gaps.
            const std::string text = DemoDocument(++documentNumber);
            server.Enqueue(serial, text, demoPassword);
            Say("Документ поставлено в чергу (ключ " + serial + "): " + text);
        }
    }
    Say("Сервер зупиняється");
    // SIGINT and SIGTERM are still blocked here, so a second Ctrl+C does not cut the shutdown
    // short.
    server.Stop();
    return 0;
}
