#pragma once

#include <QByteArray>
#include <QString>

#include <string>

#include <sys/types.h>

// An answer being made: a file in the exchange folder with room reserved for it, so that a full
// disk shows before a request is taken, then written and renamed into place whole.
class AnswerFile {
public:
    AnswerFile() = default;
    ~AnswerFile() { Discard(); }
    AnswerFile(const AnswerFile&) = delete;
    AnswerFile& operator=(const AnswerFile&) = delete;

    // Creates FileName with Mode and Room bytes reserved. The name is made with O_EXCL: it never
    // opens an existing file or a link.
    bool Create(const QString& FileName, mode_t Mode, off_t Room, QString& Error);
    // Writes Bytes, gives the file its size and renames it to FileName, replacing whatever has
    // that name (a link included) without following it. The file is gone from its own name
    // afterwards.
    bool Commit(const QByteArray& Bytes, const QString& FileName, QString& Error);
    void Discard();

private:
    bool Fail(QString& Error, int Errno);

    int fd = -1;
    std::string temporary;
};
