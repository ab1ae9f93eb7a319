/*
 * Shows a label's text cut to the longest start that fits the label, with an ellipsis after it.
 * Painting and the tool tip both ask ShownText afresh, so the whole text pops up exactly when the
 * painted one is shortened.
 */
#include "app/shell/MessageLine.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace {

// Measuring and drawing share these flags; with different ones the text could wrap otherwise than
// it was measured.
constexpr int Flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
const QChar Ellipsis(0x2026);

} // namespace

QString MessageLine::ShownText() const
{
    const QString whole = text();
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    const auto fits = [&](const QString& Text) {
        const QRect needed = metrics.boundingRect(area, Flags, Text);
        return needed.height() <= area.height() && needed.width() <= area.width();
    };
    if (whole.isEmpty() || fits(whole))
        return whole;
    // The longest start of the text that fits with the ellipsis after it.
    qsizetype low = 0;
    qsizetype high = whole.size();
    while (low < high) {
        // Rounded up so that the search ends: with low 4 and high 5 it tries 5, while rounding
        // down would try 4 again forever. If no length fits, low stays 0 and the ellipsis stands
        // alone.
        const qsizetype middle = (low + high + 1) / 2;
        if (fits(whole.left(middle).trimmed() + Ellipsis))
            low = middle;
        else
            high = middle - 1;
    }
    return whole.left(low).trimmed() + Ellipsis;
}

void MessageLine::paintEvent(QPaintEvent* Event)
{
    const QString shown = ShownText();
    if (shown == text()) {
        QLabel::paintEvent(Event);
        return;
    }
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    painter.drawText(contentsRect(), Flags, shown);
}

bool MessageLine::event(QEvent* Event)
{
    // A tool tip set on the label itself goes to QLabel instead.
    if (Event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const QString whole = text();
        if (ShownText() != whole) {
            QToolTip::showText(static_cast<QHelpEvent*>(Event)->globalPos(), whole, this);
            return true;
        }
        QToolTip::hideText();
        Event->ignore();
        return true;
    }
    return QLabel::event(Event);
}
