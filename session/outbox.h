#pragma once
// The outbox: a folder of the user's (mode 0700) that keeps every edit that has not
// reached its server yet, so that none is lost to a dropped connection, a Quit or a
// crash. Each edit is two files named by its id: "<id>.edit", the edited file as the
// editor left it, and "<id>.record", its record (outbox_record.h). A file that is
// still with its editor has a record alone. Both are private (0600) and written
// whole, beside their name first and then renamed, so a crash leaves no half file.
//
// The folder is trusted only while it is the user's own and private: a record says
// which file to send where, and which to remove.
//
// A record names the Quillbox that holds it. When that one is no longer running (it
// quit, or crashed), the next Quillbox to look takes the record over; one that still
// runs keeps its own, so two programs never send the same edit.
#include "session/outbox_record.h"

#include <QByteArray>

#include <vector>

namespace qb {

class Outbox {
public:
    // $XDG_STATE_HOME/quillbox/outbox, or ~/.local/state/quillbox/outbox when it is
    // not set (file-system bytes); empty when neither gives an absolute folder.
    static QByteArray defaultDirectory();

    // The folder is made (with its missing parents, 0700) when the first file is
    // written to it.
    explicit Outbox(QByteArray directory);

    const QByteArray &directory() const { return m_directory; }
    QByteArray editPath(const QByteArray &id) const;
    QByteArray recordPath(const QByteArray &id) const;

    // A new id, never used in the folder, that sorts after every one this process
    // made before it.
    QByteArray newId();

    // Writes the record of `id`, replacing the one it had. 0, or the errno of what
    // failed (the old record, if any, is then as it was).
    int writeRecord(const QByteArray &id, const OutboxRecord &record);
    // Copies the regular file at `sourcePath` (no link followed) into the edit of
    // `id`. 0, or the errno of what failed (nothing is left half written); EPERM for
    // a file that is not the user's own.
    int storeEdit(const QByteArray &id, const QByteArray &sourcePath);
    // Writes `bytes` as the edit of `id`. 0 or an errno, as storeEdit().
    int writeEdit(const QByteArray &id, QByteArrayView bytes);
    // Removes the edit of `id`, then its record.
    void remove(const QByteArray &id);

    struct Entry {
        QByteArray id;
        OutboxRecord record;
    };
    struct Found {
        std::vector<Entry> taken;           // records taken over, oldest first
        std::vector<QByteArray> unreadable; // paths of records that don't read, left as they are
        std::vector<QByteArray> foreign;    // paths of records of another user's, left as they are
    };
    // Takes over every record whose owner no longer runs: it is written again with
    // `self` as its owner and returned. Records of a Quillbox still running are left
    // to it, and so are this process's own. Runs under a lock of the folder's, so two
    // programs looking at once don't both take the same record. Only records of the
    // user's own, in a folder of the user's that nobody else can write to, are taken.
    Found takeOver(const ProcessIdentity &self);

private:
    int makeFolder() const;
    // The folder is the user's own and private (made so when only its mode is not):
    // 0, or an errno (EPERM for a folder of another user's).
    int checkFolder() const;

    QByteArray m_directory;
    quint64 m_lastId = 0;
};

} // namespace qb
