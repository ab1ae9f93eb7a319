#pragma once

#include "core/Dialogs.h"

#include <QFileDialog>
#include <QString>
#include <QStringList>

class QWidget;

// The real dialogs, as Qt shows them.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* Parent);

    bool Confirm(const QString& Text) override;
    void Message(const QString& Text) override;
    QString ChooseFile(const QString& StartFile, const QStringList& Filters) override;
    QString ChooseFolder(const QString& StartFolder) override;

private:
    QWidget* parent;
};

// The folder chooser of the real dialogs. A folder typed there that does not exist yet is given
// back as typed, for the caller to ask before creating it; Qt's own chooser refuses it.
class FolderChooser final : public QFileDialog {
public:
    FolderChooser(QWidget* Parent, const QString& StartFolder);
    void accept() override;

private:
    bool TypedFolderIsNew() const;
};
