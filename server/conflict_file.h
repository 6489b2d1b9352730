#pragma once
// Where a file return goes when its file changed since it was pushed: beside the
// file, as "<name>.conflict-<UTC time>-<peer>", for example
//     notes.txt.conflict-20261216T051500Z-127.0.0.1-54321
// The file is only ever created new, never over another one: when the name is
// taken (two conflicts in the same second), "-2", "-3", ... is added.
#include "base/file_io.h"
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>

namespace qb::serve {

struct ConflictStamp {
    std::chrono::system_clock::time_point time;
    QByteArray peer; // from fileNamePeer()
};

// The client's address and port in a form fit for a file name: "127.0.0.1-54321";
// every byte other than letters, digits, '.' and '-' (the ':' of IPv6) becomes '_'.
QByteArray fileNamePeer(QByteArrayView address, quint16 port);

// "20261216T051500Z": the time in UTC to the second, compact ISO 8601.
QByteArray compactUtcTime(std::chrono::system_clock::time_point at);

// The name of the `attempt`th (1, 2, ...) conflict file for `name`. The name's start
// is kept and its end cut when the whole would exceed the 255 bytes a file name may
// have, never inside a UTF-8 character (utf8CutPoint()).
QByteArray conflictFileName(QByteArrayView name, const ConflictStamp &stamp, int attempt = 1);

// True for a name conflictFileName() makes: somewhere in it ".conflict-", the time
// as compactUtcTime() writes it, and "-". Such files are the server's, never served.
bool isConflictFileName(QByteArrayView name);

// Creates a conflict file for the file at `path` in its folder, holding `contents`,
// with the owner, group and mode of the file at `path` less any execute bits (this
// process's user and 0600 when it is gone), written atomically (its temporary file
// told to `record`, when given). Returns the name it got.
Result<QByteArray> keepBeside(const QByteArray &path, QByteArrayView contents, const ConflictStamp &stamp,
                              fileio::TemporaryFileRecord *record = nullptr);

} // namespace qb::serve
