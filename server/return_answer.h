#pragma once
// What a client that speaks quillbox/2 is told of each of its file returns: one
// status line, a word first, then the file's name, fields separated by one space,
// ended by LF (quillbox-serve(1), PROTOCOL):
//   STORED <name> <sha256>
//   KEPT <name> <conflict-file> <sha256> <why>
//   HELD <name> <reason>
//   REFUSED <name> <reason>
// <sha256> is the SHA-256 of the return's body as it came, in 64 lower-case hex
// digits; <why> one of the words of ConflictWhy; <reason> a text to the end of the
// line, printable ASCII. Names carry no blank (isSendableName()), nor do conflict
// file names.
#include "server/file_snapshot.h"

#include <QByteArray>

namespace qb::serve {

struct ReturnAnswer {
    enum class Kind {
        Stored,  // the file holds the return (or held those bytes already)
        Kept,    // kept beside the file as a conflict file
        Held,    // in memory until it can be stored; a later line says where it went
        Refused, // not taken: the client still has the only copy
    };
    Kind kind = Kind::Refused;
    QByteArray name;
    ContentHash hash{}; // Stored, Kept
    QByteArray keptAs;  // Kept: the conflict file's name
    QByteArray reason;  // Kept: a ConflictWhy word; Held, Refused: why
};

// The words of a KEPT line: why the return could not go over the file.
namespace ConflictWhy {
inline constexpr char kChanged[] = "changed";    // the file changed since it was pushed
inline constexpr char kReadOnly[] = "read-only"; // its owner may no longer write it
inline constexpr char kGone[] = "gone";          // no longer a regular file
inline constexpr char kEarly[] = "early";        // came back before the whole push went out
inline constexpr char kNotOut[] = "not-out";     // was not out with the user
} // namespace ConflictWhy

// The line, LF included.
QByteArray statusLine(const ReturnAnswer &answer);

} // namespace qb::serve
