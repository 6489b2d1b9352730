#pragma once
// The server's side of one connection, without the socket: bytes from the client
// go in, actions come out (push this file, check this log-in, log this line, store
// this return, close). Everything else is left to its caller, which owns the socket,
// the timers, the password check and the thread that writes returns.
//
// The conversation:
//   1. The first line is the log-in line "user password" (split at the first
//      space). The caller checks it and answers with loginChecked(). Nothing else
//      is looked at before that; bytes that arrive meanwhile wait.
//   2. "PUSH" starts the pushes: the files of the catalog (served_catalog.h), in its
//      order, and from then on every file that appears in it. The client only
//      recognises a push header at the start of what it reads in one go, so two
//      pushes must never follow each other closely: the next file is pushed once
//      the previous one has come back (a quillbox/2 client, which reads lines, may
//      have atOnce files out). A file is pushed once on a connection, not while it
//      is out with another user (the folder is their shared work queue), and
//      not while a closed connection of the same user left it out (out_files.h),
//      unless this connection neither returns it nor says it holds it within
//      pushAgainAfter: then it is pushed again. One that can't come back
//      (push_stream.h) is left out with a log line.
//   On a quillbox/2 connection, "HOLDING name" says the client still holds a file
//      from an earlier connection: one left out with the user is then not pushed
//      here again, however long its return takes. Any other name is passed over.
//   3. "PUT name count" and count lines return a file. A name that is out with this
//      connection's user (pushed on this connection, or left out by an earlier one)
//      is stored by the rules of its push; any other served name (a push forgotten,
//      or lost with the server's state) is kept beside its file, so that no edit is
//      dropped. The name is looked up in those tables, never on disk, so a return
//      can only ever reach a file that is served; one of no served file is ignored.
//      The body is held in memory until its last line is in; then the caller stores
//      it (return_store.h) and answers with storeDone(). Input waits meanwhile.
// Everything else is logged and ignored (an ignored line shows only its first word,
// since it may hold a password), or, where the stream can no longer be followed (an
// overlong line, a count or body beyond the limits, an unreadable "PUT" header),
// logged and answered by closing the connection.
#include "protocol/wire_protocol.h"
#include "server/out_files.h"
#include "server/push_stream.h"
#include "server/return_answer.h"
#include "server/return_store.h"
#include "server/served_catalog.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qb::serve {

struct SessionLimits {
    // Longest log-in line or header line, LF excluded.
    qsizetype maxLineBytes = 64 * 1024;
    // Largest file return body: the client never sends more than that, so no return
    // can hold more lines than that either, and a file whose return would be larger
    // is not pushed.
    qsizetype maxReturnBytes = wire::kMaxReturnBodyBytes;
    // Ignored lines logged one by one on a connection; after that one line says
    // that further ones go unlogged, so a chatty client can't flood the log.
    int maxLoggedIgnoredLines = 10;
    // A file a closed connection of the user left out is pushed again when this
    // connection has neither returned it nor said it holds it this long after its
    // log-in (or after that connection closed, if later): the client came back
    // without the edit, and the file must not stay out of its reach.
    std::chrono::milliseconds pushAgainAfter{30'000};
    // Names shown in the one line about the files out at the push request.
    int namesShown = 3;
    // Files a quillbox/2 connection may have out at once (--at-once); a connection
    // of the plain protocol has one.
    int atOnce = 1;
};

// Who the client is and what time it is, for the names of conflict files.
struct SessionOrigin {
    QByteArray peer = "unknown-peer"; // fit for a file name, see fileNamePeer()
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

struct SessionAction {
    enum class Kind {
        Push,        // push: send it as the socket drains, then call pushSent()
        Log,         // bytes: one log line, without LF, safe to print
        VerifyLogin, // bytes: the user, secret: the password; answer with loginChecked()
        RejectLogin, // the log-in failed: close after a short delay, read nothing more
        Store,       // store: write it, then call storeDone()
        RetryPush,   // out of descriptors for the next push: make room, then wake()
        Close,       // close the connection now
        Send,        // bytes: a status line (quillbox/2); it goes out between pushes, never inside one
    };
    Kind kind = Kind::Log;
    QByteArray bytes;
    QByteArray secret;
    std::shared_ptr<PushStream> push;
    std::shared_ptr<const ReturnToStore> store;
};

using SessionActions = std::vector<SessionAction>;

class ServeSession {
public:
    enum class State {
        AwaitingLogin, // no complete first line yet
        CheckingLogin, // the caller is checking the log-in line
        Ready,         // logged in, reading command lines
        ReadingReturn, // inside the body of a file return
        Storing,       // the caller is storing a return; input waits
        Closed,        // refused or cut off; everything further is dropped
    };

    // `connection` tells this connection's files from those of others in `out`.
    ServeSession(ServedCatalog &catalog, OutFiles &out, quint64 connection, SessionOrigin origin = {},
                 SessionLimits limits = {});

    // Bytes as they arrive, split anywhere.
    SessionActions receive(QByteArrayView bytes);
    // The answer to a VerifyLogin action.
    SessionActions loginChecked(bool accepted);
    // The whole of the last Push action has been handed to the socket.
    SessionActions pushSent();
    // The client speaks quillbox/2 (chosen by ALPN inside TLS): it is told how each
    // return went (return_answer.h), and may say which files it holds (HOLDING).
    void useQuillbox2() { m_quillbox2 = true; }
    bool speaksQuillbox2() const { return m_quillbox2; }

    // The answer to a Store action: where the return went.
    SessionActions storeDone(const ReturnAnswer &answer);
    // Where a return went that was held when storeDone() came (or that a closed
    // connection of the same user sent): the client is told now.
    SessionActions answerLater(const ReturnAnswer &answer);
    // The catalog has new files: push the next one if this connection waits for one.
    SessionActions wake();
    // The client went away. Logs what is lost when a return was under way.
    SessionActions connectionClosed();

    // When wake() has something to do even if nothing else happens: a file left out
    // is due to be pushed again. Nullopt when nothing waits for a time.
    // (Only while wake() would look: a file out here, or a return being stored, is
    // waited for first, and the files due are looked at when it is back.)
    std::optional<std::chrono::system_clock::time_point> wakeAt() const;

    State state() const { return m_state; }
    const QByteArray &user() const { return m_user; }
    // The files left out by closed connections that the client said it holds.
    const QSet<QByteArray> &heldByClient() const { return m_declared; }

private:
    SessionActions process();
    // Takes the next complete line (without its LF) from the input, or returns false.
    bool takeLine(QByteArray *line);
    void handleLoginLine(QByteArray &line, SessionActions &out);
    void handleCommand(const QByteArray &line, SessionActions &out);
    void handleReturnHeader(const QByteArray &line, SessionActions &out);
    void readReturnBody(SessionActions &out);
    void finishReturn(SessionActions &out);
    void pushNext(SessionActions &out);
    void logLeftOut(SessionActions &out);
    void markHad(const QByteArray &name);
    // Files out on this connection and not back (those back are dropped here).
    qsizetype outHere();
    qsizetype outHere() const;
    int atOnce() const;
    void ignore(const QByteArray &what, SessionActions &out);
    void answer(const ReturnAnswer &answer, SessionActions &out);
    void refuse(const QByteArray &name, const QByteArray &reason, SessionActions &out);
    void cutOff(const QByteArray &why, SessionActions &out);

    ServedCatalog &m_catalog;
    OutFiles &m_out;
    quint64 m_connection;
    SessionOrigin m_origin;
    SessionLimits m_limits;
    State m_state = State::AwaitingLogin;
    bool m_quillbox2 = false;

    QByteArray m_input;       // received, not yet handled
    qsizetype m_consumed = 0; // bytes of m_input already handled
    qsizetype m_scanned = 0;  // bytes of m_input known to hold no LF

    QByteArray m_user; // as given in the log-in line
    std::chrono::system_clock::time_point m_loginAt{};

    // Files left out by closed connections that this one's client says it holds: not
    // pushed again here. Only names left out get in, so it is as bounded as they are.
    QSet<QByteArray> m_declared;
    std::optional<std::chrono::system_clock::time_point> m_wakeAt;

    bool m_pushRequested = false;
    std::vector<bool> m_had;               // by catalog id: pushed here, or left out for a reason
    size_t m_scanFrom = 0;                 // catalog entries before it are all had
    quint64 m_scanGeneration = 0;          // of the catalog, when m_scanFrom was set
    std::shared_ptr<PushStream> m_pushing; // not yet all handed to the socket
    QList<QByteArray> m_outNames;          // pushed on this connection, not back yet
    bool m_waitingForOthers = false;       // a file was passed over as out with another user
    quint64 m_outGeneration = 0;           // of m_out, at the last scan
    bool m_pushedSinceAllBack = false;

    // The return being read.
    QByteArray m_returnName;
    std::optional<OutFiles::Out> m_returnOut; // empty: the body is read and dropped
    bool m_returnWasOut = false;              // else a served file that was not out
    qint32 m_returnLines = 0;                 // announced
    qint32 m_linesRead = 0;
    QByteArray m_returnBody;
    qsizetype m_returnBytes = 0;

    int m_ignoredLines = 0;
};

} // namespace qb::serve
