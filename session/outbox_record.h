#pragma once
// The record of one edit in the outbox: which account and file it belongs to, since
// when and why it waits, and while its file is still with an editor, where that file
// is and who has it. A small text file, one "key value" line each, written whole and
// read back by parseOutboxRecord(); values are percent-encoded, so any bytes (a
// server's file name, a path) survive. Reading is strict about what it needs and
// passes over keys it doesn't know, so a later version may add some.
//
// Pure: bytes in, a record out, and back. No files.
#include "session/file_fingerprint.h"
#include "session/process_identity.h"
#include "session/server_account.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace qb {

// Why an edit waits in the outbox instead of having gone to its server.
enum class WaitReason {
    None,            // it is on its way (an open file, or an edit being sent)
    NotConnected,    // its editor ended while no connection was open
    OtherAccount,    // ... while the connection open was to another account
    ConnectionLost,  // ... while the connection was open but lost (reset)
    SendFailed,      // the connection failed while it was sent
    NotAcknowledged, // it was sent, but the connection ended before the server had it all
    EndedUnwatched,  // its editor ended while Quillbox was not running
    TooLong,         // its return would pass the protocol's limit: it is never sent
    EditedAgain,     // it was opened from the outbox and edited there (no longer too long)
    // Answers of a server that says what became of each return (quillbox/2), the
    // server's reason in OutboxRecord::serverReason:
    Held,        // the server holds it until it can store it (the edit stays until it does)
    Refused,     // the server did not take it: it goes again only when the user says so
    OtherBytes,  // the server's answer named other bytes than those sent
    NotAnswered, // it was sent, but the connection ended before the server answered
};

struct OutboxRecord {
    enum class State {
        Open,    // the file came and is with its editor (or waiting for one)
        Waiting, // its edit is in the outbox, beside the record
    };
    State state = State::Open;
    ServerAccount account;
    QByteArray remoteName;
    // Seconds after the epoch: when the file came (Open), or when its edit went into
    // the outbox (Waiting).
    qint64 time = 0;
    WaitReason reason = WaitReason::None;
    QByteArray serverReason = {}; // Held, Refused: why, as the server said it
    ProcessIdentity owner;        // the Quillbox that holds the record
    // Open: the temporary file its editor has, the folder it came in (or empty), the
    // fingerprint of the file as it arrived (when known), and the editor once it
    // started.
    QByteArray tempPath = {};
    QByteArray privateFolder = {};
    std::optional<FileFingerprint> arrived = {};
    std::optional<ProcessIdentity> editor = {};

    friend bool operator==(const OutboxRecord &, const OutboxRecord &) = default;
};

// A record is read only up to this size; a longer file is no record.
inline constexpr qsizetype kMaxOutboxRecordBytes = 128 * 1024;

QByteArray formatOutboxRecord(const OutboxRecord &record);
// The record in `text`, or nothing when it is not one: a wrong first line, a key
// given twice, a value that does not read, a field it needs missing, or too long.
std::optional<OutboxRecord> parseOutboxRecord(QByteArrayView text);

} // namespace qb
