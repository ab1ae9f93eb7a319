#include "app/shell/ApplicationTitle.h"

#include <QApplication>
#include <QSystemTrayIcon>

QSystemTrayIcon* ApplicationTitle::tray = nullptr;

namespace {
constexpr const char* TitleProperty = "quillmarkTitle";
constexpr const char* HintProperty = "quillmarkHint";
} // namespace

QIcon ApplicationTitle::Icon()
{
    return QIcon::fromTheme(QStringLiteral("quillmark"), QIcon(QStringLiteral(":/quillmark/quillmark.png")));
}

void ApplicationTitle::SetTitle(const QString& Title)
{
    qApp->setProperty(TitleProperty, Title);
    UpdateTrayToolTip();
}

void ApplicationTitle::SetHint(const QString& Hint)
{
    qApp->setProperty(HintProperty, Hint);
    UpdateTrayToolTip();
}

QString ApplicationTitle::Title()
{
    return qApp->property(TitleProperty).toString();
}

QString ApplicationTitle::Hint()
{
    return qApp->property(HintProperty).toString();
}

void ApplicationTitle::ShowTrayIcon()
{
    if (tray || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    tray = new QSystemTrayIcon(Icon(), qApp);
    UpdateTrayToolTip();
    tray->show();
}

void ApplicationTitle::UpdateTrayToolTip()
{
    if (!tray)
        return;
    // The hint carries the same text as the title in every state but the first, where it is empty.
    const QString hint = Hint();
    tray->setToolTip(hint.isEmpty() ? Title() : hint);
}
