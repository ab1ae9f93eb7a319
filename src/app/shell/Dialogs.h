#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

class QWidget;

// Every modal dialog the program shows, behind one interface, so that tests answer them directly.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A question with Yes and No, centred on the screen; true for Yes.
    virtual bool Confirm(const QString& Text) = 0;
    // A message with an OK button.
    virtual void Message(const QString& Text) = 0;
    // A file to open, starting at StartFile, with filters as "description (mask)" pairs; empty when
    // the user cancels.
    virtual QString ChooseFile(const QString& StartFile, const QStringList& Filters) = 0;
    // A folder, starting at StartFolder, where the user may also create a new one; empty on cancel.
    virtual QString ChooseFolder(const QString& StartFolder) = 0;
};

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
