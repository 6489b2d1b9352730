#pragma once
// What quillbox-serve keeps across a restart, and its text on disk. Pure: bytes in,
// records out, and back; the file itself is state_file.h's.
//
// The text is lines ended by LF, fields separated by one space:
//   quillbox-serve state 1
//   serving <hex>                  what the records are of (ServedFiles::identity())
//   out <user> <name> <left> <device> <inode> <size> <mtime-ns> <proof> <sha256>
//   known <address> <when>         an address that logged in successfully, and when last
// One "out" line per file pushed whole and not back: <left> is when its connection
// closed, in milliseconds since 1970 UTC, or 0 while it was open; <proof> is 1 when
// the identity alone proves the file unchanged. Users and names carry no blank (see
// PasswordFile::isValidUser() and isSendableName()), so they stand as they are.
// Lines of a later version's kinds are passed over, so that an older server reads
// what it knows of a newer one's file.
#include "server/file_snapshot.h"
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <chrono>
#include <optional>

namespace qb::serve {

struct OutRecord {
    QByteArray user;
    QByteArray name;
    FileSnapshot snapshot;
    // When its connection closed; nullopt while it was open.
    std::optional<std::chrono::system_clock::time_point> leftAt;
    friend bool operator==(const OutRecord &, const OutRecord &) = default;
};

struct KnownAddress {
    QByteArray address; // as the door counts it: an IP address in text
    std::chrono::system_clock::time_point lastLogin;
    friend bool operator==(const KnownAddress &, const KnownAddress &) = default;
};

struct ServerState {
    QByteArray serving;
    QList<OutRecord> out;
    QList<KnownAddress> known;
};

QByteArray stateText(const ServerState &state);

struct ParsedState {
    ServerState state;
    int unreadLines = 0; // lines that could not be read, passed over
};

// Fails only when the text is no state of this program at all (its first line).
Result<ParsedState> parseStateText(QByteArrayView text);

} // namespace qb::serve
