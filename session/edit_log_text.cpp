#include "session/edit_log_text.h"

#include "protocol/wire_protocol.h"

namespace qb::edit_log {

const QString kReturnedAtOnce = QStringLiteral(
    "the editor returned at once and may still have it open; an editor that runs in the background needs its "
    "wait option");
const QString kNotStarted = QStringLiteral("its editor could not be started");

QString notSent(const QString &name, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was not sent (%2); it is kept in %3").arg(name, reason, path);
}

QString sentUnchangedAndKept(const QString &name, const QString &why, const QString &path)
{
    return QStringLiteral("The file %1 was sent back unchanged (%2); it is kept in %3").arg(name, why, path);
}

QString editorNotStarted(const QString &editor, const QString &name, const QString &reason)
{
    return QStringLiteral("Could not start the editor \"%1\" for %2: %3").arg(editor, name, reason);
}

QString editorFailed(const EditorOutcome &outcome)
{
    QString line = outcome.signal != 0
        ? QStringLiteral("The editor \"%1\" was ended by signal %2").arg(outcome.editor).arg(outcome.signal)
        : QStringLiteral("The editor \"%1\" ended with status %2").arg(outcome.editor).arg(outcome.status);
    if (!outcome.reason.isEmpty())
        line += QStringLiteral(": ") + outcome.reason;
    return line;
}

QString tooLongToGoBack(const QString &name)
{
    return QStringLiteral("The file %1 is too long to be sent back (more than %2 bytes); an edit of it is sent only if "
                          "it is at most %2 bytes, its final LF included")
        .arg(name)
        .arg(wire::kMaxReturnBodyBytes);
}

QString tooLongToSend(qint64 bodyBytes)
{
    return QStringLiteral("its return would be %1 bytes, its final LF included, more than the %2 a return can hold")
        .arg(bodyBytes)
        .arg(wire::kMaxReturnBodyBytes);
}

QString noSentCopy(const QString &name, const QString &folder, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was sent, but no copy of it could be kept in %2 (%3); it is kept in %4")
        .arg(name, folder, reason, path);
}

} // namespace qb::edit_log
