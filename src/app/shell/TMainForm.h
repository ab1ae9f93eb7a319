#pragma once

#include "app/shell/DropDownComboBox.h"
#include "core/ServiceTimer.h"

#include <QWidget>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

// The main window: every control and component with its design values. Controls carry their
// names as object names. The window holds no logic of its own: the subsystems work on these
// controls, and the application wires the controls' signals and the window events to them.
class TMainForm final : public QWidget {
    Q_OBJECT
public:
    static inline const QString CaptionPrefix = QStringLiteral("Тарвелин - Квіллмарк (Версія 2.6) - ");
    static constexpr int DesignClientWidth = 542;
    static constexpr int DesignClientHeight = 511;
    static constexpr int MaxPasswordLength = 65; // what a key read can use

    explicit TMainForm(QWidget* Parent = nullptr);

    // The exchange folder the window starts with: DataExchange in the user's home folder.
    static QString DefaultExchangeFolder();

    // Window events, set by the application.
    std::function<void()> FormShow; // runs once, when the window is first shown
    std::function<void()> FormCloseQuery; // the user asks to close; the close is always allowed
    std::function<void()> FormClose; // the window closes

    QLabel* CurrentStateLabel;
    QPushButton* ONButton;
    QLabel* CurrentMessageLabel;

    QGroupBox* GroupBox2;
    QLabel* UserLabel;
    QLabel* PasswordLabel;
    QComboBox* UserComboBox;
    QLineEdit* PasswordEdit;
    QPushButton* AddUserButton;
    QPushButton* RemoveUserButton;
    QLabel* HTTPStateLabel;

    QTabWidget* Pages;

    QWidget* KeySheet;
    QGroupBox* GroupBox1;
    QLabel* Label6;
    DropDownComboBox* TypeIndexComboBox;
    QPushButton* RefreshListButton;
    QPushButton* TestButton;
    QLabel* Label1;
    QLineEdit* KeyFileNameEdit;
    QPushButton* ChoiseKeyFileBtn;
    QCheckBox* DebugCheckBox;
    QCheckBox* DeveloperModeCheckBox;
    QLineEdit* CheckIntervalEdit;

    QWidget* ControlSheet;
    QLabel* ServerLabelCap;
    QLabel* ServerLabel;
    QGroupBox* DataExchangeGroupBox;
    QCheckBox* UseProxyServer;
    QLabel* Label16;
    QLineEdit* ProxyServerNameEdit;
    QLabel* Label15;
    QLineEdit* ProxyServerPortEdit;
    QLabel* ConnectStringLabel;
    QLineEdit* ConnectStringEdit;

    QWidget* HiddenSheet;
    QLabel* Label12;
    QLineEdit* SignDataEdit;
    QPushButton* PasteButton;
    QLabel* Label14;
    QLineEdit* ResultDataEdit;
    QPushButton* GetSignButton;
    QPushButton* CopyButton;
    QCheckBox* ActivateDataExchange;
    QCheckBox* ActivateFileExchange;
    QLabel* Label3;
    QLineEdit* ExchangeCatalogEdit;
    QPushButton* ChoiceDirBitBtn;

    QLabel* Label2;
    QPushButton* HelpBitBtn;
    QPlainTextEdit* JournalMemo;

    QMenu* PopupMenu1;
    QAction* CopyToClipboard;
    QAction* N1;
    QAction* PopupMenu_ShowKeyData;
    QAction* PopupMenu_ShowKeyList;
    QAction* PopupMenu_ClearJournal;

    ServiceTimer* CommandTimer;
    ServiceTimer* FileExchangeTimer;

    // Index of a sheet in Pages, and whether its tab is shown.
    int SheetIndex(QWidget* Sheet) const;
    void SetSheetTabVisible(QWidget* Sheet, bool Visible);
    bool SheetTabVisible(QWidget* Sheet) const;

    // The banner's colour is part of the display state.
    void SetBannerColor(const QColor& Color);
    QColor BannerColor() const;
    void SetMessageColor(const QColor& Color);
    QColor MessageColor() const;

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void BuildBanner();
    void BuildPages();
    void BuildAuthorisationGroup();
    void BuildKeySheet();
    void BuildControlSheet();
    void BuildHiddenSheet();
    void BuildJournalMenu();

    bool shown = false;
    bool closed = false;
};
