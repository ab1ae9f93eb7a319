#include "app/shell/Dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

QtDialogs::QtDialogs(QWidget* Parent)
    : parent(Parent)
{
}

bool QtDialogs::Confirm(const QString& Text)
{
    // No parent: the question is centred on the screen rather than on the window.
    QMessageBox box(
        QMessageBox::Question, QApplication::applicationName(), Text, QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::Message(const QString& Text)
{
    QMessageBox::information(parent, QString(), Text);
}

QString QtDialogs::ChooseFile(const QString& StartFile, const QStringList& Filters)
{
    // Each filter is "description (mask)"; the dialog shows the descriptions only, as written.
    return QFileDialog::getOpenFileName(parent, QString(), StartFile, Filters.join(QStringLiteral(";;")),
        nullptr, QFileDialog::HideNameFilterDetails);
}

QString QtDialogs::ChooseFolder(const QString& StartFolder)
{
    FolderChooser chooser(parent, StartFolder);
    return chooser.exec() == QDialog::Accepted ? chooser.selectedFiles().value(0) : QString();
}

FolderChooser::FolderChooser(QWidget* Parent, const QString& StartFolder)
    : QFileDialog(Parent, QString(), StartFolder)
{
    // Qt's own widgets on every desktop, so that a new folder can be typed the same way everywhere.
    setOption(QFileDialog::DontUseNativeDialog);
    setOption(QFileDialog::ShowDirsOnly);
    setFileMode(QFileDialog::Directory);
    // Qt disables its accept button for a typed folder that does not exist; it is enabled again
    // after Qt's own check, which runs first on each change of the text.
    if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        connect(name, &QLineEdit::textChanged, this, [this] {
            if (auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
                buttons && TypedFolderIsNew())
                buttons->button(QDialogButtonBox::Open)->setEnabled(true);
        });
    }
}

bool FolderChooser::TypedFolderIsNew() const
{
    const auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const QStringList chosen = selectedFiles();
    return name && !name->text().isEmpty() && chosen.size() == 1 && !QFileInfo::exists(chosen.first());
}

void FolderChooser::accept()
{
    if (TypedFolderIsNew()) {
        QDialog::accept();
        return;
    }
    QFileDialog::accept();
}
