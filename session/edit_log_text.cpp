/*
 * Words what the log and the list of waiting edits say about a file on its way to an editor and
 * back. The functions build text from their arguments and keep no state; whether a line applies is
 * for the caller to decide. Some return fragments without a capital or full stop, such as
 * reasonInLine() and tooLongToSend(), which fit the brackets of whole lines such as notSent() and
 * waitsInOutbox(). Lines that tell where a file is kept end in its quoted path, with no full stop
 * after it.
 */
#include "session/edit_log_text.h"

#include "base/shell_quoted_path.h"
#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"

#include <algorithm>

namespace qb::edit_log {

// A fragment for the `why` of a line such as sentUnchangedAndKept(). Without advice for this
// editor it falls back to the general hint about a wait option.
QString returnedAtOnce(const QString &advice)
{
    return QStringLiteral("the editor returned at once and may still have it open; ")
        + (advice.isEmpty() ? QStringLiteral("an editor that runs in the background needs its wait option") : advice);
}
// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file. It is set up at program start, so initialisers of globals elsewhere
// must not read it.
const QString kNotStarted = QStringLiteral("its editor could not be started");

// All three values go in with one arg() call, so a file called "A%2.TXT" keeps its name and does
// not swallow the reason. The other lines with several values do the same.
QString notSent(const QString &name, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was not sent (%2); it is kept in %3")
        .arg(name, reason, shellQuotedPath(path));
}

QString sentUnchangedAndKept(const QString &name, const QString &why, const QString &path)
{
    return QStringLiteral("The file %1 was sent back unchanged (%2); it is kept in %3")
        .arg(name, why, shellQuotedPath(path));
}

QString editorNotStarted(const QString &editor, const QString &name, const QString &reason)
{
    return QStringLiteral("Could not start the editor \"%1\" for %2: %3").arg(editor, name, reason);
}

// A signal other than 0 decides the wording, and `status` is then left out: signal 9 gives "was
// ended by signal 9" whatever the status holds.
QString editorFailed(const EditorOutcome &outcome)
{
    QString line = outcome.signal != 0
        ? QStringLiteral("The editor \"%1\" was ended by signal %2")
              .arg(outcome.editor, QString::number(outcome.signal))
        : QStringLiteral("The editor \"%1\" ended with status %2").arg(outcome.editor, QString::number(outcome.status));
    // Appended after arg() has run, so a per cent sign in the reason stays as it is.
    if (!outcome.reason.isEmpty())
        line += QStringLiteral(": ") + outcome.reason;
    return line;
}

// %2 stands twice in the text, and the one argument fills both places. The limit comes from the
// protocol's constant, the same one that tooLongToSend() names.
QString tooLongToGoBack(const QString &name)
{
    return QStringLiteral("The file %1 is too long to be sent back (more than %2 bytes); an edit of it is sent only if "
                          "it is at most %2 bytes, its final LF included")
        .arg(name, QString::number(wire::kMaxReturnBodyBytes));
}

// `bodyBytes` has to count the final LF already, since nothing is added here and the text says it
// is included.
QString tooLongToSend(qint64 bodyBytes)
{
    return QStringLiteral("its return would be %1 bytes, its final LF included, more than the %2 a return can hold")
        .arg(QString::number(bodyBytes), QString::number(wire::kMaxReturnBodyBytes));
}

// Unlike notSent(), this is for an edit that did go out: just the copy failed. The folder that
// could not take it and the path where the file is now are both named.
QString noSentCopy(const QString &name, const QString &folder, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was sent, but no copy of it could be kept in %2 (%3); it is kept in %4")
        .arg(name, shellQuotedPath(folder), reason, shellQuotedPath(path));
}

// Lower-case fragments for the brackets of a line: NotConnected gives "was not sent (not
// connected)" in waitsInOutbox(). reasonInList() has a phrase for each of the same values, so a
// new WaitReason needs an entry in both.
QString reasonInLine(WaitReason reason)
{
    switch (reason) {
    case WaitReason::NotConnected:
        return QStringLiteral("not connected");
    case WaitReason::OtherAccount:
        return QStringLiteral("the open connection is not to the account it came from");
    case WaitReason::ConnectionLost:
        return QStringLiteral("the connection was lost");
    case WaitReason::SendFailed:
        return QStringLiteral("the connection failed while sending it");
    case WaitReason::NotAcknowledged:
        return QStringLiteral("the connection ended before the server had all of it");
    case WaitReason::EndedUnwatched:
        return QStringLiteral("its editor ended while Quillbox was not running");
    case WaitReason::TooLong:
        return QStringLiteral("its return would be more than %1 bytes").arg(wire::kMaxReturnBodyBytes);
    case WaitReason::EditedAgain:
        return QStringLiteral("it was edited again in the outbox");
    case WaitReason::Held:
        return QStringLiteral("the server holds it until it can store it");
    case WaitReason::Refused:
        return QStringLiteral("the server did not take it");
    case WaitReason::OtherBytes:
        return QStringLiteral("the server's answer named other bytes than those sent");
    case WaitReason::NotAnswered:
        return QStringLiteral("the connection ended before the server answered");
    // None means nothing holds the edit back, so it leaves the switch for "being sent". With no
    // default, a compiler that checks switches can report a value that was forgotten.
    case WaitReason::None:
        break;
    }
    return QStringLiteral("being sent");
}

// Whole phrases that stand alone in a row of the list, some with what the user can do.
// `serverReason` shows up for Held and Refused; for other reasons it is ignored.
QString reasonInList(WaitReason reason, const QByteArray &serverReason)
{
    // The space and brackets belong to the inserted piece, so an empty reason leaves no gap or
    // "()" behind. "disk full" makes "The server holds it until it can store it (disk full)".
    // Latin-1 gives every byte a character, so no reason can fail to decode.
    const QString because =
        serverReason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(QString::fromLatin1(serverReason));
    switch (reason) {
    case WaitReason::NotConnected:
        return QStringLiteral("Its editor ended while Quillbox was not connected");
    case WaitReason::OtherAccount:
        return QStringLiteral("Its editor ended while Quillbox was connected to another account");
    case WaitReason::ConnectionLost:
        return QStringLiteral("Its editor ended after the connection was lost");
    case WaitReason::SendFailed:
        return QStringLiteral("The connection failed while it was sent");
    case WaitReason::NotAcknowledged:
        return QStringLiteral("The connection ended before the server had all of it");
    case WaitReason::EndedUnwatched:
        return QStringLiteral("Its editor ended while Quillbox was not running");
    case WaitReason::TooLong:
        return QStringLiteral("Too long to be sent (more than %1 bytes): save a copy of it")
            .arg(wire::kMaxReturnBodyBytes);
    case WaitReason::EditedAgain:
        return QStringLiteral("Edited again here: it goes out with Send now, or on the next connection");
    case WaitReason::Held:
        return QStringLiteral("The server holds it until it can store it%1").arg(because);
    case WaitReason::Refused:
        return QStringLiteral("The server did not take it%1: it goes again only with Send now").arg(because);
    case WaitReason::OtherBytes:
        return QStringLiteral("The server's answer named other bytes than those sent: it goes again on the next "
                              "connection");
    case WaitReason::NotAnswered:
        return QStringLiteral("The connection ended before the server said it stored it");
    case WaitReason::None:
        break;
    }
    return QStringLiteral("Being sent");
}

QString sentAwaitingAnswer()
{
    return QStringLiteral("Sent: waiting for the server to say it stored it");
}

QString accountName(const ServerAccount &account)
{
    constexpr quint16 kUsualPort = 4006;
    QString name = account.user + QLatin1Char('@') + account.host;
    if (account.port != kUsualPort)
        name += QStringLiteral(":%1").arg(account.port);
    return name;
}

// `account` is text ready for display, in the form accountName() makes. The line promises a later
// sending, so an edit over the size limit belongs in tooLongInOutbox() instead.
QString waitsInOutbox(const QString &name, const QString &reason, const QString &account, const QString &path)
{
    return QStringLiteral("The edited file %1 was not sent (%2); it will be sent on the next connection of %3, and "
                          "waits in %4")
        .arg(name, reason, account, shellQuotedPath(path));
}

QString tooLongInOutbox(const QString &name, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 can't be sent (%2); Waiting edits keeps it until it is saved elsewhere "
                          "or discarded, in %3")
        .arg(name, reason, shellQuotedPath(path));
}

// Here `path` lies where the edit stayed, not in `folder`: the folder is named to show which
// outbox failed, the path to show where to find the edit.
QString notInOutbox(const QString &name, const QString &folder, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 could not be put in the outbox %2 (%3); it is kept in %4")
        .arg(name, shellQuotedPath(folder), reason, shellQuotedPath(path));
}

// The file itself is not lost, and its editor goes on. What is missing is the record, which
// matters if Quillbox ends first, so the line warns and names no path.
QString arrivalNotRecorded(const QString &name, const QString &folder, const QString &reason)
{
    return QStringLiteral("The file %1 could not be recorded in the outbox %2 (%3): should Quillbox end before its "
                          "editor does, its edit will not be found at the next start")
        .arg(name, shellQuotedPath(folder), reason);
}

QString unchangedWaitsAndKept(const QString &name, const QString &why, const QString &account, const QString &path)
{
    // The account comes before the reason in the sentence, so arg() takes them the other way round
    // than the parameters do. Swapping either order alone would put the account in the brackets.
    return QStringLiteral("The file %1 goes back unchanged on the next connection of %2 (%3); it is kept in %4")
        .arg(name, account, why, shellQuotedPath(path));
}

QString sendingKept(const QString &name, const QString &since)
{
    return QStringLiteral("Sending the edit of %1 kept since %2.").arg(name, since);
}

// For a connection that ended before the server had the whole edit. notAnswered() is for the later
// stage, when what is missing is the server's word that it stored the edit.
QString notAcknowledged(const QString &name, const QString &account)
{
    return QStringLiteral("The edit of %1 went out, but the connection ended before the server had all of it; it "
                          "will be sent again on the next connection of %2.")
        .arg(name, account);
}

QString foundAtStart(const QString &name, const QString &account)
{
    return QStringLiteral("The edit of %1 from an earlier run of Quillbox waits in the outbox; it will be sent on "
                          "the next connection of %2.")
        .arg(name, account);
}

QString stillInEditorAtStart(const QString &name, const QString &account)
{
    return QStringLiteral("The file %1 is still open in an editor that an earlier run of Quillbox started; its edit "
                          "will be sent on the next connection of %2 once the editor ends.")
        .arg(name, account);
}

QString unreadableRecord(const QString &path)
{
    return QStringLiteral("A record of the outbox can't be read and is left as it is: %1").arg(shellQuotedPath(path));
}

// `most` is the caller's limit and is only shown here; neither the count nor the closing of the
// connection is done by this function.
QString tooManyFilesHeld(const QString &name, qsizetype most)
{
    return QStringLiteral("The file %1 was not taken: %2 files from servers are open in an editor or waiting for one, "
                          "the most Quillbox holds, so the connection is closed.")
        .arg(name, QString::number(most));
}

QString foreignRecord(const QString &path)
{
    return QStringLiteral("A record of the outbox belongs to another user and is left as it is: %1")
        .arg(shellQuotedPath(path));
}

// One name takes "its edit", several take "their edits", joined as "A.TXT, B.TXT". An empty list
// would fall to the second text with nothing after the colon, so call it with at least one name.
QString stillOpenAtDisconnect(const QStringList &names, const QString &account)
{
    return names.size() == 1
        ? QStringLiteral("Still open in an editor: %1; its edit will be sent on the next connection of %2.")
              .arg(names.first(), account)
        : QStringLiteral("Still open in an editor: %1; their edits will be sent on the next connection of %2.")
              .arg(names.join(QStringLiteral(", ")), account);
}

QString answerStored(const QString &name)
{
    return QStringLiteral("The server stored %1.").arg(name);
}

// The known words are compared exactly, in lower case, and become a clause for the brackets:
// "gone" reads "the file is no longer on the server". A word not in this chain is shown as the
// server sent it, so a newer one still reaches the user.
QString answerKept(const QString &name, const QString &keptAs, const QByteArray &why)
{
    const QString because = why == "changed" ? QStringLiteral("the file changed on the server while you edited it")
        : why == "read-only"                 ? QStringLiteral("the file on the server can no longer be written")
        : why == "gone"                      ? QStringLiteral("the file is no longer on the server")
        : why == "early"                     ? QStringLiteral("the edit came back before the whole file had been sent")
        : why == "not-out"
        ? QStringLiteral("the server was not waiting for it: it had forgotten sending the file, or the edit came twice")
        : QString::fromLatin1(why);
    return QStringLiteral("The server kept your edit of %1 as %2 (%3).").arg(name, keptAs, because);
}

QString answerHeld(const QString &name, const QByteArray &reason)
{
    return QStringLiteral("The server holds %1 until it can store it (%2).").arg(name, QString::fromLatin1(reason));
}

// An empty `path` means that no outbox file holds the edit: the line then ends in a full stop and
// offers no Send now. Otherwise it ends in the path.
QString answerRefused(const QString &name, const QByteArray &reason, const QString &path)
{
    const QString refused =
        QStringLiteral("The server did not take your edit of %1 (%2)").arg(name, QString::fromLatin1(reason));
    if (path.isEmpty())
        return refused + QLatin1Char('.');
    // arg() here works on the second literal alone, before the joining. Run on the joined text, it
    // could replace a "%1" that came in with the name or the server's reason.
    return refused
        + QStringLiteral("; Waiting edits keeps it until it is sent again with Send now, saved elsewhere or "
                         "discarded, in %1")
              .arg(shellQuotedPath(path));
}

// Built like answerRefused(), with the shared beginning first and the ending chosen by `path`.
// `account` appears only when the edit waits in the outbox, as there is otherwise nothing to send
// again.
QString answerOtherBytes(const QString &name, const QString &account, const QString &path)
{
    const QString other = QStringLiteral("The server's answer for %1 names other bytes than those of the edit sent, "
                                         "so it may not hold your edit")
                              .arg(name);
    if (path.isEmpty())
        return other + QLatin1Char('.');
    return other
        + QStringLiteral("; the edit will be sent again on the next connection of %1, and waits in %2")
              .arg(account, shellQuotedPath(path));
}

// The server may or may not have stored the edit, so the text claims neither and says that it goes
// out again.
QString notAnswered(const QString &name, const QString &account)
{
    return QStringLiteral("The edit of %1 went out, but the connection ended before the server said it stored it; "
                          "it will be sent again on the next connection of %2.")
        .arg(name, account);
}

// Takes a line that did not parse, so it may hold any bytes and be of any length. It passes
// through shownFileName() before it enters the log.
QString unreadableAnswer(QByteArrayView line)
{
    constexpr qsizetype kShownBytes = 200;
    // Cut before the conversion, so a huge line costs no more than 200 bytes of work. first() must
    // not be asked for more than the view holds, which std::min sees to; an empty line gives an
    // empty view.
    QString shown = shownFileName(line.first(std::min(line.size(), kShownBytes)));
    // Looks at the bytes of the line, not at the length of `shown`, which the conversion may
    // change. 200 bytes stand without dots; 201 get them.
    if (line.size() > kShownBytes)
        shown += QStringLiteral("...");
    return QStringLiteral("The server sent an answer that can't be read, and it was passed over (as is any other on "
                          "this connection): %1")
        .arg(shown);
}

} // namespace qb::edit_log
