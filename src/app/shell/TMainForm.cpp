#include "app/shell/TMainForm.h"

#include "app/shell/ApplicationTitle.h"
#include "app/shell/MessageLine.h"
#include "core/SettingsTable.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QValidator>

#include <limits>

namespace {

const QColor Green(0, 128, 0);
const QColor Red(255, 0, 0);

// "MS Sans Serif" where the machine has it; elsewhere the sans font the font system puts in its
// place, found once and then asked for by name, so that Qt does not search for a stand-in again
// for every size and weight. Found anew when the substitutes named for it change. GUI thread only.
QString FormFamily()
{
    static const QString wanted = QStringLiteral("MS Sans Serif");
    static QStringList foundFor;
    static QString found;
    const QStringList substitutes = QFont::substitutes(wanted);
    if (found.isEmpty() || substitutes != foundFor) {
        QFont probe(wanted);
        probe.setStyleHint(QFont::SansSerif);
        found = QFontDatabase::hasFamily(wanted) ? wanted : QFontInfo(probe).family();
        foundFor = substitutes;
    }
    return found;
}

QFont PixelFont(int Pixels, bool Bold = false)
{
    QFont font(FormFamily());
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(Pixels);
    font.setBold(Bold);
    return font;
}

template <typename Widget>
Widget* Make(QWidget* Parent, const char* Name, int Left, int Top, int Width, int Height)
{
    auto* widget = new Widget(Parent);
    widget->setObjectName(QString::fromLatin1(Name));
    widget->setGeometry(Left, Top, Width, Height);
    return widget;
}

template <typename Widget>
Widget* Make(QWidget* Parent, const char* Name, int Left, int Top, int Width, int Height, const QString& Text)
{
    auto* widget = Make<Widget>(Parent, Name, Left, Top, Width, Height);
    widget->setText(Text);
    return widget;
}

QGroupBox* MakeGroup(
    QWidget* Parent, const char* Name, int Left, int Top, int Width, int Height, const QString& Title)
{
    auto* group = Make<QGroupBox>(Parent, Name, Left, Top, Width, Height);
    group->setTitle(Title);
    return group;
}

// Takes a password of at most what a key read can use. Text set by the program (a password stored
// by an older version) is not checked, so it is never changed behind the user's back.
class PasswordLengthValidator final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& Input, int&) const override
    {
        return Input.toUcs4().size() <= TMainForm::MaxPasswordLength ? Acceptable : Invalid;
    }
};

// The application's style with less room beside each tab's caption.
class TabSpacingStyle final : public QProxyStyle {
public:
    int pixelMetric(PixelMetric Metric, const QStyleOption* Option, const QWidget* Widget) const override
    {
        const int value = QProxyStyle::pixelMetric(Metric, Option, Widget);
        return Metric == PM_TabBarTabHSpace ? value * 2 / 3 : value;
    }
};

void SetTextColor(QWidget* Widget, const QColor& Color)
{
    QPalette palette = Widget->palette();
    palette.setColor(QPalette::WindowText, Color);
    Widget->setPalette(palette);
}

} // namespace

TMainForm::TMainForm(QWidget* Parent)
    : QWidget(Parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(CaptionPrefix + QStringLiteral("Працює"));
    setWindowIcon(ApplicationTitle::Icon());
    setFont(PixelFont(11));
    // The window's background is the button face colour.
    QPalette facePalette = palette();
    facePalette.setColor(QPalette::Window, facePalette.color(QPalette::Button));
    setPalette(facePalette);
    setAutoFillBackground(true);
    move(411, 112);
    resize(DesignClientWidth, DesignClientHeight);

    BuildBanner();
    BuildAuthorisationGroup();

    BuildPages();

    Label2 = Make<QLabel>(this, "Label2", 13, 393, 181, 16, QStringLiteral("Протокол роботи : "));
    Label2->setFont(PixelFont(13));

    HelpBitBtn = Make<QPushButton>(this, "HelpBitBtn", 402, 389, 97, 20, QStringLiteral("Допомога"));
    HelpBitBtn->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    HelpBitBtn->setIconSize(QSize(14, 14));
    HelpBitBtn->setToolTip(QStringLiteral("Опис параметрів запуску програми"));

    JournalMemo = Make<QPlainTextEdit>(this, "JournalMemo", 8, 412, 524, 91);
    JournalMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    JournalMemo->setReadOnly(true);
    JournalMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    JournalMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    // A read-only editor still lets the user select text and copy it.
    JournalMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    BuildJournalMenu();

    CommandTimer = new ServiceTimer(QStringLiteral("CommandTimer"), 5000, this);
    FileExchangeTimer = new ServiceTimer(QStringLiteral("FileExchangeTimer"), 500, this);

    // Tab order follows creation order; the start/stop button is the first control that takes focus.
    ONButton->setFocus();
}

void TMainForm::BuildBanner()
{
    CurrentStateLabel = Make<QLabel>(this, "CurrentStateLabel", 8, 1, 354, 29, QStringLiteral("ЗУПИНЕНО"));
    CurrentStateLabel->setAlignment(Qt::AlignCenter);
    CurrentStateLabel->setFont(PixelFont(24));

    // 4 pixels wider than the design (to the left): "УРУХОМЛЕННЯ..." fits the desktop's sans fonts.
    ONButton = Make<QPushButton>(this, "ONButton", 364, 1, 170, 33, QStringLiteral("УРУХОМИТИ"));
    ONButton->setFont(PixelFont(19));

    CurrentMessageLabel = Make<MessageLine>(
        this, "CurrentMessageLabel", 8, 36, 526, 40, QStringLiteral("Повідомлення користувачеві"));
    CurrentMessageLabel->setFont(PixelFont(16));
    CurrentMessageLabel->setWordWrap(true);
    CurrentMessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetTextColor(CurrentMessageLabel, Red);
}

void TMainForm::BuildPages()
{
    Pages = Make<QTabWidget>(this, "Pages", 8, 200, 526, 187);
    Pages->setFont(PixelFont(13));
    // Tabs a little narrower than the style makes them, so that all three fit side by side with
    // the desktop's sans fonts, without scroll arrows.
    auto* tabStyle = new TabSpacingStyle;
    tabStyle->setParent(Pages);
    Pages->tabBar()->setStyle(tabStyle);
    BuildKeySheet();
    BuildControlSheet();
    BuildHiddenSheet();
    // At design time the hidden sheet is the active page; the window opens on the key sheet
    // when it is shown.
    Pages->setCurrentWidget(HiddenSheet);
    // The folder button's icon is read when the hidden sheet is opened: reading a standard icon
    // from its file makes Qt load every image format plugin first, which the start can do without.
    connect(Pages, &QTabWidget::currentChanged, this, [this] {
        if (Pages->currentWidget() == HiddenSheet && ChoiceDirBitBtn->icon().isNull())
            ChoiceDirBitBtn->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    });
}

void TMainForm::BuildAuthorisationGroup()
{
    GroupBox2 = MakeGroup(
        this, "GroupBox2", 8, 77, 521, 121, QStringLiteral("Авторизація для зчитування електронного ключа"));
    GroupBox2->setFont(PixelFont(13));

    UserLabel = Make<QLabel>(GroupBox2, "UserLabel", 10, 20, 240, 16, QStringLiteral("Користувач ел.ключа"));
    PasswordLabel = Make<QLabel>(
        GroupBox2, "PasswordLabel", 264, 20, 248, 16, QStringLiteral("Пароль користувача ел.ключа"));

    UserComboBox = Make<QComboBox>(GroupBox2, "UserComboBox", 10, 38, 244, 23);
    UserComboBox->setEditable(true);
    UserComboBox->setInsertPolicy(QComboBox::NoInsert);
    UserComboBox->setEditText(UserValues::FirstUserName);
    UserComboBox->setToolTip(QStringLiteral(
        "Вкажіть прізвище та ім'я співробітника, \r\nна якого зареєстрований електронний ключ"));

    PasswordEdit = Make<QLineEdit>(GroupBox2, "PasswordEdit", 264, 38, 247, 23);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    PasswordEdit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    // A key read uses at most 65 bytes of the password, and each character is one byte in the
    // 8-bit code page: typing or pasting more is refused rather than cut short without a word.
    PasswordEdit->setValidator(new PasswordLengthValidator(PasswordEdit));
    PasswordEdit->setToolTip(QStringLiteral(
        "Введіть пароль для електронного ключа, \r\nякий ви отримали під час реєстрації ключа."));

    AddUserButton = Make<QPushButton>(
        GroupBox2, "AddUserButton", 10, 66, 170, 23, QStringLiteral("Додати користувача"));
    RemoveUserButton = Make<QPushButton>(
        GroupBox2, "RemoveUserButton", 186, 66, 170, 23, QStringLiteral("Видалити користувача"));

    HTTPStateLabel = Make<QLabel>(GroupBox2, "HTTPStateLabel", 20, 90, 293, 20, QStringLiteral("Idle"));
    HTTPStateLabel->setFont(PixelFont(16, true));
    SetTextColor(HTTPStateLabel, Green);
    HTTPStateLabel->setVisible(false);
}

void TMainForm::BuildKeySheet()
{
    KeySheet = new QWidget;
    KeySheet->setObjectName(QStringLiteral("KeySheet"));
    Pages->addTab(KeySheet, QStringLiteral("Електронний ключ"));

    GroupBox1 = MakeGroup(
        KeySheet, "GroupBox1", 4, 2, 510, 116, QStringLiteral("Розташування носія електронного ключа"));
    Label6 = Make<QLabel>(GroupBox1, "Label6", 10, 20, 300, 16, QStringLiteral("Розташування ключа :"));
    TypeIndexComboBox = Make<DropDownComboBox>(GroupBox1, "TypeIndexComboBox", 10, 38, 300, 23);
    TypeIndexComboBox->setEditable(false);
    TypeIndexComboBox->setToolTip(QStringLiteral("Розташування електронного ключа"));
    // Design entries, kept until the list is filled from the signature library.
    QStringList designEntries
        = { QStringLiteral("Файл"), QStringLiteral("Дискета 3,5\""), QStringLiteral("USB-флешка"),
              QStringLiteral("CD/DVD-диск"), QStringLiteral("HDD-жорсткий диск\v"), QString() };
    for (int i = 1; i <= 20; ++i)
        designEntries << QStringLiteral("Ключ %1").arg(i, 2, 10, QLatin1Char('0'));
    TypeIndexComboBox->addItems(designEntries);
    TypeIndexComboBox->setCurrentIndex(0);

    RefreshListButton
        = Make<QPushButton>(GroupBox1, "RefreshListButton", 314, 37, 94, 25, QStringLiteral("Оновити"));
    RefreshListButton->setToolTip(QStringLiteral("Оновити список доступних ключів"));
    TestButton = Make<QPushButton>(GroupBox1, "TestButton", 412, 37, 88, 25, QStringLiteral("Перевірка"));
    TestButton->setToolTip(QStringLiteral("Перевірка працездатності електронного ключа"));

    Label1
        = Make<QLabel>(GroupBox1, "Label1", 10, 66, 300, 16, QStringLiteral("Файл з електронним ключем : "));
    KeyFileNameEdit = Make<QLineEdit>(GroupBox1, "KeyFileNameEdit", 10, 84, 398, 23);
    // Read-only, not disabled: the path stays selectable and can be copied.
    KeyFileNameEdit->setReadOnly(true);
    KeyFileNameEdit->setToolTip(QStringLiteral("Ім'я файлу електронного ключа"));
    ChoiseKeyFileBtn
        = Make<QPushButton>(GroupBox1, "ChoiseKeyFileBtn", 412, 83, 88, 25, QStringLiteral("Вибрати"));
    ChoiseKeyFileBtn->setToolTip(QStringLiteral("Вибрати файл ключа"));

    DebugCheckBox = Make<QCheckBox>(KeySheet, "DebugCheckBox", 10, 124, 80, 20, QStringLiteral("Verbose"));
    DebugCheckBox->setVisible(false);
    DeveloperModeCheckBox
        = Make<QCheckBox>(KeySheet, "DeveloperModeCheckBox", 96, 124, 60, 20, QStringLiteral("DEV"));
    DeveloperModeCheckBox->setVisible(false);
    CheckIntervalEdit = Make<QLineEdit>(KeySheet, "CheckIntervalEdit", 162, 122, 70, 23,
        StoredSettingNamed(QStringLiteral("Check Interval")).Default);
    CheckIntervalEdit->setEnabled(false);
    CheckIntervalEdit->setVisible(false);
}

void TMainForm::BuildControlSheet()
{
    ControlSheet = new QWidget;
    ControlSheet->setObjectName(QStringLiteral("ControlSheet"));
    Pages->addTab(ControlSheet, QStringLiteral("Налаштування обміну даними"));

    ServerLabelCap = Make<QLabel>(
        ControlSheet, "ServerLabelCap", 10, 8, 160, 16, QStringLiteral("Активне з'єднання з:"));
    ServerLabel = Make<QLabel>(ControlSheet, "ServerLabel", 174, 8, 160, 16, QStringLiteral("сервер-1"));
    SetTextColor(ServerLabel, Green);

    DataExchangeGroupBox
        = MakeGroup(ControlSheet, "DataExchangeGroupBox", 4, 28, 510, 78, QStringLiteral("Проксі сервер"));
    UseProxyServer = Make<QCheckBox>(DataExchangeGroupBox, "UseProxyServer", 10, 20, 490, 20,
        QStringLiteral("Використовувати проксі-сервер для виходу в Інтернет"));
    Label16 = Make<QLabel>(
        DataExchangeGroupBox, "Label16", 10, 48, 206, 16, QStringLiteral("Мережеве ім'я або IP-адреса:"));
    ProxyServerNameEdit = Make<QLineEdit>(DataExchangeGroupBox, "ProxyServerNameEdit", 220, 45, 166, 23);
    Label15 = Make<QLabel>(DataExchangeGroupBox, "Label15", 394, 48, 40, 16, QStringLiteral("Порт:"));
    ProxyServerPortEdit = Make<QLineEdit>(DataExchangeGroupBox, "ProxyServerPortEdit", 436, 45, 64, 23);

    ConnectStringLabel = Make<QLabel>(
        ControlSheet, "ConnectStringLabel", 10, 118, 130, 16, QStringLiteral("Адреса з'єднання"));
    ConnectStringLabel->setVisible(false);
    ConnectStringEdit = Make<QLineEdit>(ControlSheet, "ConnectStringEdit", 142, 114, 372, 23);
    ConnectStringEdit->setVisible(false);
}

void TMainForm::BuildHiddenSheet()
{
    HiddenSheet = new QWidget;
    HiddenSheet->setObjectName(QStringLiteral("HiddenSheet"));
    Pages->addTab(HiddenSheet, QStringLiteral("Застарілі функції"));

    Label12 = Make<QLabel>(HiddenSheet, "Label12", 10, 4, 200, 16, QStringLiteral("Дані для підпису"));
    SignDataEdit = Make<QLineEdit>(HiddenSheet, "SignDataEdit", 10, 20, 270, 23);
    // Neither field cuts its text: data too long to sign is refused when signing, not cut here.
    SignDataEdit->setMaxLength(std::numeric_limits<int>::max());
    PasteButton = Make<QPushButton>(HiddenSheet, "PasteButton", 284, 19, 80, 25, QStringLiteral("Вставити"));
    PasteButton->setToolTip(QStringLiteral("Вставити з буферу обміну"));
    GetSignButton
        = Make<QPushButton>(HiddenSheet, "GetSignButton", 368, 19, 146, 25, QStringLiteral("Сформувати ЕЦП"));
    GetSignButton->setFont(PixelFont(13, true));

    Label14 = Make<QLabel>(HiddenSheet, "Label14", 10, 46, 200, 16, QStringLiteral("Результат підпису"));
    ResultDataEdit = Make<QLineEdit>(HiddenSheet, "ResultDataEdit", 10, 62, 300, 23);
    ResultDataEdit->setMaxLength(std::numeric_limits<int>::max());
    CopyButton = Make<QPushButton>(
        HiddenSheet, "CopyButton", 314, 61, 200, 25, QStringLiteral("Поместити до буферу"));
    CopyButton->setToolTip(QStringLiteral("Поместити результат підпису до буферу обміну даними"));

    ActivateDataExchange = Make<QCheckBox>(
        HiddenSheet, "ActivateDataExchange", 10, 88, 160, 18, QStringLiteral("Безпечний режим"));
    ActivateFileExchange = Make<QCheckBox>(HiddenSheet, "ActivateFileExchange", 176, 88, 338, 18,
        QStringLiteral("Обмін даними через каталог на комп'ютері"));
    Label3 = Make<QLabel>(HiddenSheet, "Label3", 10, 114, 112, 16, QStringLiteral("Каталог обміну"));
    ExchangeCatalogEdit
        = Make<QLineEdit>(HiddenSheet, "ExchangeCatalogEdit", 126, 110, 356, 23, DefaultExchangeFolder());
    ChoiceDirBitBtn = Make<QPushButton>(HiddenSheet, "ChoiceDirBitBtn", 486, 109, 28, 25);
    ChoiceDirBitBtn->setToolTip(QStringLiteral("Вибрати каталог"));

    // The tab of this sheet is hidden; legacy mode shows it.
    SetSheetTabVisible(HiddenSheet, false);
}

void TMainForm::BuildJournalMenu()
{
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->setToolTipsVisible(true);
    auto addItem = [this](const char* Name, const QString& Caption) {
        QAction* action = PopupMenu1->addAction(Caption);
        action->setObjectName(QString::fromLatin1(Name));
        return action;
    };
    CopyToClipboard = addItem("CopyToClipboard", QStringLiteral("Копіювати"));
    CopyToClipboard->setToolTip(QStringLiteral("Скопіювати виділений текст у буфер обміну"));
    N1 = PopupMenu1->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    PopupMenu_ShowKeyData = addItem("PopupMenu_ShowKeyData", QStringLiteral("Дані ключа"));
    PopupMenu_ShowKeyList
        = addItem("PopupMenu_ShowKeyList", QStringLiteral("Список пристроїв бібліотеки ЕЦП"));
    PopupMenu_ClearJournal = addItem("PopupMenu_ClearJournal", QStringLiteral("Очистити протокол"));
    connect(JournalMemo, &QWidget::customContextMenuRequested, this,
        [this](const QPoint& At) { PopupMenu1->popup(JournalMemo->viewport()->mapToGlobal(At)); });
}

QString TMainForm::DefaultExchangeFolder()
{
    return StoredSettingNamed(QStringLiteral("Exchange Catalog 1")).Default;
}

int TMainForm::SheetIndex(QWidget* Sheet) const
{
    return Pages->indexOf(Sheet);
}

void TMainForm::SetSheetTabVisible(QWidget* Sheet, bool Visible)
{
    Pages->setTabVisible(SheetIndex(Sheet), Visible);
}

bool TMainForm::SheetTabVisible(QWidget* Sheet) const
{
    return Pages->isTabVisible(SheetIndex(Sheet));
}

void TMainForm::SetBannerColor(const QColor& Color)
{
    SetTextColor(CurrentStateLabel, Color);
}

QColor TMainForm::BannerColor() const
{
    return CurrentStateLabel->palette().color(QPalette::WindowText);
}

void TMainForm::SetMessageColor(const QColor& Color)
{
    SetTextColor(CurrentMessageLabel, Color);
}

QColor TMainForm::MessageColor() const
{
    return CurrentMessageLabel->palette().color(QPalette::WindowText);
}

void TMainForm::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    if (shown)
        return;
    shown = true;
    if (FormShow)
        FormShow();
}

void TMainForm::closeEvent(QCloseEvent* Event)
{
    // The close query saves and stops but never refuses; the close then releases the library.
    if (!closed) {
        closed = true;
        if (FormCloseQuery)
            FormCloseQuery();
        if (FormClose)
            FormClose();
    }
    Event->accept();
}

void TMainForm::resizeEvent(QResizeEvent* Event)
{
    QWidget::resizeEvent(Event);
    // The message line and the pages follow the window's width; the journal follows all four edges.
    const int extraWidth = width() - DesignClientWidth;
    const int extraHeight = height() - DesignClientHeight;
    CurrentMessageLabel->resize(std::max(0, 526 + extraWidth), 40);
    Pages->resize(std::max(0, 526 + extraWidth), 187);
    JournalMemo->resize(std::max(0, 524 + extraWidth), std::max(0, 91 + extraHeight));
}
