#pragma once
// The bytes of the four messages between client and server, and the scan of a file
// push header. Everything here is a pure function of its arguments: no socket, no
// state. Texts are bytes and pass through unchanged (no code-page conversion, no
// escaping); a line ends with LF alone.
//
//   log-in line   client -> server   "<user> <password>\n"
//   push request  client -> server   "PUSH\n"
//   file push     server -> client   "SENDING <name> <count> <third>\n" + count lines
//   file return   client -> server   "PUT <name> <count>\n" + count lines
#include "base/ascii.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace qb::wire {

// The most bytes a string field of a file push header takes (the name, the third
// field); the rest of a longer token goes to the next field. So a name of up to
// kFieldWidth bytes is the longest one the client keeps whole.
inline constexpr qsizetype kFieldWidth = 256;

// Bytes that can still become a file push header are held back by the receiver (see
// FileReceiver) only while they are fewer than this. A header as the server writes it
// takes at most the 8 bytes of "SENDING ", two 256-byte fields, a count of up to 11
// bytes (sign and ten digits), the three blanks between them and its final byte. The
// pattern lets blank runs and leading zeros grow without end, so the bound leaves
// them about 480 bytes more; bytes that still look like an unfinished header past it
// are taken as they stand.
inline constexpr qsizetype kLongestHeldHeader = 1024;
static_assert(kLongestHeldHeader > 8 + 2 * kFieldWidth + 11 + 4);

// The largest body of a file return: 65,534 bytes of text plus the final LF.
inline constexpr qsizetype kMaxReturnBodyBytes = 65535;

// The size of the return body the client makes of a text of `bytesWithoutCR` bytes
// once its CRs are dropped: an LF is added when the text does not end with one, and
// an empty text goes back as one empty line. A return over kMaxReturnBodyBytes is
// never sent: the client refuses it whole, and the server pushes no file whose
// unchanged return would be one.
constexpr qint64 returnBodyBytes(qint64 bytesWithoutCR, bool endsWithLf)
{
    return bytesWithoutCR == 0 ? 1 : bytesWithoutCR + (endsWithLf ? 0 : 1);
}

// What quillbox-serve --tls answers, in clear, to a client that opens with anything
// but a TLS handshake (a plain account, say), before it closes the connection. No
// file push begins like it, so Quillbox can name the cause instead of showing only
// a closed connection.
inline constexpr char kTlsOnlyAnswer[] = "quillbox-serve: this port speaks TLS only\n";

// What quillbox-serve sends, plain or inside TLS, before it closes a connection whose
// log-in it refused (after the delay against guessing). Nothing follows it, so a
// client that does not know the line only sees the connection close.
inline constexpr char kLoginRefusedAnswer[] = "quillbox-serve: log-in refused\n";

// The ALPN name of what Quillbox and quillbox-serve speak inside TLS beyond the four
// messages: the server answers every file return with a status line, and the client
// may say which files it still holds (quillbox-serve(1), PROTOCOL). A TLS connection
// without it speaks the four messages alone.
inline constexpr char kQuillbox2Protocol[] = "quillbox/2";

// "<user> <password>\n". Both fields go out verbatim and may be empty; a blank, an
// LF or even a NUL byte inside them is sent as it is (the line is built from the
// byte arrays, not from zero-terminated strings, so a NUL does not cut the line).
QByteArray loginLine(QByteArrayView user, QByteArrayView password);

// "PUSH\n".
QByteArray pushRequest();

// "PUT <name> <count>\n": the header of a file return, the count in decimal.
QByteArray fileReturnHeader(QByteArrayView name, qint32 count);

// What scanning a block with the file push header pattern
//     "SENDING" blanks name(1-256 non-blanks) blanks count blanks third(1-256) <1 byte>
// found. The fields are reported as far as the scan got, also when the block then
// fails the header test: the receiver keeps whatever was read.
struct HeaderScan {
    int fieldsFilled = 0;  // 0 to 3: name, count, third field, in this order
    QByteArray name;       // valid when fieldsFilled >= 1
    qint32 count = 0;      // valid when fieldsFilled >= 2
    QByteArray thirdField; // valid when fieldsFilled == 3
    // 0-based index of the first body byte of the block: the index just after the
    // third field plus the one byte that ends the header (clamped to the block's
    // size), or 0 when the scan did not get through the third field.
    qsizetype bodyStart = 0;
    // The scan stopped at the end of the block where more bytes would have let it go
    // on: inside the word "SENDING", in a run of blanks, in the count, or in a string
    // field that had not reached its width. Said also of a third field that the end
    // of the block cut: "x" may still become "xyz". Never after a NUL, which ends the
    // scan for good, nor after a byte that failed the pattern.
    bool ranOutOfBytes = false;
    // All three fields are complete (the third one took its full width) and the
    // block ends right after them: the byte that ends the header has not come yet.
    bool endByteMissing = false;
};

// Scans the start of a block by the rules of the header pattern:
//  - "SENDING" must match byte for byte at byte 0;
//  - blanks are the C locale's spaces (isAsciiSpace(): tab, LF, VT, FF, CR and
//    space); each blank of the pattern matches any run of them, an empty run included;
//  - a string field skips blanks, then takes non-blank bytes up to the next blank,
//    a NUL byte, the end of the block, or kFieldWidth (256) bytes (a longer token is
//    cut and its rest is read by the next field);
//  - the count skips blanks, takes an optional sign and at least one decimal digit;
//    a value outside the 32-bit range saturates to the nearest limit;
//  - the scan stops at the first step that fails, at a NUL byte or at the end.
HeaderScan scanHeader(QByteArrayView block);

// The header test: the block's first eight bytes exactly "SENDING " (letter case
// counts) and all three fields filled.
bool isFilePushHeader(QByteArrayView block, const HeaderScan &scan);

// More bytes after the block could still make it a header, or another one: it is
// "SENDING " or the start of that word, followed by a header that the block's end cut
// short (ranOutOfBytes). That includes "SENDING a 1 x", whose third field may go on.
// An empty block is the start of anything.
bool mayBecomeFilePushHeader(QByteArrayView block, const HeaderScan &scan);

// For the server side: "SENDING <name> <count> <third>\n".
QByteArray filePushHeader(QByteArrayView name, qint32 count, QByteArrayView thirdField = "x");

struct FileReturnHeader {
    QByteArray name;
    qint32 count = 0;
};

// For the server side: parses a client's file return header line, given without its
// LF. Strict: "PUT", one space, a name of non-blank bytes, one space, a decimal count
// without sign or leading zeros that fits in 32 bits, and nothing else.
std::optional<FileReturnHeader> parseFileReturnHeader(QByteArrayView line);

} // namespace qb::wire
