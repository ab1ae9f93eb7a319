/*
 * Writes the program's help into the journal and switches three modes by letter keys pressed with
 * Shift. PhysicalLetter() reduces a key event to a letter whatever the keyboard layout, and
 * HelpBitBtnKeyDown() acts on such a letter. Developer and verbose mode are values of the settings
 * model, while legacy mode exists here only as the visibility of some widgets. Each switch is
 * noted in the journal.
 */
#include "app/HelpAndModes.h"

#include "app/shell/Journal.h"
#include "app/shell/TMainForm.h"
#include "core/SettingsModel.h"

#include <QLabel>
#include <QLineEdit>

HelpAndModes::HelpAndModes(TMainForm& Form, SettingsModel& Model, Journal& Log)
    : form(Form)
    , model(Model)
    , journal(Log)
{
}

// One entry is one journal line, and an empty entry is a blank line. Adjacent literals without a
// comma between them join into a single line, so a comma added or lost there changes the layout.
QStringList HelpAndModes::HelpText()
{
    const QString ruler(46, QLatin1Char('-'));
    return {
        ruler,
        QString(),
        QStringLiteral("Версія програми: 2.6  ( build: 2.6.3.0 від 09-04-2025 )"),
        ruler,
        QStringLiteral("Параметри запуску програми:"),
        QStringLiteral("1. Вказати розташування ключа: "),
        QStringLiteral("FILE - у файлі, FLOPPY - на дискеті, USB - на USB-флеш накопичувачі, DVD - на "
                       "CD/DVD-диску, HDD - "
                       "У кореневому каталозі жорсткого диска"),
        QStringLiteral("Приклади:"),
        QStringLiteral(
            "   Вказати зчитування ключа із файлу на диску: Quillmark.exe FILE \"C:\\КлючиЕЦП\\Key-6.dat\" "),
        QStringLiteral("   Вказати зчитування ключа з USB-флешці у гнізді № 1: Quillmark.exe USB 1"),
        QStringLiteral("   Вказати зчитування ключа з USB-флешці у гнізді № 2: Quillmark.exe USB 2"),
        // The first drive letter is the Cyrillic "А", the second the Latin "B".
        QStringLiteral(
            "   Вказати зчитування ключа з диска \u0410: (створеному командою subst a: \"C:\\КлючЕЦП1\") : "
            "Quillmark.exe FLOPPY 1"),
        QStringLiteral(
            "   Вказати зчитування ключа з диска B: (створеному командою subst b: \"C:\\КлючЕЦП2\") : "
            "Quillmark.exe FLOPPY 2"),
        QString(),
        QStringLiteral("2. Суспільний режим роботи на комп'ютері у громадському місці:"),
        QStringLiteral(
            "SHAREDMODE - вказує програмі не зберігати список користувачів (для безпечної роботи багатьох "
            "користувачів на комп'ютері встановленому у громадському місці)"),
        QStringLiteral("Приклад:"),
        QStringLiteral("    Quillmark.exe SHAREDMODE"),
        QString(),
        QStringLiteral("Приклад комбінації ключів:"),
        QStringLiteral("    Вказати ключ на USB-флешці в роз'ємі № 1 та режим роботи на комп'ютері у "
                       "громадському місці:"),
        QStringLiteral("    Quillmark.exe SHAREDMODE USB 1"),
    };
}

// The journal is cleared first, so the help stands alone in it.
void HelpAndModes::HelpBitBtnClick()
{
    journal.PopupMenu_ClearJournalClick();
    for (const QString& line : HelpText())
        journal.AppendBare(line);
}

// Tries the most layout-independent source first: the scan code on X11 and Wayland, the virtual
// key on Windows, and otherwise Qt's key. A scan code that is present decides alone: an unlisted
// one gives 0 and Key is not looked at. 0 means no letter.
char HelpAndModes::PhysicalLetter(
    const QString& Platform, int Key, quint32 NativeScanCode, quint32 NativeVirtualKey)
{
    if ((Platform == QLatin1String("xcb") || Platform == QLatin1String("wayland")) && NativeScanCode != 0) {
        // Keyboard key codes (the evdev codes plus 8) of the keys that carry D, V and C.
        switch (NativeScanCode) {
        // The evdev code of D is 32, and 32 + 8 = 40.
        case 40:
            return 'D';
        case 55:
            return 'V';
        case 54:
            return 'C';
        default:
            return 0;
        }
    }
    // Virtual key codes of letters equal their capital ASCII letters, so 0x44 is 'D'. Other codes
    // below 128 pass through too, and the handler ignores those it has no case for.
    if (Platform == QLatin1String("windows") && NativeVirtualKey != 0)
        return NativeVirtualKey < 128 ? static_cast<char>(NativeVirtualKey) : 0;
    // Reached on other platforms, or when the native code is 0. Here the layout shows through, so
    // the Cyrillic letters on the same keys are listed as well.
    switch (Key) {
    case Qt::Key_D:
    case 0x0412: // "В", on the D key of the Ukrainian and Russian layouts
        return 'D';
    case Qt::Key_V:
    case 0x041C: // "М"
        return 'V';
    case Qt::Key_C:
    case 0x0421: // "С"
        return 'C';
    default:
        return 0;
    }
}

// Shift must be held, but further modifiers do not matter: Ctrl+Shift+D switches as well. A Letter
// of 0 ends in the default case.
void HelpAndModes::HelpBitBtnKeyDown(char Letter, Qt::KeyboardModifiers Modifiers)
{
    if (!(Modifiers & Qt::ShiftModifier))
        return;
    switch (Letter) {
    case 'D': {
        const bool on = !model.Values().Developer;
        model.Set(&SettingsValues::Developer, on);
        journal.WriteJournal(on ? QStringLiteral("Developer mode ON") : QStringLiteral("Developer mode OFF"));
        break;
    }
    case 'V': {
        const bool on = !model.Values().Verbose;
        model.Set(&SettingsValues::Verbose, on); // the switch's click handler runs on the change
        journal.WriteJournal(on ? QStringLiteral("Verbose mode ON") : QStringLiteral("Verbose mode OFF"));
        break;
    }
    case 'C': {
        // isHidden() tells whether the field itself was hidden. isVisible() would also be false
        // while the window around it is not shown, and the switch would then go the wrong way.
        const bool show = form.ConnectStringEdit->isHidden();
        form.ConnectStringEdit->setVisible(show);
        form.ConnectStringLabel->setVisible(show);
        form.SetSheetTabVisible(form.HiddenSheet, show);
        // Reads the state back from the tab, so the journal reports what the form shows rather
        // than what was asked for.
        journal.WriteJournal(form.SheetTabVisible(form.HiddenSheet) ? QStringLiteral("Legacy mode ON")
                                                                    : QStringLiteral("Legacy mode OFF"));
        break;
    }
    default:
        break;
    }
}

// Follows the model, not the check box, so the model must already hold the new value when this
// runs.
void HelpAndModes::DebugCheckBoxClick()
{
    const bool verbose = model.Values().Verbose;
    form.HTTPStateLabel->setVisible(verbose);
    form.CheckIntervalEdit->setVisible(verbose);
}
