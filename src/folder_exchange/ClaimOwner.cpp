/*
 * Decides whether the process named by a five-part text (host, boot, process namespace, process
 * id, start time) has ended. Self collects these parts once for the running process, Text joins
 * them with dots and Parse takes them back strictly. Ended then compares a parsed owner with Self
 * from the host inwards, since a process id means something only within the same host, boot and
 * namespace. LeftoverName reads such an owner from a name that carries a further ending.
 */
#include "folder_exchange/ClaimOwner.h"

#include <QCryptographicHash>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t HostDigits = 8;
constexpr std::size_t BootDigits = 12;
constexpr std::size_t MaxEndingLength = 32;
const std::string UnknownBoot(BootDigits, '0');

bool LowerHex(std::string_view Text, std::size_t Length)
{
    if (Text.size() != Length)
        return false;
    for (const char c : Text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A decimal number as Text writes it: digits, no leading zero (but "0"), within 64 bits.
std::optional<std::uint64_t> Decimal(std::string_view Text)
{
    if (Text.empty() || Text.size() > 20 || (Text.size() > 1 && Text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : Text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product would wrap unnoticed. With value
        // 1844674407370955161 a digit 5 gives exactly the 64-bit maximum and passes, while for 6
        // the bound drops to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string HostHash()
{
    // The zeroed last byte is kept out of the size passed on, so the name is terminated even if it
    // fills the rest.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string(HostDigits, '0');
    return QCryptographicHash::hash(QByteArray(name), QCryptographicHash::Sha256)
        .toHex()
        .left(HostDigits)
        .toStdString();
}

std::string BootId()
{
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(file, line);
    std::string digits;
    for (const char c : line)
        if (c != '-')
            digits += c;
    digits = digits.substr(0, BootDigits);
    // A file that cannot be read leaves too few digits and ends as UnknownBoot, which Ended takes
    // as no ground for comparing boots.
    return LowerHex(digits, BootDigits) ? digits : UnknownBoot;
}

std::uint64_t PidNamespace()
{
    struct stat info { };
    // The inode number identifies the namespace; 0 stands for one that could not be read.
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

ClaimOwner MakeSelf()
{
    ClaimOwner self;
    self.Host = HostHash();
    self.Boot = BootId();
    self.Namespace = PidNamespace();
    self.Pid = static_cast<std::uint64_t>(::getpid());
    self.Start = ProcessStartTime(self.Pid).value_or(0);
    return self;
}

} // namespace

// Empty when the process is gone or its entry cannot be read. The time counts from boot, so it
// tells two holders of one id apart only within the same boot, which Ended checks beforehand.
std::optional<std::uint64_t> ProcessStartTime(std::uint64_t Pid)
{
    std::ifstream file("/proc/" + std::to_string(Pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses itself: the fields that
    // follow start after the last ')'. The start time is the 20th of them.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field))
            return std::nullopt;
    return Decimal(field);
}

const ClaimOwner& ClaimOwner::Self()
{
    static const ClaimOwner self = MakeSelf();
    return self;
}

// Parse depends on this order. No part can contain a dot or a dash, which lets Parse split at dots
// and LeftoverName cut at a dash.
std::string ClaimOwner::Text() const
{
    return Host + '.' + Boot + '.' + std::to_string(Namespace) + '.' + std::to_string(Pid) + '.'
        + std::to_string(Start);
}

std::optional<ClaimOwner> ClaimOwner::Parse(std::string_view Text)
{
    std::string_view parts[5];
    for (int i = 0; i < 5; ++i) {
        // The fifth part takes all that remains, so a surplus part leaves a dot in it, as in
        // "7.8", and Decimal refuses the whole text.
        const std::size_t dot = i < 4 ? Text.find('.') : Text.size();
        if (dot == std::string_view::npos)
            return std::nullopt;
        parts[i] = Text.substr(0, dot);
        Text.remove_prefix(i < 4 ? dot + 1 : dot);
    }
    const auto space = Decimal(parts[2]);
    const auto pid = Decimal(parts[3]);
    const auto start = Decimal(parts[4]);
    if (!LowerHex(parts[0], HostDigits) || !LowerHex(parts[1], BootDigits) || !space || !pid || !start)
        return std::nullopt;
    return ClaimOwner { std::string(parts[0]), std::string(parts[1]), *space, *pid, *start };
}

bool ClaimOwner::Ended() const
{
    const ClaimOwner& self = Self();
    // A process on another host cannot be probed from here, so it is never reported as ended.
    if (*this == self || Host != self.Host)
        return false;
    // No process outlives a restart of its host, so a different boot settles it, unless this
    // process could not read its own boot.
    if (Boot != self.Boot)
        return self.Boot != UnknownBoot;
    // The same id in another namespace may belong to a different process, so probing it would
    // prove nothing.
    if (Namespace != self.Namespace || self.Namespace == 0)
        return false;
    // No process has id 0 or one beyond what a process id can be.
    if (Pid == 0 || Pid > static_cast<std::uint64_t>(INT_MAX))
        return true;
    // Signal 0 delivers nothing and only tests for existence. Another error, such as EPERM, means
    // that the process exists, so the start time has to decide.
    if (::kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH)
        return true;
    // The id runs: it is the owner unless it started at another time. A process whose start time
    // cannot be read (another user's, where /proc hides them) counts as the owner.
    const auto start = ProcessStartTime(Pid);
    // Catches a reused id: an owner that started at 500 has ended if its id now belongs to a
    // process started at 900.
    return start && *start != Start;
}

std::optional<LeftoverName> LeftoverName::Parse(std::string_view Name)
{
    // The ending follows the last dash. An earlier dash stays in the owner's part, where Parse
    // refuses it.
    const std::size_t dash = Name.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view ending = Name.substr(dash + 1);
    if (ending.empty() || ending.size() > MaxEndingLength)
        return std::nullopt;
    for (const char c : ending)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return std::nullopt;
    auto owner = ClaimOwner::Parse(Name.substr(0, dash));
    if (!owner)
        return std::nullopt;
    return LeftoverName { std::move(*owner), std::string(ending) };
}
