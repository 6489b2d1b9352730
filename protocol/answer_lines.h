#pragma once
// The lines that a quillbox/2 connection (inside TLS, see kQuillbox2Protocol) carries
// beyond the four messages. Each is a word, then fields separated by one space, ended
// by LF (quillbox-serve(1), PROTOCOL):
//
//   client -> server   HOLDING <name>                               a file still open in an editor
//   server -> client   STORED <name> <sha256>                       the file holds the return
//                      KEPT <name> <conflict-file> <sha256> <why>   kept beside the file
//                      HELD <name> <reason>                         held until it can be stored
//                      REFUSED <name> <reason>                      not taken
//
// <sha256> is the SHA-256 of the return's body as it was sent, 64 lower-case hex
// digits; <why> one word; <reason> printable ASCII to the end of the line. A line
// that starts with any other word is a later server's and is passed over.
//
// Pure: bytes in, a value out.
#include <QByteArray>
#include <QByteArrayView>

namespace qb::wire {

// "HOLDING <name>\n".
QByteArray holdingLine(QByteArrayView name);

// What the server said of one file return.
struct ReturnStatus {
    enum class Kind {
        Stored,  // the file holds the return
        Kept,    // kept beside the file, as `keptAs`
        Held,    // held until it can be stored; a Stored or Kept follows
        Refused, // not taken: the client has the only copy
    };
    Kind kind = Kind::Refused;
    QByteArray name;
    QByteArray sha256; // Stored, Kept: the 32 bytes of the hash
    QByteArray keptAs; // Kept: the name of the conflict file
    // Kept: the one word of why (changed, read-only, gone, early, not-out, or a later
    // server's); Held, Refused: the server's reason.
    QByteArray reason;

    friend bool operator==(const ReturnStatus &, const ReturnStatus &) = default;
};

struct AnswerLine {
    enum class Read {
        Status, // one of the four answers, in `status`
        Other,  // a line of another word: passed over
        Broken, // one of the four words, but the fields don't read
    };
    Read read = Read::Other;
    ReturnStatus status;
};

// Reads one line the server sent between pushes, given without its LF. Strict about
// the four words: each field where it belongs, one space between them, names of
// bytes other than blanks and NUL, a hash of exactly 64 lower-case hex digits, a
// reason of printable ASCII, nothing more.
AnswerLine readAnswerLine(QByteArrayView line);

} // namespace qb::wire
