/*
 * Turns the words typed after the program name into a CommandLine value, and supplies the texts
 * for the two words that only ask for information. Parse reads the mode from the first word, then
 * has ParseLocation work out where the key is; LocationWords picks the type and device words by
 * their position, which depends on that mode. A location that does not parse is dropped without a
 * message, and the rest of the value stands. Answer works separately from Parse and looks only at
 * the first word.
 */
#include "app/settings/CommandLine.h"

#include <optional>

namespace {

// Matched with plain equality, so "httpserver" is not a mode word. Another file's static
// initialiser must not call into this code, because these strings may not be built yet.
const QString HttpServerWord = QStringLiteral("HTTPSERVER");
const QString SharedModeWord = QStringLiteral("SHAREDMODE");
const QString FileWord = QStringLiteral("FILE");
// The media words, in the order of the library's media types.
const QStringList MediaWords = { QStringLiteral("FLOPPY"), QStringLiteral("USB"), QStringLiteral("DVD"),
    QStringLiteral("HDD"), QStringLiteral("TOKEN") };
const QString HelpWord = QStringLiteral("--help");
const QString VersionWord = QStringLiteral("--version");

// A decimal number, or nothing.
std::optional<int> Decimal(const QString& Text)
{
    // Text that is empty, not a number or too large for an int gives nothing; a negative number
    // does convert, so callers check the range themselves.
    bool ok = false;
    const int value = Text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// The type and device words after the mode word, if any.
void LocationWords(const CommandLine& Line, const QStringList& Words, QString& TypeWord, QString& DeviceWord)
{
    // Reading past the end gives an empty word: HTTPSERVER 8080 USB has no fourth word, so its
    // device word is empty and the location is later refused.
    auto word = [&Words](int Index) { return Index < Words.size() ? Words[Index] : QString(); };
    // The port takes the second place, so it cannot be left out before a location: in HTTPSERVER
    // USB 1 the type word would be "1", which matches nothing.
    if (Line.Endpoint && Words.size() > 2) {
        TypeWord = word(2);
        DeviceWord = word(3);
    } else if (Line.Shared && Words.size() > 2) {
        TypeWord = word(1);
        DeviceWord = word(2);
    } else if (Words.size() >= 2) {
        // A two-word HTTPSERVER 8080 also lands here; its mode word is then taken as the type
        // word, matches no medium and leaves the location unset.
        TypeWord = word(0);
        DeviceWord = word(1);
    }
}

void ParseLocation(CommandLine& Line, const QStringList& Words)
{
    QString typeWord;
    QString deviceWord;
    LocationWords(Line, Words, typeWord, deviceWord);
    // -1 means not found, and the range check below turns it away.
    int type = -1;
    int device = -1;
    if (typeWord == FileWord) {
        type = 0;
        device = 0;
    } else {
        const qsizetype index = MediaWords.indexOf(typeWord);
        if (index >= 0) {
            // Types count from 1 because 0 is taken by FILE: TOKEN, at index 4, becomes 5.
            type = static_cast<int>(index) + 1;
            device = Decimal(deviceWord).value_or(-1);
        }
    }
    // Typed device numbers start at 1, stored ones at 0: USB 1 gives device 0. A typed 0 stays 0,
    // so it means the same device, and -1 stays refused.
    if (device > 0)
        --device;
    // The limit applies after the step down, so 10000 is the highest number that can be typed.
    // Nothing has been written to Line yet, so a refused location leaves its fields as they were.
    if (type < 0 || type > 24 || device < 0 || device > 9999)
        return;

    Line.LocationFixed = true;
    Line.LocationEntry = type;
    if (type == 0)
        Line.KeyFile = deviceWord;
    // FILE and FLOPPY both end up with media type 0; LocationEntry, 0 for the one and 1 for the
    // other, tells them apart.
    Line.MediaType = type > 0 ? type - 1 : type;
    Line.Device = device;
    Line.Caption = typeWord == FileWord
        ? QStringLiteral("Розташування ключа задано під час запуску")
        : QStringLiteral("Розташування ключа задано під час запуску (Type=%1 , Device=%2)")
              .arg(Line.MediaType)
              .arg(device);
}

} // namespace

CommandLine CommandLine::Parse(const QStringList& Words)
{
    CommandLine line;
    if (Words.isEmpty())
        return line;
    if (Words[0] == HttpServerWord) {
        line.Endpoint = true;
        line.PortWord = Words.size() > 1 ? Words[1] : QString();
        const std::optional<int> port = Words.size() > 1 ? Decimal(Words[1]) : std::nullopt;
        // A port that is missing, unreadable or outside 1 to 65535 becomes 80, while PortWord
        // keeps what was typed.
        line.ListenPort = port && *port >= 1 && *port <= 65535 ? *port : 80;
    } else if (Words[0] == SharedModeWord) {
        line.Shared = true;
    }
    // Must follow the mode check, since the places of the location words depend on Endpoint and
    // Shared.
    ParseLocation(line, Words);
    return line;
}

// An empty result tells main to go on starting; any other text is printed and the program ends
// before it takes the instance lock.
QString CommandLine::Answer(const QStringList& Words)
{
    if (Words.isEmpty())
        return QString();
    if (Words[0] == HelpWord)
        return HelpText();
    if (Words[0] == VersionWord)
        return VersionText();
    return QString();
}

QString CommandLine::VersionText()
{
    // QUILLMARK_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time.
    return QStringLiteral("Квіллмарк (quillmark) " QUILLMARK_VERSION "\n");
}

QStringList CommandLine::KnownWords()
{
    // Built from the same constants the parser compares with, so a new medium added to MediaWords
    // appears here too.
    return QStringList { HttpServerWord, SharedModeWord, FileWord } + MediaWords
        + QStringList { HelpWord, VersionWord };
}

QString CommandLine::HelpText()
{
    // Written by hand, so a change to the words, their order or the default port 80 has to be
    // repeated here. The closing line break is needed because main prints the text with fputs,
    // which adds none.
    return QStringLiteral(
        "Використання:\n"
        "  quillmark [HTTPSERVER [порт] | SHAREDMODE] [FILE шлях | FLOPPY n | USB n | DVD n | HDD n | TOKEN "
        "n]\n"
        "  quillmark --help | --version\n"
        "\n"
        "Квіллмарк підписує документи вашим електронним ключем: для сервера компанії, для інших\n"
        "програм цього комп'ютера через локальну HTTP-точку, через каталог обміну і в своєму вікні.\n"
        "Без слова режиму Квіллмарк, прочитавши ключ, запускає обмін із сервером компанії.\n"
        "\n"
        "Слова командного рядка (великі й малі літери розрізняються, незнайомі слова пропускаються):\n"
        "  HTTPSERVER [порт]  запустити локальну HTTP-точку на цьому порту (80, якщо порту немає);\n"
        "                     обмін із сервером компанії тоді не запускається\n"
        "  SHAREDMODE         один спільний користувач ключа, пароль не зберігається\n"
        "                     (комп'ютер у громадському місці)\n"
        "  FILE шлях          ключ у файлі: PKCS#12 (Key-6.dat, *.p12, *.pfx) або PEM\n"
        "  FLOPPY n, USB n, DVD n, HDD n\n"
        "                     файл Key-6.dat у кореневому каталозі n-го диска цього виду (від 1)\n"
        "  TOKEN n            n-й токен або смарт-картка PKCS#11 (від 1)\n"
        "  --help             показати цю довідку й завершити роботу\n"
        "  --version          показати версію й завершити роботу\n"
        "Слова розташування ключа йдуть після слова режиму; після HTTPSERVER спершу задають порт.\n"
        "Розташування ключа, задане тут, у вікні змінити не можна.\n"
        "\n"
        "Змінні середовища:\n"
        "  QUILLMARK_DEPLOYMENT       файл розгортання, який читати замість звичайних місць (нижче)\n"
        "  QUILLMARK_TRUSTED_CA       тека ваших довірених ЦСК замість ~/.config/Vesk/trusted-ca\n"
        "  QUILLMARK_ORG_TRUSTED_CA   тека довірених ЦСК організації замість /etc/quillmark/trusted-ca\n"
        "  QUILLMARK_PKCS11_MODULE    модуль PKCS#11 для токенів, якщо в налаштуваннях його не задано\n"
        "                             (інакше модулі, зареєстровані в p11-kit)\n"
        "  QUILLMARK_KEY_MEDIA        для тестів і демонстрацій: тека, що заступає носії ключа\n"
        "  QUILLMARK_QUIT_AFTER_SHOW  закрити вікно, щойно його показано і запуск пройшов\n"
        "  https_proxy, no_proxy      проксі для сервера компанії, якщо проксі у вікні не ввімкнено\n"
        "  http_proxy, https_proxy, no_proxy\n"
        "                             проксі для серверів позначок часу і перевірки відкликання\n"
        "                             сертифікатів, якщо проксі у вікні не ввімкнено\n"
        "  XDG_CONFIG_HOME            тека налаштувань замість ~/.config\n"
        "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
        "                             якщо жодної немає, вікно працює без показу на екрані,\n"
        "                             а протокол роботи виводиться і в термінал\n"
        "\n"
        "Де що лежить:\n"
        "  Налаштування       ~/.config/Vesk/User_Quillmark.reg (читати їх можете лише ви)\n"
        "  Паролі             сховище паролів робочого столу, а без нього - файл налаштувань\n"
        "  Файл розгортання   $QUILLMARK_DEPLOYMENT, інакше deployment.ini поруч із програмою,\n"
        "                     інакше /etc/quillmark/deployment.ini;\n"
        "                     приклад з описом усіх значень: /etc/quillmark/deployment.ini.example\n"
        "  Довірені ЦСК       /etc/quillmark/trusted-ca/ і ~/.config/Vesk/trusted-ca/\n"
        "  Протокол роботи    у вікні (\"Протокол роботи\"), без дисплея ще й у стандартному виводі;\n"
        "                     у файл він не пишеться\n"
        "  Каталог обміну     ~/DataExchange, якщо у вікні не вибрано інший\n"
        "\n"
        "Докладніше: man quillmark\n");
}
