/*
 * Turns the signature texts of the deployment or the user into a policy, tells the journal about
 * it and gives it to the signature library with two network transports. Both transports go through
 * WaitAway. Time-stamp queries read the proxy from a shared cell at each call, while revocation
 * fetches have it fixed in a transport that is replaced whenever the proxy is taken. Apply belongs
 * after loading the settings; after a save TakeProxy alone is enough.
 */
#include "app/SignaturePolicySetup.h"

#include "core/JournalSink.h"
#include "core/OffGuiThread.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"
#include "key/KeySession.h"
#include "platform/http_client/RevocationHttpTransport.h"
#include "platform/http_client/TimeStampTransfer.h"

#include <mutex>

namespace {

// Runs Fetch, a network wait inside a library call of a signing run, as no run's network wait
// holds up the window or the other runs: without the key session's lock, and off the GUI thread.
// False, with the reason in Failure, when it could not run or threw.
bool WaitAway(KeySession& Session, const std::function<bool()>& Fetch, std::string& Failure)
{
    bool fetched = false;
    Session.WaitWithoutLock([&] {
        const bool started = RunOffGuiThread([&] {
            // An exception from Fetch is caught inside the task, on whichever thread runs it, and
            // becomes a false result with a text, so it does not travel into the library call that
            // is waiting.
            try {
                fetched = Fetch();
            } catch (const std::exception& error) {
                Failure = error.what();
                fetched = false;
            } catch (...) {
                Failure = "невідома помилка запиту";
                fetched = false;
            }
        });
        if (!started)
            Failure = "не вдалося почати потік запиту";
    });
    return fetched;
}

// Revocation fetches through Inner, each as WaitAway runs it.
class AwayRevocationTransport final : public eusign::RevocationTransport {
public:
    AwayRevocationTransport(KeySession& Session, std::shared_ptr<eusign::RevocationTransport> Inner)
        : session(Session)
        , inner(std::move(Inner))
    {
    }
    eusign::RevocationFetchReply Fetch(const eusign::RevocationFetch& Request) override
    {
        eusign::RevocationFetchReply reply;
        std::string failure;
        // The inner transport reports its own failures inside the reply, so the task returns true
        // whatever the reply says. False means that the fetch threw or could not be started, and
        // the reply is then rebuilt with the failure text alone.
        if (!WaitAway(
                session,
                [&] {
                    reply = inner->Fetch(Request);
                    return true;
                },
                failure)) {
            reply = {};
            reply.Failure = failure;
        }
        return reply;
    }

private:
    // Referred to, not owned: the library has to let go of this transport before the session ends.
    KeySession& session;
    std::shared_ptr<eusign::RevocationTransport> inner;
};

QStringList SplitAddresses(const QString& List)
{
    QStringList addresses;
    QString current;
    // The added blank ends the last address, which would otherwise stay in current and be lost.
    // Neighbouring separators give no empty entries: "a, ,b" gives "a" and "b".
    for (const QChar c : List + QLatin1Char(' ')) {
        if (c.isSpace() || c == QLatin1Char(',')) {
            if (!current.isEmpty())
                addresses.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return addresses;
}

} // namespace

// Does not fail on a bad value: it is reported in Problems and a default or lower level takes its
// place, so the caller gets a policy in each case.
SignaturePolicy ParseSignaturePolicy(const SignaturePolicyTexts& Texts, QStringList& Problems)
{
    SignaturePolicy policy;
    for (const QString& address : SplitAddresses(Texts.Authorities)) {
        // Lower case serves the comparison only; the address is kept as written, since the path of
        // a URL can depend on case.
        const QString lower = address.toLower();
        if (lower.startsWith(QStringLiteral("http://")) || lower.startsWith(QStringLiteral("https://")))
            policy.Authorities.push_back(address.toStdString());
        else
            Problems.append(QStringLiteral("Адресу сервера позначок часу \"%1\" не прийнято: потрібна адреса "
                                           "http:// або https://.")
                                .arg(address));
    }
    const QString level = Texts.Level.trimmed().toUpper();
    if (level.isEmpty()) {
        policy.Level = policy.Authorities.empty() ? SignatureLevel::B : SignatureLevel::T;
    } else if (level == QStringLiteral("B")) {
        policy.Level = SignatureLevel::B;
    } else if (level == QStringLiteral("T")) {
        policy.Level = SignatureLevel::T;
    } else if (level == QStringLiteral("LT")) {
        policy.Level = SignatureLevel::LT;
    } else {
        // The same choice as for an empty level. It already gives B when there are no authorities,
        // so the check below adds no second problem line for an unknown word.
        policy.Level = policy.Authorities.empty() ? SignatureLevel::B : SignatureLevel::T;
        Problems.append(
            QStringLiteral("Невідомий рівень підпису \"%1\": допустимі B, T або LT; підписи матимуть "
                           "рівень %2.")
                .arg(Texts.Level,
                    policy.Level == SignatureLevel::B ? QStringLiteral("B") : QStringLiteral("T")));
    }
    // Reached when T or LT was asked for by name without an accepted authority. For "lt" and no
    // addresses the result is B with one problem line naming LT.
    if (policy.Level != SignatureLevel::B && policy.Authorities.empty()) {
        policy.Level = SignatureLevel::B;
        Problems.append(QStringLiteral(
            "Для рівня підпису %1 не задано жодного сервера позначок часу: підписи матимуть рівень B.")
                            .arg(level));
    }
    const QString onFailure = Texts.OnFailure.trimmed().toLower();
    // An empty text, "refuse" and an unknown word all leave the policy's default in place; only
    // the unknown word is reported. The revocation word below is handled the same way, with "hard"
    // as the one that changes the mode.
    if (onFailure == QStringLiteral("sign")) {
        policy.OnFailure = TimeStampFailure::SignWithout;
    } else if (!onFailure.isEmpty() && onFailure != QStringLiteral("refuse")) {
        Problems.append(QStringLiteral("Невідоме значення on_tsa_failure \"%1\": допустимі refuse або sign; "
                                       "без позначки часу підпис не створюється.")
                            .arg(Texts.OnFailure));
    }
    const QString revocation = Texts.Revocation.trimmed().toLower();
    if (revocation == QStringLiteral("hard")) {
        policy.Revocation = RevocationMode::Hard;
    } else if (!revocation.isEmpty() && revocation != QStringLiteral("soft")) {
        Problems.append(QStringLiteral("Невідоме значення revocation \"%1\": допустимі soft або hard; "
                                       "недосяжне джерело даних про відкликання не зупинятиме підпис.")
                            .arg(Texts.Revocation));
    }
    return policy;
}

QString SignaturePolicyLine(const SignaturePolicy& Policy)
{
    const QString revocation = Policy.Revocation == RevocationMode::Hard
        ? QStringLiteral("сувора (hard): не з'ясувавши стану сертифіката, підпис не створюється")
        : QStringLiteral("м'яка (soft): недосяжне джерело не зупиняє підписання");
    // Without a time stamp the authorities and the failure rule play no part, so the short line
    // leaves them out.
    if (Policy.Level == SignatureLevel::B || Policy.Authorities.empty())
        return QStringLiteral("Рівень підпису: B (baseline B, без позначки часу); перевірка відкликання: ")
            + revocation + QLatin1Char('.');
    QStringList authorities;
    for (const std::string& address : Policy.Authorities)
        authorities.append(QString::fromStdString(address));
    const QString level = Policy.Level == SignatureLevel::LT
        ? QStringLiteral("LT (з ланцюжками сертифікатів і даними про їхній стан)")
        : QStringLiteral("T");
    const QString onFailure = Policy.OnFailure == TimeStampFailure::SignWithout
        ? QStringLiteral("підпис рівня B")
        : QStringLiteral("відмова, код 133");
    return QStringLiteral("Рівень підпису: ") + level + QStringLiteral("; сервери позначок часу: ")
        + authorities.join(QStringLiteral(", ")) + QStringLiteral(" (коли жоден не надав позначки: ")
        + onFailure + QStringLiteral("); перевірка відкликання: ") + revocation + QLatin1Char('.');
}

SignaturePolicyTexts SignaturePolicyTextsOf(const ServiceState& State)
{
    // One source is taken whole, not mixed with the other: a deployment with an empty level gets
    // the default, not the user's level. The user's settings have no failure or revocation text,
    // so those two stay empty and take their defaults.
    if (State.SignaturesDeployed)
        return { State.DeployedTsa, State.DeployedSignatureLevel, State.DeployedOnTsaFailure,
            State.DeployedRevocation };
    return { State.UserTspServers, State.UserSignatureLevel, QString(), QString() };
}

// Held by a shared pointer, so the transport given to the library keeps the cell alive by itself.
// The mutex stands between TakeProxy, which writes Proxy, and the signing threads, which copy it.
struct SignaturePolicySetup::ProxyCell {
    std::mutex Mutex;
    TimeStampProxy Proxy;
};

SignaturePolicySetup::SignaturePolicySetup(
    SignatureLibrary& Library, JournalSink& Journal, KeySession& Session)
    : library(Library)
    , journal(Journal)
    , session(Session)
    , proxy(std::make_shared<ProxyCell>())
{
}

SignaturePolicySetup::~SignaturePolicySetup()
{
    library.EUSetSignaturePolicy(SignaturePolicy {}, TimeStampTransport {});
    library.EUSetRevocationTransport(nullptr);
}

void SignaturePolicySetup::Apply(const ServiceState& State, const SettingsValues& Settings)
{
    QStringList problems;
    const SignaturePolicy policy = ParseSignaturePolicy(SignaturePolicyTextsOf(State), problems);
    for (const QString& problem : problems)
        journal.WriteJournal(problem);
    journal.WriteJournal(SignaturePolicyLine(policy));
    // Comes before the policy is handed over, so that the first time-stamp query already finds the
    // saved proxy.
    TakeProxy(Settings);
    library.EUSetSignaturePolicy(policy,
        [cell = proxy, &keys = session](const std::string& Url, const std::vector<std::uint8_t>& Query,
            std::chrono::milliseconds Timeout, std::vector<std::uint8_t>& Reply, std::string& Failure) {
            // The proxy is copied and the lock let go before the request, so a slow server does
            // not hold up TakeProxy. A query already under way keeps the proxy it started with.
            TimeStampProxy through;
            {
                const std::lock_guard lock(cell->Mutex);
                through = cell->Proxy;
            }
            return WaitAway(
                keys, [&] { return PostTimeStampQuery(Url, Query, through, Timeout, Reply, Failure); },
                Failure);
        });
}

void SignaturePolicySetup::TakeProxy(const SettingsValues& Settings)
{
    // As the exchange takes them: used only when switched on with a host and a port that is a number.
    TimeStampProxy taken;
    bool number = false;
    // Read as plain decimal: "8080" is taken, while an empty text, "0x50", "0" and "65536" all
    // leave the proxy at its defaults, with no journal line.
    const int port = Settings.ProxyPort.toInt(&number, 10);
    if (Settings.UseProxy && !Settings.ProxyName.isEmpty() && number && port >= 1 && port <= 65535) {
        taken.Host = Settings.ProxyName.toStdString();
        taken.Port = port;
    }
    // Revocation fetches go through the same proxy.
    library.EUSetRevocationTransport(std::make_shared<AwayRevocationTransport>(
        session, std::make_shared<RevocationHttpTransport>(taken.Host, taken.Port)));
    const std::lock_guard lock(proxy->Mutex);
    proxy->Proxy = taken;
}
