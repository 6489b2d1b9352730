#pragma once
// The lines of the log that the edit queue adds of its own. Every file that stays on
// disk gets one that names it and ends in its path, so that the path can be taken
// from the end of the line whatever characters it holds.
#include "session/editor_run.h"

#include <QString>

namespace qb::edit_log {

inline constexpr char kPushingFileBack[] = "Pushing file back.";

// The reasons the editor gives for a file that goes back unchanged and stays.
extern const QString kReturnedAtOnce;
extern const QString kNotStarted;

QString notSent(const QString &name, const QString &reason, const QString &path);
QString sentUnchangedAndKept(const QString &name, const QString &why, const QString &path);
QString editorNotStarted(const QString &editor, const QString &name, const QString &reason);
QString editorFailed(const EditorOutcome &outcome);
// After "File received." for a file whose return as it came would pass the limit.
QString tooLongToGoBack(const QString &name);
// The reason of notSent() for an edit whose return would take `bodyBytes`.
QString tooLongToSend(qint64 bodyBytes);
QString noSentCopy(const QString &name, const QString &folder, const QString &reason, const QString &path);

} // namespace qb::edit_log
