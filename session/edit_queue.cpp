#include "session/edit_queue.h"

#include "base/error_text.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "protocol/push_back_text.h"
#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"
#include "session/edit_log_text.h"

#include <QFile>

#include <algorithm>
#include <system_error>

namespace qb {

EditQueue::EditQueue(SendReturn send, CurrentConnection connection, QObject *parent)
    : QObject(parent),
      m_send(std::move(send)),
      m_connection(std::move(connection))
{
}

EditQueue::~EditQueue() = default;

void EditQueue::keepSentCopiesIn(const QByteArray &directory)
{
    m_sentCopies = std::make_unique<SentCopies>(directory);
    m_sentCopies->prune();
}

void EditQueue::add(ReceivedFile file, QString editor)
{
    m_waiting.push_back(Edit{++m_lastId, std::move(file), std::move(editor)});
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

void EditQueue::startWaiting()
{
    while (m_running.size() < size_t(kMaxRunningEditors) && !m_waiting.empty()) {
        Edit edit = std::move(m_waiting.front());
        m_waiting.pop_front();
        const quint64 id = edit.id;
        m_running.push_back(edit);
        try {
            EditorRun::start(
                this, edit.editor, edit.file.tempPath,
                [this, id](const EditorOutcome &outcome) { return finish(id, outcome); }, edit.file.privateFolder);
        } catch (const std::system_error &error) {
            // No thread for it (a process limit): as for an editor that can't be
            // started, the file goes back as it came and stays on disk.
            finish(id,
                   EditorOutcome{EditorOutcome::Kind::CouldNotStart, edit.editor, errorString(error.code().value())});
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
    const bool mayGo = pushFileBack(edit.file, outcome);
    emit filesInEditorsChanged();
    return mayGo;
}

bool EditQueue::pushFileBack(const ReceivedFile &file, const EditorOutcome &outcome)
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
        return true; // nothing there, so nothing to lose
    case PushBackStatus::NotAFile:
        emit logLine(edit_log::notSent(name, QStringLiteral("not a regular file"), shownPath));
        return false;
    case PushBackStatus::CannotRead:
        emit logLine(edit_log::notSent(name, QStringLiteral("can't be read: ") + errorString(read.error), shownPath));
        return false;
    case PushBackStatus::TooLong:
    case PushBackStatus::Ready:
        break;
    }
    // The file could be read: whatever becomes of it, the push-back has begun.
    emit logLine(QString::fromLatin1(edit_log::kPushingFileBack));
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
        emit logLine(edit_log::sentUnchangedAndKept(name, edit_log::kReturnedAtOnce, shownPath));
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
