#include "key/KeyTest.h"

#include "app/shell/Journal.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/TMainForm.h"
#include "core/EightBitText.h"
#include "core/ServiceState.h"
#include "key/KeyReader.h"
#include "key/SignatureLibrary.h"

#include <QComboBox>

KeyTest::KeyTest(TMainForm& Form, ServiceState& State, SignatureLibrary& Library, Journal& Log,
    ServiceDisplay& Display, KeyReader& Reader)
    : form(Form)
    , state(State)
    , library(Library)
    , journal(Log)
    , display(Display)
    , keyReader(Reader)
{
}

void KeyTest::TestButtonClick()
{
    journal.WriteJournal(QStringLiteral("Перевірка працездатності електронного ключа..."));
    bool ready = false;
    {
        std::lock_guard lock(state.SigningLock);
        library.EUFinalize();
        state.ClearKeyPasswordBuffer();
        ready = keyReader.ReadKey(false, QStringLiteral("ShowInfo"), QString());
    }
    if (ready) {
        journal.WriteJournal(QStringLiteral("Електронний ключ користувача ")
            + form.UserComboBox->currentText() + QStringLiteral(" готовий до роботи."));
        ShowKeyData();
        display.ShowState(form.CommandTimer->Enabled() ? DisplayState::Running : DisplayState::KeyAvailable);
        display.ShowBannerColor(StatusView::Green);
        display.ShowKeyLine();
        if (state.HttpServerMode)
            display.ShowRunningState();
        return;
    }

    form.CommandTimer->SetEnabled(false);
    state.KeyOwnerInfo.Filled = 0;
    display.ShowServiceState();
    journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
    QStringList guidance;
    switch (state.LastLibraryResult) {
    case LibraryCode::NoKeyOnMedium:
        guidance
            = { QStringLiteral(
                    "Спробуйте змінювати послідовно значення параметрів \"Тип носія\" та \"Порядковий №\", "
                    "поки перевірка не завершиться успішно."),
                  QStringLiteral(
                      "Наприклад, вказати комбінації Типу та Номеру: (0,0) (0,1) (0,2) після кожної зміни "
                      "натискаючи кнопку \"Перевірка\""),
                  QStringLiteral("Потім пробувати комбінації (1,0) (1,1) (1,2)"),
                  QStringLiteral("Потім (2,0) (2,1) (2,2)"), QStringLiteral("Потім (3,0) (3,1) (3,2)"),
                  QStringLiteral("Потім (4,0) (4,1) (4,2)") };
        break;
    case LibraryCode::BadPassword:
        guidance = { QStringLiteral("Виникла помилка при зчитуванні особистого ключа."),
            QStringLiteral("Першопричиною може бути або неправильний формат файлу з ключем,"),
            QStringLiteral("або до цього ключа не підійшов жоден з паролів,"),
            QStringLiteral("зазначених у розділі авторизації.") };
        break;
    case LibraryCode::KeyFileNotFound:
        if (form.TypeIndexComboBox->currentIndex() == 0)
            guidance = { QStringLiteral("Неправильно вказано розташування файлу з ключем.") };
        break;
    default:
        break;
    }
    for (const QString& line : guidance)
        journal.WriteJournal(line);
}

void KeyTest::ShowKeyData()
{
    if (state.KeyOwnerInfo.Filled == 0) {
        journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
        return;
    }
    journal.WriteJournal(QString());
    journal.WriteJournal(QStringLiteral("Рег № ключа : ") + BytesToText(state.KeyOwnerInfo.Serial));
    journal.WriteJournal(
        QStringLiteral("П.І.Б.              : ") + BytesToText(state.KeyOwnerInfo.OwnerName));
    journal.WriteJournal(
        QStringLiteral("Компанія       : ") + BytesToText(state.KeyOwnerInfo.OwnerOrganization));
}

void KeyTest::PopupMenu_ShowKeyDataClick()
{
    if (state.KeyOwnerInfo.Filled == 0) {
        std::lock_guard lock(state.SigningLock);
        library.EUFinalize();
        state.ClearKeyPasswordBuffer();
        keyReader.ReadKey(false, QString(), QString());
    }
    ShowKeyData();
}
