#pragma once

#include <QString>
#include <QStringList>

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
