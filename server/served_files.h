#pragma once
// The files the server hands out: either a fixed list named on the command line or
// every regular file directly inside one folder. Names and paths are bytes, exactly
// as the file system gives them; nothing is converted through QString.
//
// A name is what goes on the wire: the base name of the file. Only names the
// client can carry back unchanged are served: 1 to wire::kFieldWidth (256) bytes,
// no blank (the client's header scan splits at blanks) and no NUL.
#include "base/unique_fd.h"
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <memory>
#include <optional>

namespace qb::serve {

struct ServedFile {
    QByteArray name; // the name on the wire
    QByteArray path; // where it lives on disk
};

// Largest file that is pushed. A file return can carry at most 64 KiB anyway, and
// a push is held in memory while it is sent.
inline constexpr qsizetype kMaxPushBytes = 64 * 1024 * 1024;

bool isSendableName(QByteArrayView name);
// Why `name` can't be sent, in a few words ("a file name sent to a client can't hold
// a blank"); empty for a sendable name.
QByteArray unsendableNameReason(QByteArrayView name);

// The names of the server's own state file, its lock and its journal of temporary
// files (state_file.h), which may share a folder with what is served.
bool isStateFileName(QByteArrayView name);

class ServedFiles {
public:
    struct Listing {
        QList<ServedFile> files;   // in the order they are pushed
        QList<QByteArray> skipped; // one log line for each entry left out
    };

    // Every regular file directly inside `folder`, listed anew at each call, in
    // byte order of their names. Symbolic links, sub-folders, other special files,
    // unsendable names, temporary files of a replacement (fileio::kTempPrefix,
    // left by a crash or still being written), conflict files
    // (isConflictFileName()) and the server's state files (isStateFileName()) are
    // skipped.
    static ServedFiles folder(QByteArray folder);
    // The same for the folder as it is now, held open: every listing, read and write
    // goes through that descriptor (as /proc/self/fd/<n>), so a folder renamed, or
    // replaced by a link to another, after the start is never followed; one that is
    // removed is said in a line and serves nothing more. Fails when it is no folder.
    static Result<ServedFiles> openFolder(const QByteArray &folder);

    // The list for files named on the command line: each path is resolved to the
    // real file it names, which must be a regular file; its base name is its name.
    // Fails when a path can't be served or two files share a name.
    static Result<ServedFiles> fromCommandLine(const QList<QByteArray> &paths);

    // The server's own files (the password file, the TLS key and certificate) are
    // never served, as a client could read them and its return replace them: those
    // of `paths` that lie in the folder are left out of every listing under their
    // names, whatever file holds the name later (passwd replaces the file, and so a
    // new inode takes the name). Fails for a list that names one of them.
    Result<> keepOut(const QList<QByteArray> &paths);

    Listing list() const;

    // The folder, or empty for a fixed list: what it is reached by, and what the log
    // calls it.
    const QByteArray &folder() const { return m_folder; }
    const QByteArray &shownFolder() const { return m_shownFolder; }

    // The folders the files live in: the one folder, or those of the files named.
    QList<QByteArray> folders() const;

    // What is served, as the server's state records it: the folder's real path, or
    // the paths of the files named. The same for the same files however given.
    QByteArray identity() const;

    // Where the file of that name is (or would be) served from; nullopt when no
    // file of that name is served (a name kept out among them, and one that is no
    // single entry of the folder: "..", or one with a '/', which a folder's listing
    // never gives but a damaged or planted state file may).
    std::optional<QByteArray> pathOf(const QByteArray &name) const;

private:
    QByteArray m_folder;                    // empty for a fixed list; what it is reached by
    QByteArray m_shownFolder;               // what the log calls it
    std::shared_ptr<const UniqueFd> m_held; // the folder held open, if it is
    QList<ServedFile> m_fixed;
    QList<QByteArray> m_keptOut; // names in the folder that are the server's own files
};

} // namespace qb::serve
