#pragma once
// The file receiver: turns the blocks that arrive on the connection into temporary
// files, one for each file push, and says when a file is complete.
//
// A block that begins with a file push header starts a new temporary file; body
// bytes are appended to it until the announced number of lines is in. The file holds
// the lines joined by CR LF, with no line end after the last one; CRs that arrive are
// dropped. The state lives as long as the receiver and is not tied to a connection:
// a transfer broken off by a disconnect goes on with the next block that is no header.
//
// The receiver writes the files itself but touches nothing else: what the window must
// do (log a line, disconnect, start the editor on a complete file) comes back from
// feed() as a list of events, in the order in which they happen.
#include "protocol/temp_file_names.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace qb {

namespace receiver_log {
inline constexpr char kReadyToReceive[] = "Ready to receive file";
inline constexpr char kFileReceived[] = "File received.";
inline constexpr char kCannotOpenTempFile[] = "Could not open local temporary file!";
} // namespace receiver_log

struct ReceiverEvent {
    enum class Kind {
        Log,        // write `text` as one line of the activity log
        Disconnect, // close the connection
        HandOver,   // the file `tempPath` is complete; start its editor for `remoteName`
    };
    Kind kind = Kind::Log;
    QString text;
    QString tempPath;
    QByteArray remoteName;

    static ReceiverEvent log(const char *line) { return {Kind::Log, QString::fromLatin1(line), {}, {}}; }
    static ReceiverEvent disconnect() { return {Kind::Disconnect, {}, {}, {}}; }
    static ReceiverEvent handOver(const QString &path, const QByteArray &name)
    {
        return {Kind::HandOver, {}, path, name};
    }

    friend bool operator==(const ReceiverEvent &, const ReceiverEvent &) = default;
};

using ReceiverStep = std::vector<ReceiverEvent>;

class FileReceiver {
public:
    // Temporary files are created in tempDirectory, named by the receiver's own
    // TempFileNamer (TMP1.$$$, TMP2.$$$, ... over the receiver's life).
    explicit FileReceiver(QString tempDirectory);
    ~FileReceiver();
    FileReceiver(const FileReceiver &) = delete;
    FileReceiver &operator=(const FileReceiver &) = delete;

    // Handles one block, everything that was readable at one arrival of data. All
    // body bytes of the block are written to the file (write() done) when it returns.
    //
    // The file stays open from its first body block until it is complete, replaced by
    // a new header, or the receiver is destroyed. Before each block the receiver checks
    // that the path still names the file it holds open; when it doesn't (the file was
    // removed, renamed or replaced), it opens the path again as a new file, never
    // through a symbolic link, so no block is written into a file that is no longer
    // the one the editor will get.
    //
    // Deviations from a plain "create, then append" reading that keep files safe:
    //  - the file is created new at the header (never an existing file cut short);
    //    when no new file can be created there, the header is answered with
    //    "Ready to receive file", "Could not open local temporary file!" and a
    //    disconnect, the receiver goes idle and nothing is handed over (also for a
    //    count of 0);
    //  - a block whose bytes cannot be appended whole (the file can't be opened, or
    //    the write fails) leaves no part of it in the file and the state as it was
    //    before the block, so the next block carries on where the last good one ended.
    ReceiverStep feed(QByteArrayView block);

    // A header was accepted and its file is not complete yet.
    bool receiving() const { return m_receiving; }
    // Body lines still expected; below 0 once surplus lines were dropped.
    qint32 linesLeft() const { return m_linesLeft; }
    // Full path of the current (or last) temporary file.
    const QString &tempFileName() const { return m_tempFileName; }
    // The name field of the last header scan that got that far.
    const QByteArray &remoteFileName() const { return m_remoteFileName; }
    // The third field of the last header scan that got that far; kept, never used.
    const QByteArray &thirdField() const { return m_thirdField; }

private:
    // Appends the body bytes of one block to the temporary file and counts their
    // lines; false when they could not all be written (state then unchanged).
    bool appendBody(QByteArrayView body);
    // The descriptor to append to, opened (or opened again) when the path no longer
    // names the file held open; -1 when the path can't be opened as a regular file.
    int openFile();
    void closeFile();
    // Turns body bytes into file bytes, starting from m_linesLeft lines to go.
    // Writes into m_out and returns the number of bytes made; `linesLeft` gets the
    // count after the block.
    qsizetype buildOutput(QByteArrayView body, qint32 &linesLeft);
    void complete(ReceiverStep &step);

    TempFileNamer m_namer;
    bool m_receiving = false;
    qint32 m_linesLeft = 0;
    QString m_tempFileName;
    QByteArray m_tempFileNative; // m_tempFileName encoded for the file system
    QByteArray m_remoteFileName;
    QByteArray m_thirdField;
    std::vector<char> m_out; // reused output buffer: one write() per block
    int m_fd = -1;           // the open temporary file, or -1
    quint64 m_fdDevice = 0;  // device and inode of m_fd, to compare with the path's
    quint64 m_fdInode = 0;
};

} // namespace qb
