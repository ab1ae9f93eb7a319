/*
 * Follows the main window from its design values through start, work and closing, and reads the
 * outcome from the widgets, the journal and the scripted library's call log. Most of the tests run
 * the whole program through ProgramFixture, where Show() leads to the key read and, if that
 * succeeds, to the exchange. Loading and saving settings are logged beside the library's calls, so
 * one log shows their order. The tests of captions and of the message line build a bare TMainForm,
 * as they only measure text against controls.
 */
#include "app/SignaturePolicySetup.h"
#include "app/shell/MessageLine.h"
#include "support/ProgramFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>

#include <algorithm>

namespace {

class MainWindowTest : public ProgramFixture { };

TEST_F(MainWindowTest, ControlsHaveTheirDesignValues)
{
    struct Control {
        const char* name;
        QRect geometry;
        const char* text;
    };
    const Control controls[] = {
        { "CurrentStateLabel", { 8, 1, 354, 29 }, "ЗУПИНЕНО" },
        { "ONButton", { 364, 1, 170, 33 }, "УРУХОМИТИ" }, // wider than the design, for the fonts we have
        { "CurrentMessageLabel", { 8, 36, 526, 40 }, "Повідомлення користувачеві" },
        { "Label2", { 13, 393, 181, 16 }, "Протокол роботи : " },
        { "HelpBitBtn", { 402, 389, 97, 20 }, "Допомога" },
        { "HTTPStateLabel", { 20, 90, 293, 20 }, "Idle" },
        { "CheckIntervalEdit", {}, "5000" },
        { "ServerLabel", {}, "сервер-1" },
        { "UseProxyServer", {}, "Використовувати проксі-сервер для виходу в Інтернет" },
        { "ActivateDataExchange", {}, "Безпечний режим" },
        { "CopyButton", {}, "Поместити до буферу" },
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        auto* widget = Form().findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(widget, nullptr);
        // A default QRect is null, so a row written with {} checks the text alone.
        if (!c.geometry.isNull()) {
            EXPECT_EQ(widget->geometry(), c.geometry);
        }
        // Reading the text as a property lets one loop serve labels, buttons, check boxes and line
        // edits, which share no class with a text() method.
        EXPECT_EQ(widget->property("text").toString(), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(Form().size(), QSize(542, 511));
    EXPECT_EQ(Form().findChild<QGroupBox*>("GroupBox2")->geometry(), QRect(8, 77, 521, 121));
    EXPECT_EQ(Form().findChild<QTabWidget*>("Pages")->geometry(), QRect(8, 200, 526, 187));
    EXPECT_EQ(Form().findChild<QWidget*>("JournalMemo")->geometry(), QRect(8, 412, 524, 91));
    // Sizes in pixels hold on a screen of any resolution, as sizes in points would not.
    EXPECT_EQ(Form().CurrentStateLabel->font().pixelSize(), 24);
    EXPECT_EQ(Form().ONButton->font().pixelSize(), 19);
    EXPECT_EQ(Form().MessageColor(), QColor(255, 0, 0));
    EXPECT_EQ(Form().windowTitle(), QStringLiteral("Тарвелин - Квіллмарк (Версія 2.6) - Працює"));
    EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("Користувач 1"));
    EXPECT_EQ(Form().PasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Form().KeyFileNameEdit->isReadOnly());
    EXPECT_EQ(Form().ExchangeCatalogEdit->text(), QDir::homePath() + QStringLiteral("/DataExchange"));
    EXPECT_FALSE(Form().CheckIntervalEdit->isEnabled());
}

TEST_F(MainWindowTest, WindowShowsTheProgramIcon)
{
    // The copy built into the program is the icon the desktop entry names.
    const auto premultiplied = QImage::Format_ARGB32_Premultiplied;
    // QImage compares the format as well as the pixels, so both sides are brought to the same one
    // first.
    const QImage builtIn = QImage(QStringLiteral(":/quillmark/quillmark.png")).convertToFormat(premultiplied);
    // A resource that cannot be found gives a null image of size 0 by 0, which stops the test
    // here.
    ASSERT_EQ(builtIn.size(), QSize(64, 64));
    EXPECT_EQ(Form().windowIcon().pixmap(64).toImage().convertToFormat(premultiplied), builtIn);

    // The folder button's icon comes with the hidden sheet, whenever that is first opened.
    Show();
    Form().Pages->setCurrentWidget(Form().HiddenSheet);
    EXPECT_FALSE(Form().ChoiceDirBitBtn->icon().isNull());
}

TEST_F(MainWindowTest, TheKeyFilePathCanBeSelectedAndCopiedButNotEdited)
{
    Show();
    Form().KeyFileNameEdit->setText(QStringLiteral("/home/me/Key-6.dat"));
    EXPECT_TRUE(Form().KeyFileNameEdit->isEnabled());
    QApplication::setActiveWindow(&Form());
    Form().KeyFileNameEdit->setFocus();
    // A read-only field still takes the focus and Ctrl+A, which a disabled one would not. The "x"
    // typed next must change neither the text nor the selection.
    QTest::keyClick(Form().KeyFileNameEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(Form().KeyFileNameEdit, QStringLiteral("x"));
    EXPECT_EQ(Form().KeyFileNameEdit->text(), QStringLiteral("/home/me/Key-6.dat"));
    EXPECT_EQ(Form().KeyFileNameEdit->selectedText(), QStringLiteral("/home/me/Key-6.dat"));
}

TEST_F(MainWindowTest, ThePasswordFieldTakesWhatAKeyReadCanUse)
{
    Show();
    // Five keys more than fit: the first 65 are taken and the rest dropped one by one. The letter
    // is one byte in the code page but two in UTF-8, so a limit counted in UTF-8 would stop at 32.
    for (int i = 0; i < 70; ++i) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("ж"));
        QApplication::sendEvent(Form().PasswordEdit, &key);
    }
    EXPECT_EQ(Form().PasswordEdit->text(), QString(65, QChar(u'ж'))) << "65 bytes in the 8-bit code page";
    Form().PasswordEdit->clear();
    Form().PasswordEdit->insert(QString(70, QLatin1Char('p'))); // pasted: refused whole, never cut
    EXPECT_TRUE(Form().PasswordEdit->text().isEmpty());
    Form().PasswordEdit->insert(QString(65, QLatin1Char('p')));
    EXPECT_EQ(Form().PasswordEdit->text(), QString(65, QLatin1Char('p')));
}

// Settings that note their end in the call log too.
class EndingSettings final : public Settings {
public:
    EndingSettings(SettingsModel& Model, ServiceState& State, std::vector<std::string>& Log)
        : Settings(Model, State)
        , log(Log)
    {
    }
    // This entry marks the point in the log after which no save may come.
    ~EndingSettings() override { log.push_back("~Settings"); }
    void LoadSettings() override { }
    void SaveSettings() override { log.push_back("SaveSettings"); }

private:
    // Belongs to the library and has to outlive the settings, because the destructor still writes
    // to it.
    std::vector<std::string>& log;
};

TEST_F(MainWindowTest, TearingDownWithAFocusedFieldCallsNothingThatIsGone)
{
    // A field that saves when it loses the focus, holding it while the program ends.
    for (const char* field : { "PasswordEdit", "ConnectStringEdit" }) {
        SCOPED_TRACE(field);
        // Each round destroys its program, so the next field needs a new one.
        Start({ "HTTPSERVER", "0" });
        // Swapped in before Show(), so the window runs on the logging settings from its start.
        program->UseSettings(std::make_unique<EndingSettings>(program->Model(), State(), *library.Log));
        Show();
        QApplication::setActiveWindow(&Form());
        auto* edit = Form().findChild<QLineEdit*>(QString::fromLatin1(field));
        // A hidden widget cannot take the focus, and ConnectStringEdit is hidden by design.
        edit->setVisible(true);
        edit->setFocus();
        // Activation may take a moment to arrive. Without the focus the field would have nothing
        // to lose at the end, and the test would pass without trying anything.
        ASSERT_TRUE(QTest::qWaitFor([edit] { return edit->hasFocus(); }, 2000));
        // Drops what the start logged, so that only the teardown is searched.
        library.Log->clear();
        program.reset();
        const auto& log = *library.Log;
        const auto end = std::find(log.begin(), log.end(), "~Settings");
        ASSERT_NE(end, log.end());
        // Counts from the end of the settings onward; a save before that point is allowed.
        EXPECT_EQ(std::count(end, log.end(), "SaveSettings"), 0)
            << "saved through the settings after their end";
    }
}

// Every caption, with both of the desktop fonts that stand in for the design font: the whole
// text fits its control, and no control covers another.
TEST(MainWindowFontsTest, EveryCaptionFitsWithBothFonts)
{
    // Texts a control shows in some state, beside its design text.
    const std::map<QString, QStringList> states = {
        { "CurrentStateLabel",
            { "ЗЧИТУВАННЯ КЛЮЧА...", "  ПРАЦЮЄ", "  НЕМАЄ ЗВ'ЯЗКУ", "КЛЮЧ ДОСТУПНИЙ", "КЛЮЧ НЕДОСТУПНИЙ",
                "ПРАЦЮЄ на порту 65535", "Ключ вимагає реєстрації" } },
        { "ONButton", { "УРУХОМЛЕННЯ...", "ЗУПИНИТИ", "AUTO" } },
        { "RefreshListButton", { "Оновлення..." } },
        { "ServerLabel", { "сервер-10" } },
        { "GroupBox1", { "Розташування ключа задано під час запуску (Type=3 , Device=9999)" } },
    };
    for (const char* family : { "DejaVu Sans", "Liberation Sans" }) {
        SCOPED_TRACE(family);
        // A missing font is a failure, not a skip, but the loop goes on so that the other family
        // is still measured.
        if (!QFontDatabase::hasFamily(QString::fromLatin1(family))) {
            ADD_FAILURE() << family << " is not installed (scripts/install-packages.sh installs it)";
            continue;
        }
        // Has to be in place before the form is built, so that the form's fonts resolve to this
        // family; the check on Label3 confirms that they did.
        QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QString::fromLatin1(family));
        TMainForm form;
        // Opens the tab that is normally hidden, so that the tab bar is measured at its widest.
        form.SetSheetTabVisible(form.HiddenSheet, true);
        form.show();
        EXPECT_EQ(QFontInfo(form.Label3->font()).family(), QString::fromLatin1(family));

        // Tries one text on one control. A group box or label gets its old text back afterwards,
        // so the trial does not disturb later measurements; a button is measured without touching
        // its caption.
        const auto fits = [&](QWidget* Control, const QString& Text) {
            SCOPED_TRACE(Control->objectName().toStdString() + ": " + Text.toStdString());
            if (auto* group = qobject_cast<QGroupBox*>(Control)) {
                const QString old = group->title();
                group->setTitle(Text);
                // The minimum width of a group box takes in its title, so a title that is too long
                // pushes it past the real width.
                EXPECT_LE(group->minimumSizeHint().width(), group->width());
                group->setTitle(old);
            } else if (auto* button = qobject_cast<QPushButton*>(Control)) {
                // What the style draws the caption in: the button less its frame.
                QStyleOptionButton option;
                option.initFrom(button);
                option.text = Text;
                option.icon = button->icon();
                option.iconSize = button->iconSize();
                const QRect contents
                    = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
                // An icon shares the contents area with the caption, so its width and a gap of 4
                // count too: an icon 16 wide takes 20 from the text.
                const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
                EXPECT_LE(button->fontMetrics().horizontalAdvance(Text) + icon, contents.width());
            } else {
                const QString old = Control->property("text").toString();
                Control->setProperty("text", Text);
                EXPECT_LE(Control->sizeHint().width(), Control->width());
                Control->setProperty("text", old);
            }
        };
        for (QWidget* control : form.findChildren<QWidget*>()) {
            // A label that wraps can go on to another line, so its width alone does not tell
            // whether the text fits; only labels of a single line are measured.
            const bool label = qobject_cast<QLabel*>(control) && !static_cast<QLabel*>(control)->wordWrap();
            const bool caption
                = label || qobject_cast<QPushButton*>(control) || qobject_cast<QCheckBox*>(control);
            const bool group = qobject_cast<QGroupBox*>(control) != nullptr;
            if (!caption && !group)
                continue;
            // The design text comes first, then any texts listed above for the control's other
            // states.
            QStringList texts = { group ? static_cast<QGroupBox*>(control)->title()
                                        : control->property("text").toString() };
            const auto more = states.find(control->objectName());
            if (more != states.end())
                texts += more->second;
            for (const QString& text : texts)
                fits(control, text);
            // Siblings side by side never overlap.
            for (QWidget* sibling :
                control->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                // Positions can be compared only under the same parent. Unnamed children are
                // passed over, and so are windows, whose position is on the screen.
                if (sibling != control && !sibling->objectName().isEmpty() && !sibling->isWindow()) {
                    EXPECT_FALSE(control->geometry().intersects(sibling->geometry()))
                        << control->objectName().toStdString() << " and "
                        << sibling->objectName().toStdString();
                }
            }
        }
        // All three tabs fit without scroll arrows.
        EXPECT_LE(form.Pages->tabBar()->sizeHint().width(), form.Pages->width());
        // The table is global and a second substitute is only added behind the first, so without
        // this the next round would still get DejaVu Sans.
        QFont::removeSubstitutions(QStringLiteral("MS Sans Serif"));
    }
}

// The message line at the window's design size shows a text that fits whole; a longer one from its
// start up to an ellipsis, with the whole as the tooltip, and text() still whole.
TEST(MessageLineTest, ShowsTheStartOfATextTooLongForIt)
{
    TMainForm form;
    form.show();
    // The cast proves that the label on the form really is the kind that shortens its text.
    auto* line = dynamic_cast<MessageLine*>(form.CurrentMessageLabel);
    ASSERT_NE(line, nullptr);
    const QString missing = QStringLiteral(
        "Файл розгортання не знайдено, адреси серверів компанії не задано. Шукали: "
        "/home/user/projects/quillmark/build/deployment.ini, /etc/quillmark/deployment.ini.");
    // Each has a line break, so two lines must fit without being shortened.
    const QStringList fitting
        = { QStringLiteral("Помилка обміну із сервером 1 \r\n[500] - Internal Server Error"),
              QStringLiteral("Ключ № 1234567890\r\nВласник: Демонстраційний користувач") };
    for (const QString& text : fitting) {
        line->setText(text);
        EXPECT_EQ(line->ShownText(), text);
    }
    line->setText(missing);
    const QString shown = line->ShownText();
    EXPECT_EQ(line->text(), missing);
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // Less the ellipsis, the shown text must be an unchanged beginning of the whole.
    EXPECT_TRUE(missing.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Файл розгортання не знайдено"))) << shown.toStdString();
    // Lays the shortened text out again with word wrap in the same rectangle; its height shows
    // whether the last line is cut off.
    const QRect needed = line->fontMetrics().boundingRect(
        line->contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, shown);
    EXPECT_LE(needed.height(), line->contentsRect().height());
    // A wider window shows more of it.
    form.resize(form.width() + 400, form.height());
    EXPECT_GT(line->ShownText().size(), shown.size());
}

TEST_F(MainWindowTest, HiddenThingsStayHiddenAndTimersOff)
{
    // No child counts as visible until its window is shown, so without this the checks below would
    // pass for any widget.
    Form().show();
    for (const char* name : { "HTTPStateLabel", "DebugCheckBox", "DeveloperModeCheckBox", "CheckIntervalEdit",
             "ConnectStringLabel", "ConnectStringEdit" })
        EXPECT_FALSE(Form().findChild<QWidget*>(name)->isVisible()) << name;
    EXPECT_FALSE(Form().SheetTabVisible(Form().HiddenSheet));
    EXPECT_TRUE(Form().SheetTabVisible(Form().KeySheet));
    // The hidden sheet is still one of the three pages; only its tab is hidden.
    EXPECT_EQ(Form().Pages->count(), 3);
    EXPECT_EQ(Form().CommandTimer->Interval(), 5000);
    EXPECT_EQ(Form().FileExchangeTimer->Interval(), 500);
    EXPECT_FALSE(Form().FileExchangeTimer->Enabled());
}

TEST_F(MainWindowTest, DesignLocationListAndJournalMenu)
{
    QComboBox* list = Form().TypeIndexComboBox;
    // Asserted first because itemText() gives an empty string past the end, so a list that is too
    // short would pass the check of entry 5.
    ASSERT_EQ(list->count(), 26);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(list->itemText(0), QStringLiteral("Файл"));
    EXPECT_EQ(list->itemText(1), QStringLiteral("Дискета 3,5\""));
    EXPECT_EQ(list->itemText(4), QStringLiteral("HDD-жорсткий диск\v"));
    EXPECT_EQ(list->itemText(5), QString());
    EXPECT_EQ(list->itemText(25), QStringLiteral("Ключ 20"));

    QStringList items;
    // A separator is written as "-" to keep its place in the order being compared.
    for (QAction* action : Form().PopupMenu1->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items,
        QStringList(
            { "Копіювати", "-", "Дані ключа", "Список пристроїв бібліотеки ЕЦП", "Очистити протокол" }));
}

TEST_F(MainWindowTest, TabOrderStartsAtTheStartButton)
{
    Form().show();
    QApplication::setActiveWindow(&Form());
    QWidget* first = Form().nextInFocusChain();
    // The mask finds every policy that includes the Tab key, StrongFocus among them, and passes
    // over widgets that Tab does not stop at.
    while (first && !(first->focusPolicy() & Qt::TabFocus))
        first = first->nextInFocusChain();
    EXPECT_EQ(first, Form().ONButton);
}

TEST_F(MainWindowTest, TimersTickOnlyWhenOnWithAPositiveInterval)
{
    // With an interval of 0 the timer can be on and still not tick: Enabled() says true while the
    // count stays at 0.
    ServiceTimer timer(QStringLiteral("T"), 0);
    int ticks = 0;
    QObject::connect(&timer, &ServiceTimer::Tick, [&] { ++ticks; });
    timer.SetEnabled(true);
    QTest::qWait(30);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(timer.Enabled());
    // A positive interval is enough to set a timer going that is already on; SetEnabled() is not
    // called again.
    timer.SetInterval(5);
    QTRY_VERIFY_WITH_TIMEOUT(ticks > 0, 2000);
    timer.SetEnabled(false);
    // How many ticks came by now varies from run to run, so the count is noted and must simply
    // stop growing.
    const int stopped = ticks;
    QTest::qWait(30);
    EXPECT_EQ(ticks, stopped);
}

TEST_F(MainWindowTest, StartWithAFailingKeyReadEndsWithTheKeyUnavailable)
{
    // Makes both attempts to start the library fail with code 5; it has to be set before Show(),
    // which makes them.
    library.InitializeStarts = false;
    library.Codes["EUInitialize"] = 5;
    library.ErrorDescriptions[5] = "no library";
    Show();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"));
    EXPECT_EQ(Form().BannerColor(), QColor(255, 0, 0));
    EXPECT_FALSE(Form().ActivateDataExchange->isChecked());
    EXPECT_FALSE(Form().CommandTimer->Enabled());
    EXPECT_EQ(Form().Pages->currentWidget(), Form().KeySheet);
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("Помилка ініціалізації криптографічної бібліотеки"));
    const QString startError
        = QStringLiteral("Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: 5");
    // The location list tries the library first, then the key read does; between them the
    // settings load and the signature policy in force is said.
    EXPECT_EQ(JournalMessages(),
        QStringList({ startError, SignaturePolicyLine({}), "Обмін даними зупинено.", startError }));
    // With no library the key read gives up before it reaches the key file.
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0);
    const auto& log = *library.Log;
    // LoadSettings divides the log in two, so one start of the library on each side proves the
    // order as well as the number.
    const auto load = std::find(log.begin(), log.end(), "LoadSettings");
    ASSERT_NE(load, log.end());
    EXPECT_EQ(std::count(log.begin(), load, "EUInitialize"), 1);
    EXPECT_EQ(std::count(load, log.end(), "EUInitialize"), 1);
}

TEST_F(MainWindowTest, StartWithAKeyRunsTheExchange)
{
    GiveKeyUser();
    // Ticked before the start, because the timer for the file exchange is off by default and runs
    // here only if the start finds this box checked.
    Form().ActivateFileExchange->setChecked(true);
    Show();
    EXPECT_TRUE(Form().ActivateDataExchange->isChecked());
    EXPECT_TRUE(Form().CommandTimer->Enabled());
    EXPECT_TRUE(Form().FileExchangeTimer->Enabled());
    EXPECT_EQ(Form().CommandTimer->Interval(), 5000);
    EXPECT_EQ(Form().CurrentMessageLabel->text(), QStringLiteral("Ключ № 0123ABCD\r\nВласник: Owner"));
    EXPECT_EQ(Form().MessageColor(), QColor(0, 128, 0));
    EXPECT_EQ(Form().HTTPStateLabel->text(), QStringLiteral("Idle"));
    EXPECT_EQ(JournalMessages(),
        QStringList({ SignaturePolicyLine({}), "Ключ готовий до роботи.", "Обмін даними розпочато." }));
}

// Cuts a log down to the four calls that matter when closing, in their order, beginning at the
// first SaveSettings. A log of EUFinalize, SaveSettings, LoadSettings, EUFinalize gives
// SaveSettings, EUFinalize. It relies on nothing being saved before the window closes, or the list
// would begin too early.
std::vector<std::string> CloseCalls(const std::vector<std::string>& Log)
{
    std::vector<std::string> calls;
    bool closing = false;
    for (const auto& call : Log) {
        // Once set it stays set, so calls are taken from the first save to the end of the log.
        closing = closing || call == "SaveSettings";
        if (closing
            && (call == "SaveSettings" || call == "SendHTTPStop" || call == "EUFreeCertOwnerInfo"
                || call == "EUFinalize"))
            calls.push_back(call);
    }
    return calls;
}

TEST_F(MainWindowTest, ClosingWhileTheExchangeRunsSavesStopsThenShutsTheLibraryDown)
{
    GiveKeyUser();
    Show();
    Form().close();
    // The settings are saved first, then both stop notices go out, and the owner's data is freed
    // while the library is still up.
    EXPECT_EQ(CloseCalls(*library.Log),
        std::vector<std::string>(
            { "SaveSettings", "SendHTTPStop", "SendHTTPStop", "EUFreeCertOwnerInfo", "EUFinalize" }));
    EXPECT_FALSE(Form().CommandTimer->Enabled());
}

TEST_F(MainWindowTest, ClosingWithTheExchangeOffSendsNoStopNotice)
{
    // No key user is given, so the start leaves the exchange off and there is nothing to announce;
    // the other steps keep their order.
    Show();
    Form().close();
    EXPECT_EQ(CloseCalls(*library.Log),
        std::vector<std::string>({ "SaveSettings", "EUFreeCertOwnerInfo", "EUFinalize" }));
}

} // namespace
