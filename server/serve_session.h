#pragma once
// The server's side of one connection, without the socket: bytes from the client
// go in, actions come out (send these bytes, check this log-in, log this line,
// close). The session reads the served files for its pushes and replaces them on
// returns; everything else is left to its caller, which owns the socket, the
// timers and the password check.
//
// The conversation:
//   1. The first line is the log-in line "user password" (split at the first
//      space). The caller checks it and answers with loginChecked(). Nothing else
//      is looked at before that; bytes that arrive meanwhile wait.
//   2. "PUSH" lists the served files and pushes the first one. The client only
//      recognises a push header at the start of what it reads in one go, so two
//      pushes must never follow each other closely: the next file is pushed once
//      the previous one has come back.
//   3. "PUT name count" and count lines return a file. Only a name pushed on this
//      connection and not yet returned is accepted; the name is looked up in the
//      session's own table, never on disk, so a return can only ever replace a
//      file that was served. The body is held in memory until its last line is in.
//      Then, when it holds the very bytes that were pushed, nothing is written;
//      when the file is as it was pushed (see file_snapshot.h), the return
//      replaces it atomically; and when the file changed meanwhile (another
//      client's return, an edit on the server) the return is kept beside it in a
//      conflict file (see conflict_file.h), so that no edit is lost.
// Everything else is logged and ignored, or, where the stream can no longer be
// followed (an overlong line, a count or body beyond the limits, an unreadable
// "PUT" header), logged and answered by closing the connection.
#include "protocol/wire_protocol.h"
#include "server/file_snapshot.h"
#include "server/served_files.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>

#include <chrono>
#include <functional>
#include <vector>

namespace qb::serve {

struct SessionLimits {
    // Longest log-in line or header line, LF excluded.
    qsizetype maxLineBytes = 64 * 1024;
    // Largest file return body: the client never sends more than that, so no return
    // can hold more lines than that either.
    qsizetype maxReturnBytes = wire::kMaxReturnBodyBytes;
    // Ignored lines logged one by one on a connection; after that one line says
    // that further ones go unlogged, so a chatty client can't flood the log.
    int maxLoggedIgnoredLines = 10;
};

// Who the client is and what time it is, for the names of conflict files.
struct SessionOrigin {
    QByteArray peer = "unknown-peer"; // fit for a file name, see fileNamePeer()
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
};

struct SessionAction {
    enum class Kind {
        Send,        // bytes: what to write to the client
        Log,         // bytes: one log line, without LF, safe to print
        VerifyLogin, // bytes: the user, secret: the password; answer with loginChecked()
        RejectLogin, // the log-in failed: close after a short delay, read nothing more
        Close,       // close the connection now
    };
    Kind kind;
    QByteArray bytes;
    QByteArray secret;
};

using SessionActions = std::vector<SessionAction>;

class ServeSession {
public:
    enum class State {
        AwaitingLogin, // no complete first line yet
        CheckingLogin, // the caller is checking the log-in line
        Ready,         // logged in, reading command lines
        ReadingReturn, // inside the body of a file return
        Closed,        // refused or cut off; everything further is dropped
    };

    explicit ServeSession(ServedFiles files, SessionOrigin origin = {}, SessionLimits limits = {});

    // Bytes as they arrive, split anywhere.
    SessionActions receive(QByteArrayView bytes);
    // The answer to a VerifyLogin action.
    SessionActions loginChecked(bool accepted);
    // The client went away. Logs what is lost when a return was under way.
    SessionActions connectionClosed();

    State state() const { return m_state; }
    // Names pushed on this connection and not yet returned.
    QList<QByteArray> awaitedNames() const { return m_awaited.keys(); }

private:
    SessionActions process();
    // Takes the next complete line (without its LF) from the input, or returns false.
    bool takeLine(QByteArray *line);
    void handleLoginLine(QByteArray &line, SessionActions &out);
    void handleCommand(const QByteArray &line, SessionActions &out);
    void handleReturnHeader(const QByteArray &line, SessionActions &out);
    void readReturnBody(SessionActions &out);
    void finishReturn(SessionActions &out);
    void storeReturn(const QByteArray &name, SessionActions &out);
    void pushNext(SessionActions &out);
    void ignore(const QByteArray &what, SessionActions &out);
    void cutOff(const QByteArray &why, SessionActions &out);

    struct PushedFile {
        QByteArray path;
        FileSnapshot snapshot; // of the file as it was pushed
    };

    ServedFiles m_files;
    SessionOrigin m_origin;
    SessionLimits m_limits;
    State m_state = State::AwaitingLogin;

    QByteArray m_input;       // received, not yet handled
    qsizetype m_consumed = 0; // bytes of m_input already handled
    qsizetype m_scanned = 0;  // bytes of m_input known to hold no LF

    QByteArray m_user; // as given in the log-in line

    bool m_pushRequested = false;
    QList<ServedFile> m_toPush;              // listed at "PUSH", not yet pushed
    QHash<QByteArray, PushedFile> m_awaited; // by name: pushed and not returned

    // The return being read.
    QByteArray m_returnName;
    bool m_returnAccepted = false; // false: the body is read and dropped
    qint32 m_returnLines = 0;      // announced
    qint32 m_linesRead = 0;
    QByteArray m_returnBody;
    qsizetype m_returnBytes = 0;

    int m_ignoredLines = 0;
};

// The bytes of one push: the canonical header with the file's line count, then its
// lines. A last line without LF gets one; an empty file has no lines (count 0).
QByteArray pushMessage(QByteArrayView name, QByteArrayView contents);

// The number of lines pushMessage() announces for these contents.
qint32 lineCount(QByteArrayView contents);

} // namespace qb::serve
