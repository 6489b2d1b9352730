#pragma once
// A complete file as the receiver handed it over, and what its edit needs to find
// its way back: the connection it may go back on, and how that one stands.
#include "session/file_fingerprint.h"
#include "session/server_account.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace qb {

struct ReceivedFile {
    QByteArray tempPath;   // file-system bytes
    QByteArray remoteName; // the server's name for it, as the header gave it
    ServerAccount from;
    QByteArray privateFolder = {};                 // the folder it came in, to go with it; or empty
    std::optional<FileFingerprint> asWritten = {}; // as the receiver wrote it, when known
};

// The session's connection as an edit finds it.
struct ReturnConnection {
    bool active = false;                  // open as far as the user is concerned
    bool usable = false;                  // bytes sent on it go out (false after a reset)
    std::optional<ServerAccount> account; // the account it logged in as
    quint64 number = 0;                   // counts the connections of the session
    bool allAcknowledged = false;         // its peer's TCP has every byte sent on it
    bool answersReturns = false;          // the server answers every file return (quillbox/2)
};
using CurrentConnection = std::function<ReturnConnection()>;
// Sends a file return, whole, on the open connection. Raises SocketError when the
// send fails; the connection has then been closed (and its close logged).
using SendReturn = std::function<void(const QByteArray &fileReturn)>;

} // namespace qb
