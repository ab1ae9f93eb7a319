#pragma once

#include <QString>
#include <QStringList>

// What the command-line words ask for: the mode (the local endpoint on a port, or the shared mode
// with one user and no stored passwords) and a key location fixed for the whole run.
//   HTTPSERVER [port [type device]]   SHAREDMODE [type device]   [type device]
// where type is FILE (device: the key file) or FLOPPY, USB, DVD, HDD, TOKEN (device: a number);
// or --help, or --version.
struct CommandLine {
    bool Endpoint = false;
    QString PortWord; // the port word exactly as typed, empty when there is none
    int ListenPort = 80; // the port word when it is a port number, else 80
    bool Shared = false;

    bool LocationFixed = false;
    int LocationEntry = -1; // the entry of the key location list: 0 for a file, else the type's
    int MediaType = 0; // the signature library's media type and device
    int Device = 0;
    QString KeyFile; // for FILE
    QString Caption; // what the key location group says instead of its title

    static CommandLine Parse(const QStringList& Words);

    // A first word --help or --version only asks about the program: Answer gives the text to
    // print, and nothing is started. Empty for every other command line.
    static QString Answer(const QStringList& Words);
    static QString HelpText();
    static QString VersionText();
    // Every word the command line understands, in the order the help names them.
    static QStringList KnownWords();
};
