#pragma once

#include <QComboBox>

// A combo box that says when its list is about to open, so the list can be refreshed first.
class DropDownComboBox final : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    void showPopup() override
    {
        emit DropDown();
        QComboBox::showPopup();
    }

signals:
    void DropDown();
};
