/*
 * Keeps the list of outbox edits in step with their records and files on disk, and carries each
 * edit from arrival to delivery. When an editor ends, the Open record of the file gives way to a
 * Waiting one under a new id; a send then marks the edit with the number of its connection. It is
 * dropped on the server's answer or, where the server gives none, once TCP has acknowledged
 * everything. A connection that ends clears the marks left over, so that those edits can go out
 * again. Sends and signals can change the list halfway through a method, so several methods carry
 * ids across such calls and look the edit up anew.
 */
#include "session/waiting_edits.h"

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "session/push_back_file.h"
#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"
#include "session/edit_log_text.h"
#include "session/editor_run.h"
#include "session/process_watch.h"
#include "session/sent_copies.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qb {

namespace {

// The temporary file of an earlier run's record is still there, the user's own: a
// regular file (no link followed), in its private folder when it came in one, and
// that folder a private folder of the user's, not a link. The temporary folder may
// be shared (/tmp): once what an earlier run left there is gone, anyone can make a
// file, or a link to another folder, of that easily guessed name, and what is found
// through it is no edit.
bool isOwnTemporaryFile(const OutboxRecord &record)
{
    struct stat info {};
    if (!record.privateFolder.isEmpty()) {
        // The file must lie directly in its folder: for the folder "/tmp/q1", "/tmp/q1/a.txt"
        // passes, while "/tmp/q1/sub/a.txt" has a further slash after the prefix and
        // "/tmp/q10/a.txt" lacks the prefix, so both fail.
        const QByteArray prefix = record.privateFolder + '/';
        // lstat sees a link as a link, so S_ISDIR fails for one. No bit may be set for group or
        // others: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and fails.
        if (!record.tempPath.startsWith(prefix) || record.tempPath.indexOf('/', prefix.size()) >= 0
            || ::lstat(record.privateFolder.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
            return false;
    }
    return ::lstat(record.tempPath.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// The temporary file of a settled record goes, and its private folder when empty.
void removeTemporary(const OutboxRecord &record)
{
    ::unlink(record.tempPath.constData());
    if (!record.privateFolder.isEmpty())
        ::rmdir(record.privateFolder.constData());
}

// Also used to open files, not only to show them: QFile takes a QString and encodes it back for
// the system.
QString shownPath(const QByteArray &path)
{
    return QFile::decodeName(path);
}

} // namespace

// An empty `now` falls back to the system's UTC clock. The timer is only set up here; the first
// send that succeeds starts it.
WaitingEdits::WaitingEdits(QByteArray directory, SendReturn send, CurrentConnection connection,
                           SentCopiesNow sentCopies, Clock now, ProcessIdentity self, QObject *parent)
    : QObject(parent),
      m_outbox(std::move(directory)),
      m_send(std::move(send)),
      m_connection(std::move(connection)),
      m_sentCopies(std::move(sentCopies)),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      m_self(std::move(self))
{
    m_acknowledgementTimer.setInterval(kAcknowledgementPollMs);
    // Goes through runGuarded because Qt does not support exceptions that leave a slot.
    connect(&m_acknowledgementTimer, &QTimer::timeout, this, [this] { runGuarded([this] { checkAcknowledged(); }); });
}

WaitingEdits::~WaitingEdits() = default;

// The pointer leads into m_edits, so it holds only until the next add or drop; after anything that
// may cause one, look the id up again.
const WaitingEdits::Edit *WaitingEdits::find(const QByteArray &id) const
{
    const auto found = std::find_if(m_edits.begin(), m_edits.end(), [&](const Edit &edit) { return edit.id == id; });
    return found == m_edits.end() ? nullptr : &*found;
}

WaitingEdits::Edit *WaitingEdits::findEdit(const QByteArray &id)
{
    return const_cast<Edit *>(find(id));
}

// The search needs a list already in order. That holds because a record's time is not changed once
// its edit is in the list.
void WaitingEdits::add(Edit edit)
{
    // Oldest first: by the time it went in, then by id (which follows creation).
    const auto place = std::upper_bound(m_edits.begin(), m_edits.end(), edit, [](const Edit &a, const Edit &b) {
        // With (time, id) pairs, (100, "b") goes after (100, "a") and before (101, "a").
        return std::pair(a.record.time, a.id) < std::pair(b.record.time, b.id);
    });
    m_edits.insert(place, std::move(edit));
    emit changed();
}

// The disk comes first, then the list. An id that is not in the list still has its files removed,
// but nothing is signalled.
void WaitingEdits::drop(const QByteArray &id, bool keepFile)
{
    if (keepFile)
        ::unlink(m_outbox.recordPath(id).constData());
    else
        m_outbox.remove(id);
    const auto found = std::find_if(m_edits.begin(), m_edits.end(), [&](const Edit &edit) { return edit.id == id; });
    if (found != m_edits.end()) {
        // `id` may be a reference to the id inside this very edit, as when answered() calls, so it
        // must not be used after the erase.
        m_edits.erase(found);
        emit changed();
    }
}

// Callers that give no `serverReason` pass an empty one, which clears what the server said
// earlier; an old explanation never stays beside a new reason.
void WaitingEdits::setReason(Edit &edit, WaitReason reason, const QByteArray &serverReason)
{
    edit.record.reason = reason;
    edit.record.serverReason = serverReason;
    // A record that can't be written keeps its old reason on disk: the edit waits
    // either way.
    m_outbox.writeRecord(edit.id, edit.record);
    emit changed();
}

QString WaitingEdits::shownTime(qint64 secondsSinceEpoch) const
{
    // Both times are made local before their dates are compared, so "today" is the user's day: at
    // 00:10, an edit of 23:30 the evening before is shown with its date although it is 40 minutes
    // old.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toLocalTime();
    const QDateTime now = m_now().toLocalTime();
    return at.date() == now.date() ? at.toString(QStringLiteral("HH:mm"))
                                   : at.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Waiting records join the list as they are. Open ones are settled at once, unless their editor
// still runs; then a watch settles them when it ends.
void WaitingEdits::takeOverEarlierRuns()
{
    const Outbox::Found found = m_outbox.takeOver(m_self);
    // Said once a run: such a record stays, and every later look finds it again.
    if (!found.unreadable.empty() && !m_unreadableSaid) {
        m_unreadableSaid = true;
        for (const QByteArray &path : found.unreadable)
            emit logLine(edit_log::unreadableRecord(shownPath(path)));
    }
    if (!found.foreign.empty() && !m_foreignSaid) {
        m_foreignSaid = true;
        for (const QByteArray &path : found.foreign)
            emit logLine(edit_log::foreignRecord(shownPath(path)));
    }
    for (const Outbox::Entry &entry : found.taken) {
        const QString name = shownFileName(entry.record.remoteName);
        const QString account = edit_log::accountName(entry.record.account);
        if (entry.record.state == OutboxRecord::State::Waiting) {
            if (!QFile::exists(shownPath(m_outbox.editPath(entry.id)))) {
                m_outbox.remove(entry.id); // its edit was delivered; the record was left
                continue;
            }
            add(Edit{entry.id, entry.record});
            emit logLine(edit_log::foundAtStart(name, account));
            continue;
        }
        if (entry.record.editor && stillRunning(*entry.record.editor)) {
            auto *watch = new ProcessWatch(*entry.record.editor, this);
            m_watched[entry.id] = Watched{watch, entry.record.account, entry.record.remoteName};
            // The lambda holds its own copies of id and record, since `entry` belongs to a local
            // result that is gone by the time the editor ends.
            connect(watch, &ProcessWatch::ended, this, [this, id = entry.id, record = entry.record] {
                runGuarded([&] {
                    if (const auto found = m_watched.find(id); found != m_watched.end()) {
                        // This runs inside the watch's own signal, so the object may only be
                        // deleted once control is back in the event loop.
                        found->second.watch->deleteLater();
                        // Erased before the file is settled, so that openInEditorsFor no longer
                        // names a file whose editor has ended.
                        m_watched.erase(found);
                    }
                    settleOpen(id, record);
                });
            });
            emit logLine(edit_log::stillInEditorAtStart(name, account));
            continue;
        }
        settleOpen(entry.id, entry.record);
    }
}

// Turns an Open record into a Waiting edit, or cleans it up when there is nothing to deliver. The
// new copy and its record are both written before the old record and the temporary file go, so a
// failure or crash on the way leaves the user's bytes in at least one recorded place.
void WaitingEdits::settleOpen(const QByteArray &id, OutboxRecord record)
{
    if (!isOwnTemporaryFile(record)) {
        m_outbox.remove(id); // nothing of the user's there to deliver (nor to remove)
        return;
    }
    // Without a fingerprint of the arrival, it counts as edited: sending an unchanged
    // file costs a return, thinking an edit unchanged would lose it.
    if (record.arrived && fileMatches(record.tempPath, *record.arrived)) {
        removeTemporary(record);
        m_outbox.remove(id);
        return;
    }
    const QString name = shownFileName(record.remoteName);
    // A separate id lets the new entry and the old record exist side by side until the new one is
    // complete.
    const QByteArray kept = m_outbox.newId();
    // On failure the old record and the temporary file both stay untouched, and the line tells the
    // user where the file is.
    if (const int error = m_outbox.storeEdit(kept, record.tempPath)) {
        emit logLine(edit_log::notInOutbox(name, shownPath(m_outbox.directory()), errorString(error),
                                           shownPath(record.tempPath)));
        return;
    }
    // The paths are cleared from `record` below, but the failure line and removeTemporary still
    // need them.
    const OutboxRecord open = record;
    record.state = OutboxRecord::State::Waiting;
    record.reason = WaitReason::EndedUnwatched;
    // The time of settling, not of arrival: the edit takes its place among the others as if its
    // editor had ended now.
    record.time = m_now().toSecsSinceEpoch();
    record.tempPath.clear();
    record.privateFolder.clear();
    record.arrived.reset();
    record.editor.reset();
    if (const int error = m_outbox.writeRecord(kept, record)) {
        ::unlink(m_outbox.editPath(kept).constData());
        emit logLine(
            edit_log::notInOutbox(name, shownPath(m_outbox.directory()), errorString(error), shownPath(open.tempPath)));
        return;
    }
    m_outbox.remove(id);
    removeTemporary(open);
    emit logLine(edit_log::foundAtStart(name, edit_log::accountName(record.account)));
    add(Edit{kept, std::move(record)});
}

// Writes the Open record that settleOpen works from, should this run end before the editor does.
// It does not enter m_edits, which holds Waiting edits alone.
QByteArray WaitingEdits::recordArrival(const ReceivedFile &file)
{
    const QByteArray id = m_outbox.newId();
    OutboxRecord record;
    record.state = OutboxRecord::State::Open;
    record.account = file.from;
    record.remoteName = file.remoteName;
    record.time = m_now().toSecsSinceEpoch();
    record.owner = m_self;
    record.tempPath = file.tempPath;
    record.privateFolder = file.privateFolder;
    // The fingerprint that settleOpen compares with the file to tell an edit from an untouched
    // arrival.
    record.arrived = file.asWritten;
    if (const int error = m_outbox.writeRecord(id, record)) {
        emit logLine(edit_log::arrivalNotRecorded(shownFileName(file.remoteName), shownPath(m_outbox.directory()),
                                                  errorString(error)));
        // forget, and through it keep, accepts an empty id, so the file can still be edited and
        // kept without a record of its arrival.
        return {};
    }
    return id;
}

void WaitingEdits::recordEditor(const QByteArray &id, const ProcessIdentity &editor)
{
    // Open records are not held in memory, so the record is read back from disk, given its editor
    // and written again.
    const std::optional<QByteArray> text = [&]() -> std::optional<QByteArray> {
        QFile file(shownPath(m_outbox.recordPath(id)));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        // The one byte beyond the limit lets a file that is too large be told from one that just
        // fits, without reading all of it.
        return file.read(kMaxOutboxRecordBytes + 1);
    }();
    std::optional<OutboxRecord> record = text ? parseOutboxRecord(*text) : std::nullopt;
    // Only an Open record has an editor to watch; one that is gone, can't be parsed or already
    // waits is left alone.
    if (!record || record->state != OutboxRecord::State::Open)
        return;
    record->editor = editor;
    m_outbox.writeRecord(id, *record);
}

void WaitingEdits::forget(const QByteArray &id)
{
    if (!id.isEmpty())
        m_outbox.remove(id);
}

std::optional<QByteArray> WaitingEdits::keep(const QByteArray &id, const ReceivedFile &file, WaitReason reason,
                                             int &error)
{
    // A new id, which sorts by when the edit was kept: two edits of the same second
    // go out in the order their editors ended.
    const QByteArray kept = m_outbox.newId();
    // The file goes in before its record: takeOverEarlierRuns takes a Waiting record without a
    // file for a delivered edit and removes it. If the record then fails, the stored file is
    // removed again, so that no half entry stays.
    if ((error = m_outbox.storeEdit(kept, file.tempPath)) != 0)
        return std::nullopt;
    OutboxRecord record;
    record.state = OutboxRecord::State::Waiting;
    record.account = file.from;
    record.remoteName = file.remoteName;
    record.time = m_now().toSecsSinceEpoch();
    record.reason = reason;
    record.owner = m_self;
    if ((error = m_outbox.writeRecord(kept, record)) != 0) {
        ::unlink(m_outbox.editPath(kept).constData());
        return std::nullopt;
    }
    // Only now, with file and record both in place. Until here the arrival's record still leads to
    // the temporary file if anything fails.
    forget(id); // the record of its arrival has done its work
    add(Edit{kept, std::move(record)});
    return kept;
}

// Marks the edit as sent but leaves it in the outbox; delivered() or answered() removes it later.
// True means only that the bytes were handed to the connection.
bool WaitingEdits::send(const QByteArray &id, const PushBackText &text)
{
    Edit *edit = findEdit(id);
    if (!edit)
        return false;
    // Asked before the send, as the number must be that of the connection the bytes go out on, and
    // a failing send closes it.
    const ReturnConnection connection = m_connection();
    // m_send may lead to changes in m_edits, which would leave `edit` dangling. The copy serves
    // the lines and the sent copy whatever becomes of the entry.
    const Edit copy = *edit;
    try {
        // Header and body in one write, as every return goes.
        m_send(wire::fileReturnHeader(copy.record.remoteName, text.lineCount) + text.body);
    } catch (const SocketError &) {
        // The socket has closed the connection and logged it; the edit waits.
        if (Edit *still = findEdit(id)) {
            // Back to 0, so that connectionUp picks the edit up again; any other number would
            // count as under way.
            still->sentOn = 0;
            setReason(*still, WaitReason::SendFailed);
        }
        emit logLine(edit_log::waitsInOutbox(
            shownFileName(copy.record.remoteName), edit_log::reasonInLine(WaitReason::SendFailed),
            edit_log::accountName(copy.record.account), shownPath(m_outbox.editPath(id))));
        return false;
    }
    // Looked up again, since the send may have changed the list. Connection number, name and this
    // hash are what answered() later matches an answer by.
    if (Edit *sent = findEdit(id)) {
        sent->sentOn = connection.number;
        sent->answerAwaited = connection.answersReturns;
        sent->sentHash = QCryptographicHash::hash(text.body, QCryptographicHash::Sha256);
        // setReason writes the record to disk, so it is skipped when there is no old reason to
        // clear.
        if (sent->record.reason != WaitReason::None)
            setReason(*sent, WaitReason::None);
        emit changed();
        // Started even when an answer is awaited; checkAcknowledged stops it at its first tick if
        // no edit depends on TCP's acknowledgement.
        m_acknowledgementTimer.start();
    }
    keepSentCopy(copy, text.body);
    return true;
}

// Without a folder for sent copies nothing is kept, and the file goes on delivery. If a copy was
// wanted but failed, the flag makes the later drop remove only the record, so the outbox file
// remains as the user's copy.
void WaitingEdits::keepSentCopy(const Edit &edit, const QByteArray &body)
{
    SentCopies *copies = m_sentCopies ? m_sentCopies() : nullptr;
    if (!copies)
        return;
    int error = 0;
    if (copies->keep(edit.record.account, edit.record.remoteName, body, error))
        return;
    if (Edit *kept = findEdit(edit.id))
        kept->keepFileWhenDelivered = true;
    emit logLine(edit_log::noSentCopy(shownFileName(edit.record.remoteName), shownPath(copies->directory()),
                                      errorString(error), shownPath(m_outbox.editPath(edit.id))));
}

void WaitingEdits::connectionUp()
{
    // Comes before the connection is checked, so edits of earlier runs are listed even if nothing
    // can go out now, and before the ids are gathered, so they go out in this round.
    takeOverEarlierRuns();
    const ReturnConnection connection = m_connection();
    if (!connection.active || !connection.usable || !connection.account)
        return;
    // The ids first: a send that fails ends the connection, and lines change the list.
    // What the server did not take goes again only when the user says so.
    std::vector<QByteArray> ids;
    for (const Edit &edit : m_edits) {
        if (edit.sentOn == 0 && !edit.inEditor && edit.record.reason != WaitReason::TooLong
            && edit.record.reason != WaitReason::Refused && edit.record.account == *connection.account)
            ids.push_back(edit.id);
    }
    // False means that the connection can't be used any more, so the remaining edits wait for the
    // next one.
    for (const QByteArray &id : ids) {
        if (!sendFromOutbox(id))
            break;
    }
}

// The result tells connectionUp whether to go on with the next edit, not whether this one went
// out: an edit that is missing, unreadable or too long gives true, so it does not hold up those
// behind it.
bool WaitingEdits::sendFromOutbox(const QByteArray &id)
{
    Edit *edit = findEdit(id);
    if (!edit)
        return true;
    const QString name = shownFileName(edit->record.remoteName);
    const QByteArray path = m_outbox.editPath(id);
    PushBackText text;
    const PushBackRead read = readPushBackText(path, text);
    switch (read.status) {
    case PushBackStatus::Missing:
        drop(id); // nothing left of it to send
        return true;
    case PushBackStatus::NotAFile:
        emit logLine(edit_log::notSent(name, QStringLiteral("not a regular file"), shownPath(path)));
        return true;
    case PushBackStatus::CannotRead:
        emit logLine(
            edit_log::notSent(name, QStringLiteral("can't be read: ") + errorString(read.error), shownPath(path)));
        return true;
    case PushBackStatus::TooLong:
        setReason(*edit, WaitReason::TooLong);
        emit logLine(edit_log::tooLongInOutbox(name, edit_log::tooLongToSend(read.bodyBytes), shownPath(path)));
        return true;
    case PushBackStatus::Ready:
        break;
    }
    emit logLine(edit_log::sendingKept(name, shownTime(edit->record.time)));
    // Asked afresh just before the send, because the caller's check was made before the file was
    // read and the line logged.
    const ReturnConnection connection = m_connection();
    if (!connection.usable)
        return false;
    return send(id, text);
}

void WaitingEdits::checkAcknowledged()
{
    const ReturnConnection connection = m_connection();
    // Edits that await an answer don't count, as TCP's acknowledgement does not deliver them. With
    // no others under way, polling stops until the next send.
    const bool anySent = std::any_of(m_edits.begin(), m_edits.end(),
                                     [](const Edit &edit) { return edit.sentOn != 0 && !edit.answerAwaited; });
    if (!anySent) {
        m_acknowledgementTimer.stop();
        return;
    }
    if (connection.allAcknowledged)
        delivered(connection.number);
}

void WaitingEdits::delivered(quint64 connection)
{
    // An edit whose server answers returns is delivered by its answer alone.
    std::vector<QByteArray> ids;
    for (const Edit &edit : m_edits) {
        // The test against 0 keeps unsent edits out even if `connection` itself is 0.
        if (edit.sentOn != 0 && edit.sentOn == connection && !edit.answerAwaited)
            ids.push_back(edit.id);
    }
    // The ids were gathered first because drop erases from m_edits, which the loop above was
    // walking.
    for (const QByteArray &id : ids) {
        const Edit *edit = find(id);
        drop(id, edit && edit->keepFileWhenDelivered); // the file stays, as its line said
    }
}

// Delivered edits must leave first, or the loop would set them waiting and they would be sent
// twice. Say two edits went out on connection 3 and all is acknowledged: one that awaits no answer
// is dropped, one that awaits an answer stays with sentOn 0 and the reason NotAnswered.
void WaitingEdits::connectionEnded(bool allAcknowledged)
{
    const ReturnConnection connection = m_connection();
    if (allAcknowledged)
        delivered(connection.number);
    for (Edit &edit : m_edits) {
        if (edit.sentOn == 0)
            continue;
        edit.sentOn = 0;
        const QString name = shownFileName(edit.record.remoteName);
        const QString account = edit_log::accountName(edit.record.account);
        // Reads the flag and clears it in one step, so the next connection decides anew whether an
        // answer is due.
        if (std::exchange(edit.answerAwaited, false)) {
            // A held one keeps its reason: the server may still store it.
            if (edit.record.reason != WaitReason::Held)
                setReason(edit, WaitReason::NotAnswered);
            emit logLine(edit_log::notAnswered(name, account));
            continue;
        }
        setReason(edit, WaitReason::NotAcknowledged);
        emit logLine(edit_log::notAcknowledged(name, account));
    }
    m_acknowledgementTimer.stop();
}

std::optional<QByteArray> WaitingEdits::answered(const QByteArray &name, const QByteArray &sentHash, Answer answer,
                                                 const QByteArray &serverReason)
{
    // Only edits of the open connection can match.
    const quint64 connection = m_connection().number;
    // Takes the oldest match. If the same bytes of one file were sent twice, the first Held marks
    // the older edit, and the second must pass over it to reach the newer one. The other answers
    // may well match a held edit, which is how it is finally settled.
    const auto found = std::find_if(m_edits.begin(), m_edits.end(), [&](const Edit &edit) {
        return awaitingAnswer(edit) && edit.sentOn == connection && edit.record.remoteName == name
            && edit.sentHash == sentHash && (answer != Answer::Held || edit.record.reason != WaitReason::Held);
    });
    if (found == m_edits.end())
        return std::nullopt;
    Edit &edit = *found;
    switch (answer) {
    case Answer::Stored:
    case Answer::Kept:
        drop(edit.id, edit.keepFileWhenDelivered); // the file stays, as its line said
        return std::nullopt;
    case Answer::Held:
        // sentOn and answerAwaited stay set, so that a later answer on this connection still finds
        // the edit.
        setReason(edit, WaitReason::Held, serverReason);
        break;
    case Answer::Refused:
    case Answer::OtherBytes:
        // No longer under way, so canSendNow lets the user send it again.
        edit.sentOn = 0;
        edit.answerAwaited = false;
        setReason(edit, answer == Answer::Refused ? WaitReason::Refused : WaitReason::OtherBytes, serverReason);
        break;
    }
    return m_outbox.editPath(edit.id);
}

// Compares against the file as it is now, not the stored sentHash: the user may have changed it
// since it was sent, and then the server does not have these bytes.
bool WaitingEdits::arrivedEarlier(const QByteArray &name, const QByteArray &hash)
{
    const ReturnConnection connection = m_connection();
    if (!connection.account)
        return false;
    for (const Edit &edit : m_edits) {
        if (edit.sentOn != 0 || edit.inEditor || edit.record.remoteName != name
            || edit.record.account != *connection.account)
            continue;
        PushBackText text;
        if (readPushBackText(m_outbox.editPath(edit.id), text).status != PushBackStatus::Ready
            || QCryptographicHash::hash(text.body, QCryptographicHash::Sha256) != hash)
            continue;
        // One answer settles one edit, even if several hold the same bytes. Returning at once also
        // matters because drop invalidates the loop's iterators.
        drop(edit.id, edit.keepFileWhenDelivered);
        return true;
    }
    return false;
}

// Two sources: edits opened again from the outbox, and files of earlier runs still being watched.
// A name found in both, or twice in one, is listed twice.
QList<QByteArray> WaitingEdits::openInEditorsFor(const ServerAccount &account) const
{
    QList<QByteArray> names;
    for (const Edit &edit : m_edits) {
        if (edit.inEditor && edit.record.account == account)
            names << edit.record.remoteName;
    }
    for (const auto &[id, watched] : m_watched) {
        if (watched.account == account)
            names << watched.remoteName;
    }
    return names;
}

// Unlike connectionUp, this lets a Refused edit through, as here the user asks for it. A
// connection without an account matches no edit.
bool WaitingEdits::canSendNow(const QByteArray &id) const
{
    const Edit *edit = find(id);
    if (!edit || edit->sentOn != 0 || edit->inEditor || edit->record.reason == WaitReason::TooLong)
        return false;
    const ReturnConnection connection = m_connection();
    return connection.active && connection.usable && connection.account == edit->record.account;
}

void WaitingEdits::sendNow(const QByteArray &id)
{
    if (canSendNow(id))
        sendFromOutbox(id);
}

void WaitingEdits::discard(const QByteArray &id)
{
    drop(id);
}

// An empty result means success; a string is the reason for failure. The outbox entry itself is
// not changed.
std::optional<QString> WaitingEdits::saveCopy(const QByteArray &id, const QByteArray &path) const
{
    if (!find(id))
        return QStringLiteral("the edit is no longer in the outbox");
    QFile source(shownPath(m_outbox.editPath(id)));
    if (!source.open(QIODevice::ReadOnly))
        return source.errorString();
    const QByteArray bytes = source.readAll();
    if (const Result<> replaced = fileio::replaceFile(path, std::nullopt, bytes); !replaced)
        return QString::fromLocal8Bit(replaced.reason());
    return std::nullopt;
}

// The editor works on the outbox file itself, so nothing has to be copied back when it ends.
void WaitingEdits::openInEditor(const QByteArray &id, const QByteArray &editor)
{
    Edit *edit = findEdit(id);
    if (!edit || edit->inEditor || edit->sentOn != 0)
        return;
    // Set before the editor starts, so that no send can read the file while it is being changed.
    // If the start throws, the flag is taken back.
    edit->inEditor = true;
    emit changed();
    const QString name = shownFileName(edit->record.remoteName);
    try {
        EditorRun::start(this, editor, m_outbox.editPath(id), [this, id, name](const EditorOutcome &outcome) {
            if (outcome.kind == EditorOutcome::Kind::CouldNotStart)
                emit logLine(edit_log::editorNotStarted(outcome.editor, name, outcome.reason));
            else if (outcome.kind == EditorOutcome::Kind::Failed)
                emit logLine(edit_log::editorFailed(outcome));
            // The edit may have been discarded while the editor ran, so it is looked up by id.
            if (Edit *opened = findEdit(id)) {
                // The edit can be sent again from here on, but this does not send it: it goes with
                // the next connectionUp or sendNow.
                opened->inEditor = false;
                // Edited short enough (or too long now): the reason follows it.
                PushBackText text;
                // Read again because TooLong bars an edit from every send: shortened, it becomes
                // EditedAgain and may go out; grown beyond the limit, it becomes TooLong. Other
                // reasons stay as they are.
                const PushBackRead read = readPushBackText(m_outbox.editPath(id), text);
                if (read.status == PushBackStatus::TooLong && opened->record.reason != WaitReason::TooLong)
                    setReason(*opened, WaitReason::TooLong);
                else if (read.status == PushBackStatus::Ready && opened->record.reason == WaitReason::TooLong)
                    setReason(*opened, WaitReason::EditedAgain);
                emit changed();
            }
            return false; // the edit stays in the outbox
        });
    } catch (const std::system_error &) {
        edit->inEditor = false;
        emit changed();
    }
}

} // namespace qb
