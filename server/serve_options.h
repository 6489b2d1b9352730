#pragma once
// quillbox-serve's command line, read without touching anything: which command it
// names, with what, or why it can't be used. The program's main() acts on the
// answer; the texts it prints for a bad command line and for --help are made here.
#include "server/result.h"
#include "server/served_files.h"
#include "server/server.h"
#include "server/tls_identity.h"

#include <QByteArray>
#include <QList>

namespace qb::serve {

// What `quillbox-serve serve` is asked to do.
struct ServeArguments {
    QByteArray passwordFile;
    QByteArray stateFolder;  // --state-dir; empty for the password file's folder
    QByteArray folder;       // either this
    QList<QByteArray> files; // or these
    bool tls = false;
    TlsFiles tlsFiles; // the user's own pair; empty for the one made beside the password file
    ServerOptions options;
};

struct CommandLine {
    enum class Command {
        Help,        // print helpText() on standard output
        Version,     // print the program's version on standard output
        Passwd,      // add or change a user in passwdFile, or remove deleteUser from it
        Users,       // list the users of passwdFile
        Serve,       // serve what `serve` holds
        Fingerprint, // print the fingerprint of certificateFile
        Bad,         // print usageError(reason) on standard error
    };
    Command command = Command::Bad;
    QByteArray passwdFile;
    QByteArray deleteUser; // passwd --delete USER
    ServeArguments serve;
    QByteArray certificateFile;
    QByteArray reason; // for Bad: what is wrong, one line
};

// `arguments` are those after the program's name. Options of `serve` and
// `fingerprint` take "--name value" and "--name=value" (--tls takes none); after "--"
// every argument is a file.
CommandLine parseCommandLine(const QList<QByteArray> &arguments);

// The usage text that --help prints.
QByteArray helpText();
// What a command line that can't be used prints: the reason, then the usage.
QByteArray usageError(const QByteArray &reason);

// The files `serve` hands out: the folder's (which must be one), or the files named.
Result<ServedFiles> servedFiles(const ServeArguments &arguments);

// Where `serve` keeps its state: --state-dir, or the folder of the password file.
QByteArray stateFolder(const ServeArguments &arguments);

} // namespace qb::serve
