#pragma once
// The lines of the log that the edit queue adds of its own. Every file that stays on
// disk gets one that names it and ends in its path, so that the path can be taken
// from the end of the line whatever characters it holds. Paths stand as a shell
// reads them (shellQuotedPath()): "$" in TMP1.$$$ puts them in single quotes.
#include "session/editor_run.h"
#include "session/outbox_record.h"
#include "session/server_account.h"

#include <QString>
#include <QStringList>

namespace qb::edit_log {

inline constexpr char kPushingFileBack[] = "Pushing file back.";

// The reasons the editor gives for a file that goes back unchanged and stays.
// `advice`: how to make this editor wait, when that is known.
QString returnedAtOnce(const QString &advice);
extern const QString kNotStarted;

QString notSent(const QString &name, const QString &reason, const QString &path);
QString sentUnchangedAndKept(const QString &name, const QString &why, const QString &path);
QString editorNotStarted(const QString &editor, const QString &name, const QString &reason);
QString editorFailed(const EditorOutcome &outcome);
// A header refused because `most` files are already open in an editor or waiting.
QString tooManyFilesHeld(const QString &name, qsizetype most);
// After "File received." for a file whose return as it came would pass the limit.
QString tooLongToGoBack(const QString &name);
// The reason of notSent() for an edit whose return would take `bodyBytes`.
QString tooLongToSend(qint64 bodyBytes);
QString noSentCopy(const QString &name, const QString &folder, const QString &reason, const QString &path);

// Why an edit waits, as the lines about it say it ("not connected") and as the list
// of waiting edits says it (a whole phrase). `serverReason`: the server's own words,
// for an edit it holds or did not take.
QString reasonInLine(WaitReason reason);
QString reasonInList(WaitReason reason, const QByteArray &serverReason = {});
// In the list: an edit sent to a server that answers every return, no answer yet.
QString sentAwaitingAnswer();

// The account as the lines of the outbox name it: "alice@files.example", with its
// port when that is not the usual one.
QString accountName(const ServerAccount &account);

// An edit kept in the outbox instead of going out now; `path` is its file there.
QString waitsInOutbox(const QString &name, const QString &reason, const QString &account, const QString &path);
// An edit the protocol can't carry, kept in the outbox until the user takes it out.
QString tooLongInOutbox(const QString &name, const QString &reason, const QString &path);
// An edit the outbox could not take (a full disk): it stays at `path`.
QString notInOutbox(const QString &name, const QString &folder, const QString &reason, const QString &path);
// A file whose arrival could not be recorded: an edit of it is not found after a crash.
QString arrivalNotRecorded(const QString &name, const QString &folder, const QString &reason);
// A file that goes back unchanged later and stays at `path` for an editor that may
// still have it.
QString unchangedWaitsAndKept(const QString &name, const QString &why, const QString &account, const QString &path);
// An edit of the outbox going out on a new connection of its account.
QString sendingKept(const QString &name, const QString &since);
QString notAcknowledged(const QString &name, const QString &account);
// At the start: what an earlier run of Quillbox left.
QString foundAtStart(const QString &name, const QString &account);
QString stillInEditorAtStart(const QString &name, const QString &account);
QString unreadableRecord(const QString &path);
QString foreignRecord(const QString &path);
// After Disconnect, for the files of its account still open in an editor.
QString stillOpenAtDisconnect(const QStringList &names, const QString &account);

// What a server that answers every return (quillbox/2) said of one. `path`: where the
// edit stays in the outbox, or empty when it is in none.
QString answerStored(const QString &name);
// `why`: the server's word for it (changed, read-only, gone, early, not-out, ...).
QString answerKept(const QString &name, const QString &keptAs, const QByteArray &why);
QString answerHeld(const QString &name, const QByteArray &reason);
QString answerRefused(const QString &name, const QByteArray &reason, const QString &path);
// A STORED or KEPT whose hash is not that of the body sent.
QString answerOtherBytes(const QString &name, const QString &account, const QString &path);
// Sent, but its connection ended before the server said it stored it.
QString notAnswered(const QString &name, const QString &account);
// The first answer line of a connection that does not read.
QString unreadableAnswer(QByteArrayView line);

} // namespace qb::edit_log
