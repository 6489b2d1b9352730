#pragma once
// Where the files the receiver takes in are stored: one temporary file at a time,
// created new for each file push and written as the receiver reports its bytes.
//
// The file stays open from its start until it is finished or given up. Before a
// write the store checks that the path still names the file it holds open; when it
// doesn't (the file was removed, renamed or replaced), it opens the path again as a
// new file, never through a symbolic link and never a FIFO, so nothing more is
// written into a file that is no longer the one the editor will get. The check is
// made again once kPathCheckBytes were written or kPathCheckInterval passed since the
// last one: a transfer at full speed costs one lstat per MiB, not one per read.
//
// Paths are the file system's bytes (see temporaryDirectory()); they are never
// decoded, so a temporary folder whose name is not UTF-8 works like any other.
#include "base/unique_fd.h"
#include "session/file_fingerprint.h"
#include "session/temp_file_names.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>

namespace qb {

class ReceivedFileStore {
public:
    // Files are created in `tempDirectory`, named by the store's own TempFileNamer
    // (TMP1.$$$, TMP2.$$$, ... over the store's life).
    explicit ReceivedFileStore(QByteArray tempDirectory);

    // How often the path is checked again while a file is written (see above).
    static constexpr qint64 kPathCheckBytes = 1 << 20;
    static constexpr std::chrono::milliseconds kPathCheckInterval{50};
    ~ReceivedFileStore();
    ReceivedFileStore(const ReceivedFileStore &) = delete;
    ReceivedFileStore &operator=(const ReceivedFileStore &) = delete;

    // Creates the next temporary file, new and empty (never an existing file cut
    // short). False when none can be made; the store then holds no file.
    //
    // With a `serverName`, the file is stored under that name made safe for one file
    // name (safeFileName()) in a new private folder (mode 0700, made as mkdtemp makes
    // it) in the temporary directory: editors then show the name and know its type.
    // A name that can't be made safe, or a folder that can't be made, gives the usual
    // TMP<n>.$$$ name.
    bool start(QByteArrayView serverName = {});
    // Appends the bytes whole, or leaves no part of them in the file: false when the
    // file can't be opened or the write fails.
    bool append(QByteArrayView bytes);
    // Closes the file; it stays at path().
    void finish();
    // The finished file's fingerprint, as the store wrote it (its bytes hashed on the
    // way out, up to kMaxHashedBytes, so that nothing reads them back); nothing when
    // the store can't tell
    // (another file took its place while it was written, or another writer added to
    // it).
    const std::optional<FileFingerprint> &fingerprint() const { return m_fingerprint; }

    // The current (or last) file's full path; empty when the last start failed.
    const QByteArray &path() const { return m_path; }
    // The private folder that holds it, to go with it; empty for a TMP<n>.$$$ file.
    const QByteArray &privateFolder() const { return m_privateFolder; }

    // `name` as one file name: "/", control bytes and the characters that hide or
    // turn text around replaced by "_" (fileNameSafeBytes()), at most 255 bytes (not
    // cut inside a UTF-8 character). Empty when nothing safe is left ("", ".", "..").
    static QByteArray safeFileName(QByteArrayView name);

private:
    // The descriptor to append to, opened (or opened again) when the path no longer
    // names the file held open; -1 when the path can't be opened as a regular file.
    int openFile();

    // Creates `name` in a new private folder; false (and nothing left behind) when it
    // can't.
    bool startInPrivateFolder(const QByteArray &name);

    QByteArray m_directory;
    TempFileNamer m_namer;
    QByteArray m_path;
    QByteArray m_privateFolder;
    UniqueFd m_fd;          // the open temporary file
    quint64 m_fdDevice = 0; // device and inode of m_fd, to compare with the path's
    quint64 m_fdInode = 0;
    // Since the path was last found to name m_fd.
    qint64 m_writtenSinceCheck = 0;
    std::chrono::steady_clock::time_point m_lastCheck;
    // What the file holds as the store wrote it: the bytes written and their hash,
    // while they are all the file holds (m_hashed).
    ContentHasher m_hasher;
    qint64 m_written = 0;
    bool m_hashed = false;
    std::optional<FileFingerprint> m_fingerprint;
};

} // namespace qb
