#pragma once

#include "core/Dialogs.h"

#include <deque>

// Dialogs answered by the test: queued answers, and what each dialog was asked.
class ScriptedDialogs final : public Dialogs {
public:
    std::deque<bool> ConfirmAnswers; // none left: No
    QString ChosenFile;
    QString ChosenFolder;
    QStringList Asked; // every question and message, in order
    QStringList FileFilters;

    bool Confirm(const QString& Text) override
    {
        Asked << Text;
        if (ConfirmAnswers.empty())
            return false;
        const bool answer = ConfirmAnswers.front();
        ConfirmAnswers.pop_front();
        return answer;
    }
    void Message(const QString& Text) override { Asked << Text; }
    QString ChooseFile(const QString&, const QStringList& Filters) override
    {
        FileFilters = Filters;
        return ChosenFile;
    }
    QString ChooseFolder(const QString&) override { return ChosenFolder; }
};
