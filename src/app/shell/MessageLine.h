#pragma once

#include <QLabel>

// The window's message line: a wrapping label that shows as much of its text as its area holds.
// A text too long for it is shown from its start up to an ellipsis, and the whole text is its
// tooltip; text() always gives the whole text.
class MessageLine final : public QLabel {
public:
    using QLabel::QLabel;

    // What the line shows of its text in its present size and font.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* Event) override;
    bool event(QEvent* Event) override;
};
