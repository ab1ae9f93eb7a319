#include "app/shell/ApplicationTitle.h"

#include <QApplication>
#include <QImageReader>
#include <QPixmap>
#include <QSystemTrayIcon>

QSystemTrayIcon* ApplicationTitle::tray = nullptr;

namespace {
constexpr const char* TitleProperty = "quillmarkTitle";
constexpr const char* HintProperty = "quillmarkHint";
} // namespace

QIcon ApplicationTitle::Icon()
{
    // The built-in image is read as the PNG it is: left to guess, Qt would load every image format
    // plugin to ask each one first.
    QImageReader reader(QStringLiteral(":/quillmark/quillmark.png"), "png");
    reader.setAutoDetectImageFormat(false);
    return QIcon::fromTheme(QStringLiteral("quillmark"), QIcon(QPixmap::fromImage(reader.read())));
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
