#include "session/edit_queue.h"

#include "base/error_text.h"
#include "platform/eight_bit_text.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "protocol/answer_lines.h"
#include "session/push_back_file.h"
#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"
#include "session/edit_log_text.h"

#include <QFile>

#include <algorithm>
#include <system_error>
#include <utility>

namespace qb {

EditQueue::EditQueue(SendReturn send, CurrentConnection connection, QObject *parent)
    : QObject(parent),
      m_connection(std::move(connection))
{
    // Every return goes through here, from the outbox too; one that went out on a
    // connection that answers is kept until its answer comes.
    m_send = [this, send = std::move(send)](const QByteArray &fileReturn) {
        send(fileReturn);
        if (m_connection().answersReturns)
            m_ledger.sent(fileReturn);
    };
}

EditQueue::~EditQueue() = default;

void EditQueue::keepSentCopiesIn(const QByteArray &directory)
{
    m_sentCopies = std::make_unique<SentCopies>(directory);
    // Pruning lists the whole folder: never on this thread, and never per return.
    m_sentCopies->pruneInBackground();
    if (!m_sentCopiesPruneTimer.isActive()) {
        m_sentCopiesPruneTimer.setInterval(std::chrono::hours(1));
        connect(&m_sentCopiesPruneTimer, &QTimer::timeout, this, [this] {
            if (m_sentCopies)
                m_sentCopies->pruneInBackground();
        });
        m_sentCopiesPruneTimer.start();
    }
}

void EditQueue::useOutbox(const QByteArray &directory, WaitingEdits::Clock now, const ProcessIdentity &self)
{
    m_waitingEdits = std::make_unique<WaitingEdits>(
        directory, m_send, m_connection, [this] { return m_sentCopies.get(); }, std::move(now), self);
    connect(m_waitingEdits.get(), &WaitingEdits::logLine, this, &EditQueue::logLine);
    m_waitingEdits->takeOverEarlierRuns();
}

void EditQueue::connectionUp()
{
    m_ledger.clear();
    m_unreadableAnswerSaid = false;
    if (m_waitingEdits)
        m_waitingEdits->connectionUp();
}

void EditQueue::connectionEnded(bool allAcknowledged)
{
    m_ledger.clear();
    if (m_waitingEdits)
        m_waitingEdits->connectionEnded(allAcknowledged);
}

void EditQueue::answerArrived(QByteArrayView line, bool cut)
{
    wire::AnswerLine read = wire::readAnswerLine(line);
    if (cut && read.read == wire::AnswerLine::Read::Status)
        read.read = wire::AnswerLine::Read::Broken;
    if (read.read == wire::AnswerLine::Read::Other)
        return; // a later server's
    if (read.read == wire::AnswerLine::Read::Broken) {
        // Once a connection: a server that sends nothing else can't fill the log.
        if (!std::exchange(m_unreadableAnswerSaid, true))
            emit logLine(edit_log::unreadableAnswer(line));
        return;
    }
    using Kind = wire::ReturnStatus::Kind;
    using Answer = WaitingEdits::Answer;
    const wire::ReturnStatus &status = read.status;
    const QString name = shownFileName(status.name);
    const ReturnLedger::Match match = m_ledger.answer(status);
    const auto outcome = [&](Answer answer) -> QString {
        if (!m_waitingEdits)
            return {};
        const std::optional<QByteArray> path =
            m_waitingEdits->answered(status.name, match.sentHash, answer, status.reason);
        return path ? QFile::decodeName(*path) : QString();
    };
    const QString account = edit_log::accountName(m_connection().account.value_or(ServerAccount{}));

    switch (status.kind) {
    case Kind::Stored:
    case Kind::Kept: {
        const QString said = status.kind == Kind::Stored
            ? edit_log::answerStored(name)
            : edit_log::answerKept(name, shownFileName(status.keptAs), status.reason);
        if (match.found && !match.sameHash) {
            emit logLine(edit_log::answerOtherBytes(name, account, outcome(Answer::OtherBytes)));
            return;
        }
        // An answer for no return of this connection is said only when it settles an
        // edit that waits here (held on an earlier connection and stored now).
        if (match.found)
            outcome(status.kind == Kind::Stored ? Answer::Stored : Answer::Kept);
        else if (!m_waitingEdits || !m_waitingEdits->arrivedEarlier(status.name, status.sha256))
            return;
        emit logLine(said);
        return;
    }
    case Kind::Held:
        if (!match.found)
            return;
        outcome(Answer::Held);
        emit logLine(edit_log::answerHeld(name, status.reason));
        return;
    case Kind::Refused:
        if (!match.found)
            return;
        emit logLine(edit_log::answerRefused(name, status.reason, outcome(Answer::Refused)));
        return;
    }
}

QList<QByteArray> EditQueue::filesHeldFor(const ServerAccount &account) const
{
    QList<QByteArray> names = filesInEditorsFrom(account);
    if (m_waitingEdits)
        names += m_waitingEdits->openInEditorsFor(account);
    QList<QByteArray> once;
    for (const QByteArray &name : names) {
        if (!once.contains(name))
            once << name;
    }
    return once;
}

void EditQueue::add(ReceivedFile file, QByteArray editor)
{
    const QByteArray recordId = m_waitingEdits ? m_waitingEdits->recordArrival(file) : QByteArray();
    m_waiting.push_back(Edit{++m_lastId, std::move(file), std::move(editor), recordId});
    startWaiting();
    emit filesInEditorsChanged();
}

QList<QByteArray> EditQueue::filesInEditors() const
{
    QList<QByteArray> names;
    for (const Edit &edit : m_running)
        names << edit.file.remoteName;
    for (const Edit &edit : m_waiting)
        names << edit.file.remoteName;
    return names;
}

QList<QByteArray> EditQueue::filesInEditorsFrom(const ServerAccount &account) const
{
    QList<QByteArray> names;
    for (const Edit &edit : m_running) {
        if (edit.file.from == account)
            names << edit.file.remoteName;
    }
    for (const Edit &edit : m_waiting) {
        if (edit.file.from == account)
            names << edit.file.remoteName;
    }
    return names;
}

void EditQueue::startWaiting()
{
    while (editorsRunning() < kMaxRunningEditors && !m_waiting.empty()) {
        Edit edit = std::move(m_waiting.front());
        m_waiting.pop_front();
        const quint64 id = edit.id;
        const QByteArray recordId = edit.recordId;
        m_running.push_back(edit);
        try {
            EditorRun::start(
                this, edit.editor, edit.file.tempPath,
                [this, id](const EditorOutcome &outcome) { return finish(id, outcome); }, edit.file.privateFolder,
                [this, recordId](const ProcessIdentity &editor) {
                    if (m_waitingEdits && !recordId.isEmpty())
                        m_waitingEdits->recordEditor(recordId, editor);
                },
                edit.file.asWritten);
        } catch (const std::system_error &error) {
            // No thread for it (a process limit): as for an editor that can't be
            // started, the file goes back as it came and stays on disk.
            finish(id,
                   EditorOutcome{EditorOutcome::Kind::CouldNotStart, shownText(edit.editor),
                                 errorString(error.code().value())});
        }
    }
}

bool EditQueue::finish(quint64 id, const EditorOutcome &outcome)
{
    const auto found =
        std::find_if(m_running.begin(), m_running.end(), [id](const Edit &edit) { return edit.id == id; });
    if (found == m_running.end())
        return false;
    const Edit edit = std::move(*found);
    m_running.erase(found);
    // The next waiting file starts once this push-back is over, outside it.
    QMetaObject::invokeMethod(
        this, [this] { runGuarded([this] { startWaiting(); }); }, Qt::QueuedConnection);
    const bool mayGo = pushBack(edit.file, edit.recordId, outcome);
    emit filesInEditorsChanged();
    return mayGo;
}

bool EditQueue::pushFileBack(const ReceivedFile &file, const EditorOutcome &outcome)
{
    return pushBack(file, {}, outcome);
}

bool EditQueue::pushBack(const ReceivedFile &file, const QByteArray &recordId, const EditorOutcome &outcome)
{
    const QString shownPath = QFile::decodeName(file.tempPath);
    const QString name = shownFileName(file.remoteName);
    if (outcome.kind == EditorOutcome::Kind::CouldNotStart)
        emit logLine(edit_log::editorNotStarted(outcome.editor, name, outcome.reason));
    else if (outcome.kind == EditorOutcome::Kind::Failed)
        emit logLine(edit_log::editorFailed(outcome));

    PushBackText text;
    const PushBackRead read = readPushBackText(file.tempPath, text);
    switch (read.status) {
    case PushBackStatus::Missing:
        if (m_waitingEdits)
            m_waitingEdits->forget(recordId);
        return true; // nothing there, so nothing to lose
    case PushBackStatus::NotAFile:
        if (m_waitingEdits)
            m_waitingEdits->forget(recordId);
        emit logLine(edit_log::notSent(name, QStringLiteral("not a regular file"), shownPath));
        return false;
    case PushBackStatus::CannotRead:
        if (m_waitingEdits)
            m_waitingEdits->forget(recordId);
        emit logLine(edit_log::notSent(name, QStringLiteral("can't be read: ") + errorString(read.error), shownPath));
        return false;
    case PushBackStatus::TooLong:
    case PushBackStatus::Ready:
        break;
    }
    // The file could be read: whatever becomes of it, the push-back has begun.
    emit logLine(QString::fromLatin1(edit_log::kPushingFileBack));
    if (m_waitingEdits)
        return pushIntoOutbox(file, recordId, outcome, text,
                              read.status == PushBackStatus::TooLong ? read.bodyBytes : 0);
    if (read.status == PushBackStatus::TooLong) {
        emit logLine(edit_log::notSent(name, edit_log::tooLongToSend(read.bodyBytes), shownPath));
        return false;
    }
    const Connection connection = m_connection();
    if (!connection.active) {
        emit logLine(edit_log::notSent(name, QStringLiteral("not connected"), shownPath));
        return false;
    }
    if (!connection.usable) {
        emit logLine(edit_log::notSent(name, QStringLiteral("the connection was lost"), shownPath));
        return false;
    }
    if (connection.account != file.from) {
        emit logLine(edit_log::notSent(name, QStringLiteral("the open connection is not to the account it came from"),
                                       shownPath));
        return false;
    }
    try {
        // Header and body go out in one write: as two small writes, the body would
        // wait for the server's delayed acknowledgement of the header (Nagle), some
        // 40 ms per file. The bytes on the wire are the same.
        m_send(wire::fileReturnHeader(file.remoteName, text.lineCount) + text.body);
    } catch (const SocketError &) {
        // The socket has closed the connection and logged it; the edit stays here.
        emit logLine(edit_log::notSent(name, QStringLiteral("the connection failed while sending it"), shownPath));
        return false;
    }
    switch (outcome.kind) {
    case EditorOutcome::Kind::ReturnedAtOnce:
        // The editor may have handed the file to a program that still has it open:
        // deleting it would leave that program an empty new file to save into.
        emit logLine(edit_log::sentUnchangedAndKept(name, edit_log::returnedAtOnce(outcome.reason), shownPath));
        return false;
    case EditorOutcome::Kind::CouldNotStart:
        // Kept for the user to open by hand.
        emit logLine(edit_log::sentUnchangedAndKept(name, edit_log::kNotStarted, shownPath));
        return false;
    case EditorOutcome::Kind::Ended:
    case EditorOutcome::Kind::Failed:
        break;
    }
    // The server doesn't say whether it stored the return: the temporary file goes
    // only once a copy of what was sent is kept.
    return keepSentCopy(file, text.body);
}

bool EditQueue::pushIntoOutbox(const ReceivedFile &file, const QByteArray &recordId, const EditorOutcome &outcome,
                               const PushBackText &text, qint64 tooLongBytes)
{
    const QString name = shownFileName(file.remoteName);
    if (tooLongBytes > 0 && file.asWritten && fileMatches(file.tempPath, *file.asWritten)) {
        // Left as it came: no edit to keep, and in the outbox it would stay for good
        // (a copy of the server's file, its size again on disk). It stays where it is,
        // as without an outbox.
        m_waitingEdits->forget(recordId);
        emit logLine(edit_log::notSent(name, edit_log::tooLongToSend(tooLongBytes), QFile::decodeName(file.tempPath)));
        return false;
    }
    const QString account = edit_log::accountName(file.from);
    const Connection connection = m_connection();
    const WaitReason reason = tooLongBytes > 0 ? WaitReason::TooLong
        : !connection.active                   ? WaitReason::NotConnected
        : !connection.usable                   ? WaitReason::ConnectionLost
        : connection.account != file.from      ? WaitReason::OtherAccount
                                               : WaitReason::None;
    int error = 0;
    const std::optional<QByteArray> id = m_waitingEdits->keep(recordId, file, reason, error);
    if (!id) {
        // The outbox can't take it (a full disk, say): the edit stays where it is,
        // and goes out now when it can.
        m_waitingEdits->forget(recordId);
        emit logLine(edit_log::notInOutbox(name, QFile::decodeName(m_waitingEdits->directory()), errorString(error),
                                           QFile::decodeName(file.tempPath)));
        if (reason == WaitReason::None) {
            try {
                m_send(wire::fileReturnHeader(file.remoteName, text.lineCount) + text.body);
                keepSentCopy(file, text.body);
            } catch (const SocketError &) {
                emit logLine(edit_log::notSent(name, edit_log::reasonInLine(WaitReason::SendFailed),
                                               QFile::decodeName(file.tempPath)));
            }
        }
        return false;
    }
    const QString keptPath = QFile::decodeName(m_waitingEdits->editPath(*id));
    const bool sent = reason == WaitReason::None && m_waitingEdits->send(*id, text);
    if (reason == WaitReason::TooLong)
        emit logLine(edit_log::tooLongInOutbox(name, edit_log::tooLongToSend(tooLongBytes), keptPath));
    else if (reason != WaitReason::None)
        emit logLine(edit_log::waitsInOutbox(name, edit_log::reasonInLine(reason), account, keptPath));

    // An editor that returned at once may have handed the file to a program that
    // still has it open, and one that could not start leaves it for the user to open
    // by hand: the temporary file stays for them.
    const QString shownPath = QFile::decodeName(file.tempPath);
    const QString why = outcome.kind == EditorOutcome::Kind::ReturnedAtOnce ? edit_log::returnedAtOnce(outcome.reason)
        : outcome.kind == EditorOutcome::Kind::CouldNotStart                ? edit_log::kNotStarted
                                                                            : QString();
    if (!why.isEmpty()) {
        if (sent)
            emit logLine(edit_log::sentUnchangedAndKept(name, why, shownPath));
        else if (reason != WaitReason::TooLong)
            emit logLine(edit_log::unchangedWaitsAndKept(name, why, account, shownPath));
        else
            emit logLine(edit_log::notSent(name, why, shownPath));
        return false;
    }
    // The outbox holds the edit now (and the sent copies what went out).
    return true;
}

bool EditQueue::keepSentCopy(const ReceivedFile &file, const QByteArray &body)
{
    if (!m_sentCopies)
        return true;
    int error = 0;
    if (m_sentCopies->keep(file.from, file.remoteName, body, error))
        return true;
    emit logLine(edit_log::noSentCopy(shownFileName(file.remoteName), QFile::decodeName(m_sentCopies->directory()),
                                      errorString(error), QFile::decodeName(file.tempPath)));
    return false;
}

} // namespace qb
