/*
 * Builds the list of places a key can be read from, the file entry first and then the devices the
 * signature library lists, and turns the user's choice into the numbers of the session's key
 * record. Fill does the listing for each way in; a quick list made with the token list deferred is
 * completed later by CompleteList, called directly or from the tokenWait timer. The entry text
 * itself carries the type and device numbers, so EntryText and SetKeyMediaValues must agree on its
 * form.
 */
#include "key/KeyMediaList.h"

#include "core/Dialogs.h"
#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "key/KeySession.h"
#include "platform/SignatureLibrary.h"

#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <vector>

namespace {
constexpr int MaxTypes = 51;
constexpr int MaxDevicesListed = 11;
constexpr int MaxDevicesShown = 6;
const QString Ruler(94, QLatin1Char('-'));
} // namespace

KeyMediaList::KeyMediaList(
    KeyView& View, KeySession& Session, SignatureLibrary& Library, JournalSink& Log, Dialogs& Ask)
    : view(View)
    , session(Session)
    , library(Library)
    , journal(Log)
    , dialogs(Ask)
    , pause([](std::chrono::milliseconds Time) { QThread::msleep(static_cast<unsigned long>(Time.count())); })
{
    tokenWait.setInterval(TokenWaitInterval);
    QObject::connect(&tokenWait, &QTimer::timeout, [this] {
        // Each tick only looks whether the module is still loading, so the thread that runs the
        // timer is not held up; the first tick after loading ends the polling and completes the
        // list.
        if (library.EUTokenModuleLoading())
            return;
        tokenWait.stop();
        CompleteList();
    });
}

QStringList KeyMediaList::KeyFileFilters()
{
    return { QStringLiteral("Ключ 'Key-6.dat' (Key-6.dat)"), QStringLiteral("Ключи  (*.dat) (*.dat)"),
        QStringLiteral("Ключи ЦСК Приватбанк (*.jks) (*.jks)"),
        QStringLiteral("Ключи ЦСК \"Україна\" (*.zs2) (*.zs2)"),
        // The key files this program reads under any name: PKCS#12 files as other programs name them.
        QStringLiteral("Ключі PKCS#12 (*.p12 *.pfx)") };
}

QString KeyMediaList::EntryText(int Type, int Device, const QString& TypeName, const QString& DeviceName)
{
    // The numbers are put in before the names are appended, so a "%1" inside a name is left alone.
    // Type 3, device 1 gives "(3,1) Name [Device]".
    return QStringLiteral("(%1,%2) ").arg(Type).arg(Device) + TypeName + QStringLiteral(" [") + DeviceName
        + QStringLiteral("]");
}

int KeyMediaList::EnumTypes(int Type, QString& Name)
{
    std::vector<char> buffer(KeyMediaNameBufferSize, 0);
    const int code = library.EUEnumKeyMediaTypes(static_cast<std::uint32_t>(Type), buffer.data());
    // Whatever the library wrote, the last byte ends the text, so reading it cannot run past the
    // buffer.
    buffer.back() = 0;
    Name = BytesToText(buffer.data());
    return code;
}

int KeyMediaList::EnumDevices(int Type, int Device, QString& Name)
{
    std::vector<char> buffer(KeyMediaNameBufferSize, 0);
    const int code = library.EUEnumKeyMediaDevices(
        static_cast<std::uint32_t>(Type), static_cast<std::uint32_t>(Device), buffer.data());
    buffer.back() = 0;
    Name = BytesToText(buffer.data());
    return code;
}

void KeyMediaList::RefreshKeyMediaList()
{
    Fill(true, true);
}

void KeyMediaList::FillAtStart()
{
    Fill(false, false);
}

bool KeyMediaList::CompleteList()
{
    // Only a list filled with the token list deferred is refilled; the result tells whether that
    // was so.
    if (!withoutTokens)
        return false;
    Fill(false, true);
    return true;
}

void KeyMediaList::CompleteListInBackground()
{
    if (!withoutTokens || tokenWait.isActive())
        return;
    library.EULoadTokenModuleAhead();
    tokenWait.start();
}

// Visible asks for the refill to be shown with a pause; WaitForTokens false defers the token list
// and marks the result as still to be completed.
void KeyMediaList::Fill(bool Visible, bool WaitForTokens)
{
    if (!library.EUIsInitialized()) {
        const int code = library.EUInitialize();
        // Success is judged by the library's state, not by the code, which only goes into the
        // journal. On failure the shown list and the flags stay as they were.
        if (!library.EUIsInitialized()) {
            journal.WriteJournal(
                QStringLiteral("Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: ")
                + QString::number(code));
            return;
        }
    }
    // Read before the view is touched, so the earlier choice can be looked up among the new
    // entries.
    const Location remembered = view.SelectedLocation();
    // The pause lets the user see the list being refilled; when nobody can see it (the refill at
    // start) it would only delay the start.
    if (Visible && view.ShowLocationsRefilling())
        pause(RefillPause);
    library.EUDeferTokenList(!WaitForTokens);

    // The file entry must stay at index 0: SetKeyMediaValues and LocationChanged know it by that
    // index.
    QStringList entries { QStringLiteral("Файл") };
    QStringList failures;
    for (int type = 0; type < MaxTypes; ++type) {
        QString typeName;
        if (EnumTypes(type, typeName) != 0)
            break;
        QString failure;
        for (int device = 0; device < MaxDevicesListed; ++device) {
            QString deviceName;
            // Any code but 0 ends this type's devices; EnumerationFailure then tells a plain end
            // (empty text) from a failure. The other types are still listed.
            if (const int code = EnumDevices(type, device, deviceName); code != 0) {
                failure = EnumerationFailure(typeName, code);
                break;
            }
            entries << EntryText(type, device, typeName, deviceName);
        }
        if (!failure.isEmpty())
            failures << failure;
    }
    // Deferring is switched off again whatever was asked for, so it covers this enumeration alone.
    // A return added between the two calls would leave it on.
    library.EUDeferTokenList(false);
    TellFailures(failures);
    filled = true;
    withoutTokens = !WaitForTokens;
    // The entry selected before stays selected when it is still offered (the same text, whatever
    // its letters' case).
    int selected = -1;
    // The text includes the numbers, so a device that moved from "(1,0)" to "(1,1)" does not
    // match, and -1 is passed on.
    if (remembered.Index >= 0) {
        const auto found = std::find_if(entries.cbegin(), entries.cend(),
            [&](const QString& Entry) { return Entry.compare(remembered.Text, Qt::CaseInsensitive) == 0; });
        if (found != entries.cend())
            selected = static_cast<int>(found - entries.cbegin());
    }
    view.ShowLocations(entries, selected);
}

void KeyMediaList::UsePkcs11Module(const QString& ModulePath)
{
    // Set first, because the Fill below reports through TellFailures, which would otherwise hold
    // the failures back again. A refill finds its own failures, so the held ones are written only
    // when there is none. Passing !withoutTokens keeps a quick list quick.
    moduleKnown = true;
    if (library.EUSetPkcs11Module(ModulePath.toStdString()) && filled)
        Fill(true, !withoutTokens);
    else
        TellFailures(heldBack);
    heldBack.clear();
}

void KeyMediaList::TellFailures(const QStringList& Failures)
{
    // Until the settings have named the PKCS#11 module, a failure may be that of a module they
    // replace: it waits for them.
    if (!moduleKnown) {
        // Replaced, not added to: only the latest enumeration's failures wait.
        heldBack = Failures;
        return;
    }
    // A type whose devices cannot be listed (a PKCS#11 module that cannot be loaded) is told
    // once, and again only when the reason changes.
    for (const QString& failure : Failures)
        if (!lastFailures.contains(failure))
            journal.WriteJournal(failure);
    // The whole list is replaced, so a failure missing from one enumeration is written again if it
    // comes back.
    lastFailures = Failures;
}

QString KeyMediaList::EnumerationFailure(const QString& TypeName, int Code) const
{
    // Only a failure the library can tell more about is one: the end of a type's devices is not.
    const std::string reasons = library.EUGetErrorReasons();
    if (reasons.empty())
        return QString();
    return QStringLiteral("Не вдалося отримати список носіїв типу \"") + TypeName + QStringLiteral("\": ")
        + QString::number(Code) + QStringLiteral(" : ") + BytesToText(library.EUGetErrorDesc(Code))
        + QStringLiteral(" (подробиці: ") + BytesToText(reasons.c_str()) + QLatin1Char(')');
}

KeyMediaList::Location KeyMediaList::SelectedLocation() const
{
    return view.SelectedLocation();
}

void KeyMediaList::SetKeyMediaValues()
{
    const Location selected = SelectedLocation();
    // The file entry has no numbers in its text and is recorded as type 0, device 0.
    if (selected.Index == 0) {
        session.KeyMediaRecord.TypeIndex = 0;
        session.KeyMediaRecord.DeviceIndex = 0;
        return;
    }
    const QString& text = selected.Text;
    // The first of each sign is taken, and the numbers stand in front of the names, so brackets or
    // commas in a name do no harm. In "(12,0) Name [Device]" they are at 0, 3 and 5, which gives
    // "12" and "0". A text lacking one of them leaves the record unchanged.
    const qsizetype open = text.indexOf(QLatin1Char('('));
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    const qsizetype close = text.indexOf(QLatin1Char(')'));
    if (open < 0 || comma < 0 || close < 0)
        return;
    auto number = [](const QString& Part, std::uint32_t& Target) {
        bool ok = false;
        const int value = Part.toInt(&ok);
        // A negative number is refused before the cast, which would turn it into a huge unsigned
        // one.
        if (!ok || value < 0)
            return false;
        Target = static_cast<std::uint32_t>(value);
        return true;
    };
    if (!number(text.mid(open + 1, comma - open - 1), session.KeyMediaRecord.TypeIndex)
        || !number(text.mid(comma + 1, close - comma - 1), session.KeyMediaRecord.DeviceIndex))
        journal.AppendBare(QStringLiteral("Помилка функції SetKeyMediaValues : ") + text);
}

void KeyMediaList::LocationChanged()
{
    view.ShowKeyFileControls(view.SelectedLocation().Index == 0);
}

bool KeyMediaList::ChooseKeyFile()
{
    const QString chosen = dialogs.ChooseFile(view.SelectedLocation().KeyFileName, KeyFileFilters());
    // An empty name means nothing was chosen; the view is then left as it is.
    if (chosen.isEmpty())
        return false;
    const QFileInfo file(chosen);
    if (!file.exists()) {
        dialogs.Message(QStringLiteral("Неправильно вказано файл"));
        return false;
    }
    view.ShowKeyFile(file.absoluteFilePath());
    // Called after the file is shown, so the controls follow the entry selected by then.
    LocationChanged();
    return true;
}

void KeyMediaList::ShowKeyList()
{
    journal.AppendBare(QString());
    journal.AppendBare(Ruler);
    journal.AppendBare(QStringLiteral("Перелічення наявних типів і носіїв ключової інформації (НКІ) :"));
    journal.AppendBare(QString());
    // The list never starts the library: without it only the frame appears.
    if (library.EUIsInitialized()) {
        for (int type = 0; type < MaxTypes; ++type) {
            QString typeName;
            // Unlike Fill, which stops at the first type that gives an error, this goes on to the
            // remaining numbers.
            if (EnumTypes(type, typeName) != 0)
                continue;
            // Numbers are shown from 1 here but from 0 in the entries: "(2,0)" appears as type 3,
            // device 1.
            journal.AppendBare(
                QStringLiteral("Тип ") + QString::number(type + 1) + QStringLiteral("   -   ") + typeName);
            for (int device = 0; device < MaxDevicesShown; ++device) {
                QString deviceName;
                if (const int code = EnumDevices(type, device, deviceName); code != 0) {
                    // Written directly rather than through TellFailures, so each listing shows the
                    // failure even if it was told before.
                    if (const QString failure = EnumerationFailure(typeName, code); !failure.isEmpty())
                        journal.AppendBare(QStringLiteral("               ") + failure);
                    break;
                }
                journal.AppendBare(QStringLiteral("               Носій  ") + QString::number(device + 1)
                    + QStringLiteral("   -   ") + deviceName);
            }
        }
    }
    journal.AppendBare(Ruler);
    journal.AppendBare(QString());
}
