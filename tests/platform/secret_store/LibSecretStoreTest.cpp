/*
 * Runs the password stores in three surroundings: no usable session bus, a bus without the
 * keyring's service, and a running keyring daemon. The tests without a service build their
 * surroundings from environment variables and a mute socket, then share one routine that times
 * both the factory's store and a libsecret store made directly. The tests with a daemon work on
 * numbered slots and lock or unlock the default collection around the calls. They share one
 * keyring, so they delete the slots they fill. Elapsed time is part of the result: it tells a
 * prompt refusal from a wait that ran out.
 */
#include "platform/secret_store/KeyringControl.h"

#include "platform/secret_store/FallbackSecretStore.h"
#include "platform/secret_store/LibSecretStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace keyring;
using Clock = std::chrono::steady_clock;

// The tests' own application attribute, apart from the program's passwords.
const QString TestApplication = QStringLiteral("quillmark-test");

// Sets an environment variable (or unsets it, for null) while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* Name, const QByteArray* Value)
        : name(Name)
        , had(qEnvironmentVariableIsSet(Name))
        , old(qgetenv(Name))
    {
        // Value is a pointer so that null (unset) stays apart from an empty value (set to
        // nothing). The old state has already been read by the initialisers above.
        Value ? qputenv(Name, *Value) : qunsetenv(Name);
    }
    // qgetenv gives an empty array both for an unset and for an empty variable, so had decides
    // whether to restore or to unset.
    ~ScopedEnvironment() { had ? qputenv(name, old) : qunsetenv(name); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name;
    bool had;
    QByteArray old;
};

// A Unix socket that takes connections and never says a word: a bus that hangs.
class SilentBus {
public:
    explicit SilentBus(const QString& Path)
        : path(Path.toLocal8Bit())
        , fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Zeroed first, so the whole structure can be handed to bind without stray bytes after the
        // path.
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        // bind creates the socket's file, so the folder must exist by now and no file of that name
        // may be left in it.
        EXPECT_EQ(::bind(fd, generic, sizeof address), 0);
        // Nothing calls accept: the kernel completes connections from the backlog by itself, so a
        // client connects at once and then waits for an answer in vain.
        EXPECT_EQ(::listen(fd, 16), 0);
    }
    // Closing a Unix socket leaves its file behind, so the file is removed separately.
    ~SilentBus()
    {
        ::close(fd);
        ::unlink(path.constData());
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

private:
    QByteArray path;
    int fd;
};

// Whole milliseconds, rounded down: 250.9 ms counts as 250. The steady clock does not jump when
// the system time is set.
long long MillisecondsSince(Clock::time_point Start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
}

// Without a Secret Service the factory gives the store that keeps nothing, and the libsecret store
// refuses every call, saying Failed (not NotFound) to a lookup; all within MaxMs.
void ExpectNoSecretService(std::chrono::milliseconds Timeout, long long MinMs, long long MaxMs)
{
    auto start = Clock::now();
    auto store = CreateSecretStore(TestApplication, Timeout);
    const long long probing = MillisecondsSince(start);
    // The lower bound shows that a mute bus was really waited for, not dismissed at once for some
    // other reason.
    EXPECT_GE(probing, MinMs);
    EXPECT_LE(probing, MaxMs);
    // The ASSERT leaves this function on null, before the store is used below.
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->IsReachable());
    EXPECT_FALSE(store->LastError().isEmpty());
    EXPECT_FALSE(store->StorePassword(1, QStringLiteral("secret")));
    EXPECT_EQ(store->LookupPassword(1).Result, SecretLookup::Status::NotFound);
    // With nothing kept there is nothing to delete, and that counts as success here; the libsecret
    // store below must report failure instead.
    EXPECT_TRUE(store->DeletePassword(1));

    // Made past the factory, to see how this store itself behaves when no service answers.
    LibSecretStore direct(TestApplication, Timeout);
    start = Clock::now();
    EXPECT_FALSE(direct.StorePassword(1, QStringLiteral("secret")));
    EXPECT_EQ(direct.LookupPassword(1).Result, SecretLookup::Status::Failed);
    EXPECT_FALSE(direct.DeletePassword(1));
    EXPECT_FALSE(direct.LastError().isEmpty());
    // Three calls, each allowed MaxMs: with 2000 the three together may take 6000 ms.
    EXPECT_LE(MillisecondsSince(start), 3 * MaxMs);
}

TEST(SecretStoreWithoutServiceTest, NoStoreIsFoundAndNothingHangs)
{
    QTemporaryDir dir;
    const QByteArray runtimeDir = dir.path().toLocal8Bit();
    const QByteArray missing = "unix:path=" + runtimeDir + "/no-such-socket";
    const QByteArray silent = "unix:path=" + runtimeDir + "/silent";
    // The addresses are pointers to the arrays above, which outlive the loop.
    const struct {
        const char* what;
        const QByteArray* busAddress; // null: none announced
        const char* socketInRuntimeDir; // a silent socket made there, or null
        long long minMs;
        long long maxMs;
    } cases[] = {
        { "no session bus announced", nullptr, nullptr, 0, 100 },
        { "a bus address that leads nowhere", &missing, nullptr, 0, 200 },
        { "an announced bus that never answers", &silent, "silent", 250, 2000 },
        { "a bus in the runtime folder that never answers", nullptr, "bus", 250, 2000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
        // Set in every case, so that a real bus in the user's own runtime folder cannot be found
        // by mistake.
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", &runtimeDir);
        std::optional<SilentBus> bus;
        if (c.socketInRuntimeDir)
            bus.emplace(dir.path() + u'/' + QLatin1String(c.socketInRuntimeDir));
        // With a timeout of 300 ms, a mute bus must take at least 250 ms, which leaves 50 ms of
        // slack, while the cases without a listener must end well before the timeout.
        ExpectNoSecretService(300ms, c.minMs, c.maxMs);
    }
}

// Without a session bus, libsecret and the libraries it brings are not even loaded: checked in a
// process of its own, which no other test has made load it.
TEST(SecretStoreWithoutServiceTest, WithoutABusLibsecretIsNotLoaded)
{
    // In this style the child starts the test binary anew instead of continuing a fork, so it does
    // not inherit libraries already mapped here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QTemporaryDir dir;
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
            auto store = CreateSecretStore(TestApplication, 300ms);
            store->StorePassword(1, QStringLiteral("secret"));
            store->LookupPassword(1);
            std::ifstream maps("/proc/self/maps");
            const std::string mapped(
                (std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
            const bool fallback = dynamic_cast<FallbackSecretStore*>(store.get()) != nullptr;
            std::exit(fallback && mapped.find("libsecret-1.so") == std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceAbsentTest, ABusWithoutTheServiceMeansNoStore)
{
    SkipUnlessInKeyringSession("absent");
    // The limit of 1000 ms is half the timeout, so the bus must have answered that the service is
    // missing; a wait until the timeout would fail.
    ExpectNoSecretService(2000ms, 0, 1000);
}

class SecretServiceTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test's body from running.
    void SetUp() override { SkipUnlessInKeyringSession("running"); }
};

TEST_F(SecretServiceTest, TheFactoryFindsTheService)
{
    auto store = CreateSecretStore(TestApplication);
    EXPECT_TRUE(store->IsReachable()) << store->LastError().toStdString();
    EXPECT_NE(dynamic_cast<LibSecretStore*>(store.get()), nullptr);
}

TEST_F(SecretServiceTest, PasswordsAreStoredLookedUpReplacedAndDeleted)
{
    LibSecretStore store(TestApplication);
    // Chosen for length and content: 100 Cyrillic letters (200 bytes in UTF-8), a short one, one
    // with quotes, a backslash and a trailing space, and an empty one.
    const QString passwords[] = {
        QString(100, QChar(u'ї')),
        QStringLiteral("short"),
        QStringLiteral("\"лапки\" \\ та пробіли "),
        QString(),
    };
    // Each password replaces the one before it in the same slot, shorter ones after longer ones.
    for (const QString& password : passwords) {
        SCOPED_TRACE(password.toStdString());
        ASSERT_TRUE(store.StorePassword(7, password)) << store.LastError().toStdString();
        const SecretLookup found = store.LookupPassword(7);
        // For the empty password this matters most: it must come back as Found with no text, not
        // as NotFound.
        EXPECT_EQ(found.Result, SecretLookup::Status::Found) << store.LastError().toStdString();
        EXPECT_EQ(found.Password, password);
    }

    EXPECT_EQ(store.LookupPassword(8).Result, SecretLookup::Status::NotFound);
    ASSERT_TRUE(store.StorePassword(8, QStringLiteral("eight")));
    EXPECT_TRUE(store.DeletePassword(7));
    EXPECT_EQ(store.LookupPassword(7).Result, SecretLookup::Status::NotFound);
    EXPECT_TRUE(store.DeletePassword(7)) << "deleting what is not there";
    EXPECT_EQ(store.LookupPassword(8).Password, QStringLiteral("eight")) << "another slot was touched";
    EXPECT_TRUE(store.DeletePassword(8));
}

TEST_F(SecretServiceTest, EachApplicationSeesOnlyItsOwnPasswords)
{
    LibSecretStore mine(TestApplication);
    LibSecretStore other(TestApplication + QStringLiteral("-other"));
    ASSERT_TRUE(mine.StorePassword(1, QStringLiteral("mine")));
    EXPECT_EQ(other.LookupPassword(1).Result, SecretLookup::Status::NotFound);
    // Succeeds because this application has nothing in slot 1; the lookup after it shows that the
    // other application's password survived.
    EXPECT_TRUE(other.DeletePassword(1));
    EXPECT_EQ(mine.LookupPassword(1).Password, QStringLiteral("mine"));
    EXPECT_TRUE(mine.DeletePassword(1));
}

TEST_F(SecretServiceTest, NoEventOfTheProgramIsHandledWhileTheStoreIsAsked)
{
    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "secret_store_test";
    char* argv[] = { name, nullptr };
    QCoreApplication application(argc, argv);
    bool handled = false;
    // Due at the first turn of the event loop, so a Qt loop run inside a store call would fire it.
    QTimer::singleShot(0, &application, [&] { handled = true; });

    LibSecretStore store(TestApplication);
    EXPECT_TRUE(store.IsReachable());
    EXPECT_TRUE(store.StorePassword(3, QStringLiteral("three")));
    EXPECT_EQ(store.LookupPassword(3).Password, QStringLiteral("three"));
    EXPECT_TRUE(store.DeletePassword(3));
    EXPECT_FALSE(handled) << "a timer of the program fired inside a call to the store";

    QCoreApplication::processEvents();
    EXPECT_TRUE(handled) << "the timer was never due, so the check above proves nothing";
}

TEST_F(SecretServiceTest, ALockedKeyringIsNeverPromptedForAndLosesNothing)
{
    LibSecretStore store(TestApplication, 3000ms);
    ASSERT_TRUE(store.StorePassword(5, QStringLiteral("kept")));

    LockDefaultCollection();
    // Started after the lock, so that the helper's own bus calls are not counted.
    const auto start = Clock::now();
    // Locked is not absent: the store stays the keyring's, to be asked again once it opens.
    const auto created = CreateSecretStore(TestApplication, 3000ms);
    EXPECT_NE(dynamic_cast<LibSecretStore*>(created.get()), nullptr);
    EXPECT_FALSE(created->IsReachable());
    EXPECT_FALSE(store.IsReachable());
    EXPECT_EQ(store.LookupPassword(5).Result, SecretLookup::Status::Failed);
    // Neither this empty password nor the deletion below may take effect; the lookup after
    // unlocking must still find "kept".
    EXPECT_FALSE(store.StorePassword(5, QString()));
    EXPECT_FALSE(store.DeletePassword(5));
    EXPECT_FALSE(store.LastError().isEmpty());
    // All calls since the lock together stay under 1000 ms, a third of the timeout for one.
    EXPECT_LT(MillisecondsSince(start), 1000) << "waited as if for a prompt";

    UnlockDefaultCollection();
    const SecretLookup after = store.LookupPassword(5);
    EXPECT_EQ(after.Result, SecretLookup::Status::Found) << store.LastError().toStdString();
    EXPECT_EQ(after.Password, QStringLiteral("kept"));
    EXPECT_TRUE(store.DeletePassword(5));
}

TEST_F(SecretServiceTest, AnUnlockRequestNeitherWaitsNorOutlivesTheStore)
{
    // A second store, outside the inner scope, puts the password in and reads it back after the
    // requesting store is gone.
    LibSecretStore keeper(TestApplication);
    ASSERT_TRUE(keeper.StorePassword(6, QStringLiteral("kept")));
    LockDefaultCollection();
    {
        // This session has no prompter to show the keyring's prompt: the request is made and left
        // waiting, and the store's end dismisses it.
        LibSecretStore store(TestApplication, 3000ms, 60s);
        const auto start = Clock::now();
        store.RequestUnlock();
        store.RequestUnlock(); // one request at a time
        EXPECT_LT(MillisecondsSince(start), 1000) << "the caller waited for the prompt";
        // An unanswered request changes nothing: the collection is still locked, so the lookup
        // fails rather than reporting NotFound.
        EXPECT_EQ(store.LookupPassword(6).Result, SecretLookup::Status::Failed);
        // Leaves the request some time under way before the scope ends the store.
        QThread::msleep(300);
    }
    // Unlocked only after that store's end, so the lookup below also shows that the abandoned
    // request did not spoil the keyring.
    UnlockDefaultCollection();
    EXPECT_EQ(keeper.LookupPassword(6).Password, QStringLiteral("kept"));
    EXPECT_TRUE(keeper.DeletePassword(6));
}

} // namespace
