/*
 * Checks the help text in the journal and the keys that, with Shift, switch the developer, verbose
 * and legacy modes. The fixture shows the window and puts the focus on the help button; most tests
 * then send key events straight to that button, while one types into the window so that the focus
 * decides who gets the key. Outcomes are read from the check boxes, the visibility of controls and
 * the last journal line. The mapping from a pressed key to a letter is tested apart, without a
 * window.
 */
#include "support/ProgramFixture.h"

#include <QKeyEvent>
#include <QLabel>
#include <QTest>

namespace {

class HelpAndModesTest : public ProgramFixture {
public:
    // The window is shown and made active before the focus is set, since a control gets the
    // keyboard focus only in an active window.
    HelpAndModesTest()
    {
        Show();
        QApplication::setActiveWindow(&Form());
        Form().HelpBitBtn->setFocus();
    }
    // A key pressed on the help button, as the platform reports it.
    void Press(int Key, Qt::KeyboardModifiers Modifiers, const QString& Text = {})
    {
        QKeyEvent event(QEvent::KeyPress, Key, Modifiers, Text);
        // Delivered directly and handled before the call returns, so the event can live on the
        // stack and the effect can be checked at once. The focus plays no part here.
        QApplication::sendEvent(Form().HelpBitBtn, &event);
    }
    QString LastMessage() const { return JournalMessages().last(); }
};

TEST_F(HelpAndModesTest, HelpReplacesTheJournalWithTheCommandLineDescription)
{
    // An old line to be replaced: if it survived, the count of 22 below would not hold.
    Log().WriteJournal(QStringLiteral("старий рядок"));
    Form().HelpBitBtn->click();
    const QStringList lines = JournalLines();
    // Stops the test on a wrong count, because the lines are then read by index up to 21.
    ASSERT_EQ(lines.size(), 22);
    EXPECT_EQ(lines[0], QString(46, QLatin1Char('-')));
    EXPECT_EQ(lines[2], QStringLiteral("Версія програми: 2.6  ( build: 2.6.3.0 від 09-04-2025 )"));
    EXPECT_EQ(lines[5], QStringLiteral("1. Вказати розташування ключа: "));
    EXPECT_EQ(lines[8],
        QStringLiteral("   Вказати зчитування ключа із файлу на диску: Quillmark.exe FILE "
                       "\"C:\\КлючиЕЦП\\Key-6.dat\" "));
    // The drive letter in this line is the Cyrillic А, written as a code because it looks the same
    // as the Latin letter.
    EXPECT_TRUE(lines[11].startsWith(
        QStringLiteral("   Вказати зчитування ключа з диска ") + QChar(0x0410) + QLatin1Char(':')));
    EXPECT_TRUE(lines[12].startsWith(QStringLiteral("   Вказати зчитування ключа з диска B:")));
    EXPECT_EQ(lines[13], QString());
    EXPECT_EQ(lines[17], QStringLiteral("    Quillmark.exe SHAREDMODE"));
    EXPECT_EQ(lines[21], QStringLiteral("    Quillmark.exe SHAREDMODE USB 1"));
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("HTTPSERVER")));
    Log().WriteJournal(QStringLiteral("далі"));
    // Writing after the help adds to it: 22 lines and one more.
    EXPECT_EQ(JournalLines().size(), 23);
}

TEST_F(HelpAndModesTest, ShiftWithDVAndCTogglesTheModes)
{
    Press(Qt::Key_D, Qt::ShiftModifier);
    EXPECT_TRUE(Form().DeveloperModeCheckBox->isChecked());
    EXPECT_EQ(LastMessage(), QStringLiteral("Developer mode ON"));
    // Control held together with Shift does not prevent the switch; Shift is what counts.
    Press(Qt::Key_D, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_FALSE(Form().DeveloperModeCheckBox->isChecked());
    EXPECT_EQ(LastMessage(), QStringLiteral("Developer mode OFF"));

    Press(Qt::Key_V, Qt::ShiftModifier);
    EXPECT_EQ(LastMessage(), QStringLiteral("Verbose mode ON"));
    EXPECT_FALSE(Form().HTTPStateLabel->isHidden());
    EXPECT_FALSE(Form().CheckIntervalEdit->isHidden());
    // The verbose mode makes the interval visible but does not open it for editing.
    EXPECT_FALSE(Form().CheckIntervalEdit->isEnabled());
    Press(Qt::Key_V, Qt::ShiftModifier);
    EXPECT_EQ(LastMessage(), QStringLiteral("Verbose mode OFF"));
    EXPECT_TRUE(Form().HTTPStateLabel->isHidden());

    // Set before the mode is switched, to show that the text outlives both switching on and
    // switching off.
    Form().ConnectStringEdit->setText(QStringLiteral("https://alt.example/q?"));
    Press(Qt::Key_C, Qt::ShiftModifier);
    EXPECT_EQ(LastMessage(), QStringLiteral("Legacy mode ON"));
    EXPECT_TRUE(Form().SheetTabVisible(Form().HiddenSheet));
    EXPECT_FALSE(Form().ConnectStringEdit->isHidden());
    EXPECT_FALSE(Form().ConnectStringLabel->isHidden());
    Press(Qt::Key_C, Qt::ShiftModifier);
    EXPECT_EQ(LastMessage(), QStringLiteral("Legacy mode OFF"));
    EXPECT_FALSE(Form().SheetTabVisible(Form().HiddenSheet));
    EXPECT_EQ(Form().ConnectStringEdit->text(), QStringLiteral("https://alt.example/q?"));
}

// Each press lacks one condition: D has no Shift, V has only Control, and X has Shift but is not a
// mode key. No journal line may appear either.
TEST_F(HelpAndModesTest, WithoutShiftNothingHappens)
{
    const int lines = Log().LineCount();
    Press(Qt::Key_D, Qt::NoModifier);
    Press(Qt::Key_V, Qt::ControlModifier);
    Press(Qt::Key_X, Qt::ShiftModifier);
    EXPECT_FALSE(Form().DeveloperModeCheckBox->isChecked());
    EXPECT_FALSE(Form().DebugCheckBox->isChecked());
    EXPECT_EQ(Log().LineCount(), lines);
}

TEST_F(HelpAndModesTest, TheKeysWorkOnlyWhileTheHelpButtonHasTheFocus)
{
    // Keys typed into the window, as the platform delivers them: to whichever control has the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
    // Sent to the window and not to a control, so Qt passes the key on to the control that has the
    // focus.
    const auto type = [this] { QTest::keyClick(Form().windowHandle(), Qt::Key_D, Qt::ShiftModifier); };
    for (QWidget* other :
        { static_cast<QWidget*>(Form().ONButton), static_cast<QWidget*>(Form().TestButton) }) {
        other->setFocus();
        // The focus may move only after events are handled, so the test waits up to two seconds
        // before it types.
        ASSERT_TRUE(QTest::qWaitFor([other] { return other->hasFocus(); }, 2000));
        type();
        EXPECT_FALSE(Form().DeveloperModeCheckBox->isChecked()) << other->objectName().toStdString();
    }
    Form().HelpBitBtn->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Form().HelpBitBtn->hasFocus(); }, 2000));
    type();
    EXPECT_TRUE(Form().DeveloperModeCheckBox->isChecked());
    EXPECT_EQ(LastMessage(), QStringLiteral("Developer mode ON"));
}

TEST_F(HelpAndModesTest, CyrillicLayoutKeysWorkLikeTheirLatinLetters)
{
    // The event carries the Cyrillic letter as its key, so a comparison with Qt::Key_D alone would
    // miss it.
    Press(0x0412, Qt::ShiftModifier, QStringLiteral("В")); // the D key with a Ukrainian layout
    EXPECT_TRUE(Form().DeveloperModeCheckBox->isChecked());
    Press(0x041C, Qt::ShiftModifier, QStringLiteral("М"));
    EXPECT_TRUE(Form().DebugCheckBox->isChecked());
    Press(0x0421, Qt::ShiftModifier, QStringLiteral("С"));
    EXPECT_TRUE(Form().SheetTabVisible(Form().HiddenSheet));
}

// The letter 0 means that the key is none of the three. Under xcb and wayland the scan code
// decides: 40 gives D even with a Cyrillic key, and 41 gives 0 even with Key_D. Under windows the
// virtual key decides, and under offscreen the key itself, Latin or Cyrillic.
TEST(PhysicalLetter, FollowsThePhysicalKeyOnEachPlatform)
{
    struct Case {
        const char* platform;
        int key;
        quint32 scanCode;
        quint32 virtualKey;
        char letter;
    };
    const Case cases[] = {
        { "xcb", 0x0412, 40, 0, 'D' }, // Cyrillic layout: the key code decides
        { "xcb", Qt::Key_V, 55, 0, 'V' },
        { "wayland", 0x0421, 54, 0, 'C' },
        { "xcb", Qt::Key_D, 41, 0, 0 }, // a Dvorak layout's D sits elsewhere: not the D key
        { "windows", 0x0412, 0x20, 'D', 'D' },
        { "offscreen", Qt::Key_C, 0, 0, 'C' },
        { "offscreen", 0x041C, 0, 0, 'V' },
        { "offscreen", Qt::Key_X, 0, 0, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            HelpAndModes::PhysicalLetter(QString::fromLatin1(c.platform), c.key, c.scanCode, c.virtualKey),
            c.letter)
            << c.platform << ' ' << c.key;
}

} // namespace
