#include "app/shell/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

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
    return QFileDialog::getExistingDirectory(parent, QString(), StartFolder, QFileDialog::ShowDirsOnly);
}
