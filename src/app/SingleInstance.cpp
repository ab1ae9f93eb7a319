/*
 * Keeps one running program per settings folder. Acquire takes a file lock that decides the role,
 * and the program that gets it also opens a socket. A later start sends its command-line words
 * there with HandOver; the first program gathers them in ReadFrom, asks the callback given to
 * Listen and sends one line back. The lock alone decides: without a socket the first program still
 * runs, and later starts get no answer. HandOver blocks its caller up to a deadline, while the
 * listening side is driven by Qt signals and needs an event loop.
 */
#include "app/SingleInstance.h"

#include "platform/registry/RegFileSystem.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A start's request: each command-line word as Base64 of its UTF-8 on a line, then an empty line.
// The answer: '+' (done) or '-' (not possible), the line to print, a line break.
constexpr qsizetype MaxRequestBytes = 64 * 1024;
// Serves twice: as the length of the kernel's queue of starts not yet accepted, and as the limit
// of connections being read at one time.
constexpr int MaxPendingStarts = 8;
// Covers the whole request: the timer is started once on accept, and arriving bytes do not extend
// it.
constexpr int RequestTimeoutMs = 3000;

QString SystemError(const QString& What, const QString& Path, int Errno)
{
    return QStringLiteral("%1 %2: %3").arg(What, Path, QString::fromLocal8Bit(std::strerror(Errno)));
}

bool FillAddress(const QString& Path, sockaddr_un& Address)
{
    const QByteArray native = QFile::encodeName(Path);
    // The length must stay below the size of sun_path so that a closing zero fits: of the 108
    // bytes Linux gives it, 107 can be used. An empty path is refused too, which is how Acquire
    // and HandOver notice that SocketPathFor found none.
    if (native.isEmpty() || static_cast<std::size_t>(native.size()) >= sizeof Address.sun_path)
        return false;
    Address = {};
    Address.sun_family = AF_UNIX;
    std::memcpy(Address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    return true;
}

// The socket beside the lock, or under the runtime folder when that path does not fit a socket.
QString SocketPathFor(const QString& Folder)
{
    sockaddr_un address {};
    const QString beside = Folder + QStringLiteral("/User_Quillmark.socket");
    if (FillAddress(beside, address))
        return beside;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.startsWith(u'/'))
        return {};
    // Programs with different settings folders share the runtime folder, so the name carries the
    // first 16 hex digits of the folder's digest. A later start with the same folder arrives at
    // the same name.
    const QByteArray digest
        = QCryptographicHash::hash(QFile::encodeName(Folder), QCryptographicHash::Sha256).toHex().left(16);
    const QString inRuntime
        = runtime + QStringLiteral("/quillmark-") + QString::fromLatin1(digest) + QStringLiteral(".socket");
    return FillAddress(inRuntime, address) ? inRuntime : QString();
}

// Command-line words as the journal and the terminal show them: control characters become '?',
// so that a start cannot forge journal lines.
QString Shown(const QStringList& Words)
{
    if (Words.isEmpty())
        return QStringLiteral("без параметрів");
    QString text = u'«' + Words.join(u' ') + u'»';
    for (QChar& c : text) {
        // Format characters are replaced as well: invisible ones and those that turn the writing
        // direction could make the words read differently from what was given.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Format)
            c = u'?';
    }
    return text;
}

// A short send goes on from where it stopped. MSG_NOSIGNAL makes a closed peer an error result
// instead of a SIGPIPE, which by default ends the program. EINTR is retried; other errors give
// false, and on a non-blocking socket a full buffer is one of them.
bool SendAll(int Fd, const QByteArray& Data)
{
    qsizetype sent = 0;
    while (sent < Data.size()) {
        const ssize_t n
            = ::send(Fd, Data.constData() + sent, static_cast<std::size_t>(Data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

} // namespace

// One start being read. The notifier and the timer are children of the SingleInstance object and
// only pointed to here, so Drop has to delete them itself.
struct SingleInstance::Connection {
    FileDescriptor Fd;
    QSocketNotifier* Notifier = nullptr;
    QTimer* Timeout = nullptr;
    QByteArray Received;
};

SingleInstance::SingleInstance(const QString& Folder)
    : lockPath(Folder + QStringLiteral("/User_Quillmark.lock"))
    , socketPath(SocketPathFor(Folder))
{
}

// The body runs before the members are destroyed, so the file is removed while the lock is still
// held and cannot be the socket of a later program.
SingleInstance::~SingleInstance()
{
    // The socket goes with the lock; a later program makes its own.
    if (listener.Get() >= 0 && !socketPath.isEmpty())
        ::unlink(QFile::encodeName(socketPath).constData());
}

// First means that this program holds the lock, Second that another one does, Unchecked that it
// could not be found out. The error text is set for Unchecked, and also for First when no socket
// could be opened.
SingleInstance::Role SingleInstance::Acquire()
{
    const QString folder = lockPath.left(lockPath.lastIndexOf(u'/'));
    if (!RegFileSystem::MakePrivateFolder(folder, error))
        return Role::Unchecked;
    const QByteArray native = QFile::encodeName(lockPath);
    // The lock belongs to the open file, not to the file's existence: the kernel releases it when
    // the program ends, even by a crash, so a leftover file blocks nobody. O_CLOEXEC keeps child
    // programs from holding it on, and O_NOFOLLOW refuses a symbolic link in its place.
    lock = FileDescriptor(::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.Get() < 0) {
        error = SystemError(QStringLiteral("не вдалося відкрити файл"), lockPath, errno);
        return Role::Unchecked;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Role::Second;
        error = SystemError(QStringLiteral("не вдалося заблокувати файл"), lockPath, errno);
        return Role::Unchecked;
    }

    // Ours now: a socket file left there belongs to a program that has ended.
    sockaddr_un address {};
    if (!FillAddress(socketPath, address)) {
        error
            = QStringLiteral("шлях до каталогу налаштувань задовгий для сокета, а XDG_RUNTIME_DIR не задано");
        return Role::First;
    }
    // The order matters: bind fails on a path that exists, so the old file goes first, and access
    // is narrowed between bind and listen, when no start can connect yet.
    const QByteArray socketFile = QFile::encodeName(socketPath);
    ::unlink(socketFile.constData());
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::chmod(socketFile.constData(), 0600) != 0 || ::listen(fd.Get(), MaxPendingStarts) != 0) {
        error = SystemError(QStringLiteral("не вдалося відкрити сокет"), socketPath, errno);
        return Role::First;
    }
    listener = std::move(fd);
    return Role::First;
}

void SingleInstance::Listen(std::function<Answer(const QStringList& Words)> OnStart)
{
    // A second call replaces the callback and keeps the notifier. Starts that connected since
    // Acquire wait in the socket's queue until the event loop runs.
    onStart = std::move(OnStart);
    if (listener.Get() < 0 || notifier != nullptr)
        return;
    notifier = new QSocketNotifier(listener.Get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SingleInstance::Accept);
}

void SingleInstance::Accept()
{
    for (;;) {
        FileDescriptor peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.Get() < 0)
            return;
        // Only this user's programs may ask; a flood of starts beyond a few is turned away.
        ucred credentials {};
        socklen_t size = sizeof credentials;
        if (::getsockopt(peer.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
            || credentials.uid != ::geteuid() || connections.size() >= MaxPendingStarts)
            continue;
        auto connection = std::make_unique<Connection>();
        // The pointer stays valid while the container grows, because the unique_ptr moves and the
        // Connection it owns does not.
        Connection* raw = connection.get();
        raw->Fd = std::move(peer);
        raw->Notifier = new QSocketNotifier(raw->Fd.Get(), QSocketNotifier::Read, this);
        connect(raw->Notifier, &QSocketNotifier::activated, this, [this, raw] { ReadFrom(raw); });
        raw->Timeout = new QTimer(this);
        raw->Timeout->setSingleShot(true);
        connect(raw->Timeout, &QTimer::timeout, this, [this, raw] { Drop(raw); });
        raw->Timeout->start(RequestTimeoutMs);
        connections.push_back(std::move(connection));
    }
}

// May run several times for one request: it takes what has arrived and returns to wait while the
// closing empty line is missing. An early end of the stream, an error or more than 65536 bytes
// drops the start without an answer.
void SingleInstance::ReadFrom(Connection* Peer)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(Peer->Fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0 || Peer->Received.size() + n > MaxRequestBytes)
            return Drop(Peer);
        Peer->Received.append(buffer, n);
    }
    const QByteArray& received = Peer->Received;
    // Each word's line ends in a break and one more closes the request. The single word "-a"
    // arrives as "LWE=" and two breaks, so end is 4; a start without words sends one break alone,
    // so end is 0.
    const qsizetype end = received.startsWith('\n') ? 0 : received.indexOf("\n\n");
    if (end < 0)
        return;
    QStringList words;
    if (end > 0) {
        for (const QByteArray& line : received.left(end).split('\n'))
            words << QString::fromUtf8(QByteArray::fromBase64(line));
    }
    Answer answer;
    if (onStart)
        answer = onStart(words);
    SendAll(Peer->Fd.Get(), (answer.Granted ? "+" : "-") + answer.Line.toUtf8() + '\n');
    // Dropped whether or not the answer got through. Peer and the received bytes are gone after
    // this call, so nothing may use them below it.
    Drop(Peer);
}

void SingleInstance::Drop(Connection* Peer)
{
    // Peer is compared as an address and used only after a match, so a pointer no longer listed
    // changes nothing. The notifier is switched off before the erase, because it outlives the
    // Connection until the event loop deletes it.
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get() != Peer)
            continue;
        // Called from their own signals: the notifier and the timer go once it has returned.
        Peer->Notifier->setEnabled(false);
        Peer->Notifier->deleteLater();
        Peer->Timeout->stop();
        Peer->Timeout->deleteLater();
        connections.erase(it);
        return;
    }
}

QString SingleInstance::HandOver(
    const QStringList& Words, bool& Granted, bool& Answered, std::chrono::milliseconds Wait) const
{
    // Set first, so that the early returns leave both false. The one deadline covers connecting
    // and waiting for the reply together.
    Granted = false;
    Answered = false;
    const auto deadline = Clock::now() + Wait;
    sockaddr_un address {};
    if (!FillAddress(socketPath, address))
        return NoAnswerLine();
    FileDescriptor fd;
    // The running program may have only just taken the lock: its socket follows at once. Never
    // blocking, so that a program whose queue of starts is full cannot hold this one beyond Wait.
    for (;;) {
        fd = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.Get() >= 0
            && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        if (Clock::now() >= deadline)
            return NoAnswerLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QByteArray request;
    for (const QString& word : Words)
        request += word.toUtf8().toBase64() + '\n';
    request += '\n';
    if (!SendAll(fd.Get(), request))
        return NoAnswerLine();

    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < MaxRequestBytes) {
        // Worked out anew on each round, so an interrupted poll or a reply in pieces does not
        // stretch the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return NoAnswerLine();
        pollfd waiting { fd.Get(), POLLIN, 0 };
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return NoAnswerLine();
        char buffer[4096];
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return NoAnswerLine();
        reply.append(buffer, n);
    }
    if (!reply.startsWith('+') && !reply.startsWith('-'))
        return NoAnswerLine();
    Answered = true;
    Granted = reply.startsWith('+');
    // A reply of "+OK" and a break has the break at index 3, so two characters from index 1 give
    // "OK".
    return QString::fromUtf8(reply.mid(1, reply.indexOf('\n') - 1));
}

SingleInstance::Answer SingleInstance::AnswerStart(const QStringList& Running, const QStringList& Asked)
{
    Answer answer;
    // Words are compared in order, so the same words in another order count as a different command
    // line.
    if (Asked.isEmpty() || Asked == Running) {
        answer.Line = QStringLiteral("Квіллмарк уже працює: його вікно виведено на передній план, друга "
                                     "копія програми не запускається.");
        answer.Journal = QStringLiteral("Програму запущено ще раз: вікно виведено на передній план, друга "
                                        "копія програми не запускалася.");
        return answer;
    }
    answer.Granted = false;
    // Both texts go into one arg call, which fills the places in a single pass; with two calls a
    // "%2" inside the first command line would itself be taken for a place.
    answer.Line = QStringLiteral("Квіллмарк уже працює з командним рядком %1, тому запуск із %2 не виконано: "
                                 "режим, порт і розташування ключа задаються лише під час запуску. Закрийте "
                                 "програму й запустіть її знову з потрібним командним рядком.")
                      .arg(Shown(Running), Shown(Asked));
    answer.Journal = QStringLiteral("Програму запущено ще раз із командним рядком %1, але вона вже працює з "
                                    "%2; друга копія програми не запускалася, режим не змінено.")
                         .arg(Shown(Asked), Shown(Running));
    return answer;
}

QString SingleInstance::NoAnswerLine()
{
    return QStringLiteral("Квіллмарк уже працює для цього користувача, але не відповів на запит вивести його "
                          "вікно; друга копія програми не запускається.");
}
