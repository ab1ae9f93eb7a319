#include "app/shell/ApplicationTitle.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

QSystemTrayIcon* ApplicationTitle::tray = nullptr;

namespace {
constexpr const char* TitleProperty = "quillmarkTitle";
constexpr const char* HintProperty = "quillmarkHint";

QIcon QuillIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0, 128, 0));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(1, 1, 30, 30);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(20);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("К"));
    return QIcon(pixmap);
}
} // namespace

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
    tray = new QSystemTrayIcon(QuillIcon(), qApp);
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
