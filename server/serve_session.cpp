#include "server/serve_session.h"

#include "server/conflict_file.h"
#include "server/file_store.h"
#include "platform/ascii.h"
#include "server/log_text.h"

#include <algorithm>

namespace qb::serve {

namespace {

// The largest file that can come back whole: a return body holds at most this many
// bytes of text plus a final LF.
constexpr qsizetype kLargestReturnableFile = wire::kMaxReturnBodyBytes - 1;

// Input is taken in slices of this size, so that one huge call can't make the
// session hold more than a slice beyond its limits.
constexpr qsizetype kSliceBytes = 64 * 1024;

void log(SessionActions &out, QByteArray line)
{
    out.push_back({SessionAction::Kind::Log, std::move(line), {}});
}

// How much of the first word of an ignored line is shown.
constexpr qsizetype kShownWordBytes = 32;

QByteArray quoted(QByteArrayView bytes, qsizetype maxBytes = 80)
{
    return '"' + printable(bytes, maxBytes) + '"';
}

QByteArray lines(qint64 n)
{
    return QByteArray::number(n) + (n == 1 ? " line" : " lines");
}

void wipe(QByteArray &bytes)
{
    std::fill(bytes.begin(), bytes.end(), '\0');
}

} // namespace

qint32 lineCount(QByteArrayView contents)
{
    const qsizetype count = contents.count('\n')
        + (!contents.isEmpty() && !contents.endsWith('\n') ? 1 : 0);
    return qint32(count); // a pushed file is at most kMaxPushBytes long
}

QByteArray pushMessage(QByteArrayView name, QByteArrayView contents)
{
    QByteArray message = qb::wire::filePushHeader(name, lineCount(contents));
    message.reserve(message.size() + contents.size() + 1);
    message.append(contents);
    if (!contents.isEmpty() && !contents.endsWith('\n'))
        message.append('\n');
    return message;
}

ServeSession::ServeSession(ServedFiles files, SessionOrigin origin, SessionLimits limits)
    : m_files(std::move(files))
    , m_origin(std::move(origin))
    , m_limits(limits)
{
}

SessionActions ServeSession::receive(QByteArrayView bytes)
{
    SessionActions out;
    while (!bytes.isEmpty() && m_state != State::Closed) {
        const QByteArrayView slice = bytes.first(qMin(bytes.size(), kSliceBytes));
        bytes = bytes.sliced(slice.size());
        m_input.append(slice);
        SessionActions step = process();
        out.insert(out.end(), std::make_move_iterator(step.begin()),
                   std::make_move_iterator(step.end()));
    }
    return out;
}

SessionActions ServeSession::loginChecked(bool accepted)
{
    if (m_state != State::CheckingLogin)
        return {};
    if (!accepted) {
        SessionActions out;
        m_state = State::Closed;
        m_input.clear();
        log(out, "Log-in refused");
        out.push_back({SessionAction::Kind::RejectLogin, {}, {}});
        return out;
    }
    m_state = State::Ready;
    SessionActions out;
    log(out, "Logged in as " + quoted(m_user));
    SessionActions rest = process();
    out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return out;
}

SessionActions ServeSession::connectionClosed()
{
    SessionActions out;
    if (m_state == State::ReadingReturn && m_returnAccepted) {
        log(out, "Connection closed in the middle of the return of " + quoted(m_returnName) + " ("
                     + QByteArray::number(m_linesRead) + " of " + lines(m_returnLines)
                     + "); the file is left as it was");
    }
    m_state = State::Closed;
    m_input.clear();
    m_returnBody.clear();
    return out;
}

SessionActions ServeSession::process()
{
    SessionActions out;
    while (m_state != State::Closed) {
        const qsizetype pending = m_input.size() - m_consumed;
        if (m_state == State::CheckingLogin) {
            if (pending > m_limits.maxLineBytes)
                cutOff("Sent more than " + QByteArray::number(m_limits.maxLineBytes)
                           + " bytes before its log-in was checked",
                       out);
            break;
        }
        if (m_state == State::ReadingReturn) {
            readReturnBody(out);
            if (m_state == State::ReadingReturn)
                break; // waiting for more of the body
            continue;
        }

        QByteArray line;
        if (!takeLine(&line)) {
            if (pending > m_limits.maxLineBytes)
                cutOff("Sent a line longer than " + QByteArray::number(m_limits.maxLineBytes)
                           + " bytes",
                       out);
            break;
        }
        if (line.size() > m_limits.maxLineBytes) {
            cutOff("Sent a line longer than " + QByteArray::number(m_limits.maxLineBytes) + " bytes",
                   out);
            break;
        }
        if (m_state == State::AwaitingLogin)
            handleLoginLine(line, out);
        else
            handleCommand(line, out);
    }

    if (m_state == State::Closed) {
        m_input.clear();
        m_consumed = m_scanned = 0;
    } else if (m_consumed > 0) {
        m_input.remove(0, m_consumed);
        m_scanned -= m_consumed;
        m_consumed = 0;
    }
    return out;
}

bool ServeSession::takeLine(QByteArray *line)
{
    const qsizetype end = m_input.indexOf('\n', qMax(m_consumed, m_scanned));
    if (end < 0) {
        m_scanned = m_input.size();
        return false;
    }
    *line = m_input.mid(m_consumed, end - m_consumed);
    m_consumed = m_scanned = end + 1;
    return true;
}

void ServeSession::handleLoginLine(QByteArray &line, SessionActions &out)
{
    // The password is in there: leave no copy of it in the input buffer or here.
    std::fill(m_input.begin(), m_input.begin() + m_consumed, '\0');

    const qsizetype space = line.indexOf(' ');
    if (space < 0) {
        wipe(line);
        m_state = State::Closed;
        log(out, "Log-in refused (the first line is no log-in line)");
        out.push_back({SessionAction::Kind::RejectLogin, {}, {}});
        return;
    }
    m_state = State::CheckingLogin;
    m_user = line.first(space);
    out.push_back({SessionAction::Kind::VerifyLogin, m_user, line.sliced(space + 1)});
    wipe(line);
}

void ServeSession::handleCommand(const QByteArray &line, SessionActions &out)
{
    if (line == "PUSH") {
        if (m_pushRequested) {
            ignore("a second push request", out);
            return;
        }
        m_pushRequested = true;
        const ServedFiles::Listing listing = m_files.list();
        for (const QByteArray &skipped : listing.skipped)
            log(out, skipped);
        m_toPush = listing.files;
        if (m_toPush.isEmpty()) {
            log(out, "Push request: there are no files to push");
            return;
        }
        log(out, "Push request: " + QByteArray::number(m_toPush.size())
                     + (m_toPush.size() == 1 ? " file" : " files") + " to push, one at a time");
        pushNext(out);
        return;
    }
    if (line.startsWith("PUT ")) {
        handleReturnHeader(line, out);
        return;
    }
    // The text may be anything, a password sent again included: only its first word
    // goes to the log, and the length tells the rest.
    const qsizetype blank = std::find_if(line.begin(), line.end(), isAsciiSpace) - line.begin();
    ignore("a line of " + QByteArray::number(line.size()) + (line.size() == 1 ? " byte" : " bytes")
               + " starting " + quoted(QByteArrayView(line).first(blank), kShownWordBytes),
           out);
}

void ServeSession::handleReturnHeader(const QByteArray &line, SessionActions &out)
{
    const std::optional<qb::wire::FileReturnHeader> header = qb::wire::parseFileReturnHeader(line);
    if (!header) {
        // Without a count the body can't be told from commands that follow it.
        cutOff("Sent an unreadable file return header " + quoted(line), out);
        return;
    }
    // Each line takes at least its LF, so a body within the byte limit can't hold
    // more lines than that limit either.
    if (header->count > m_limits.maxReturnBytes) {
        cutOff("Announced a return of " + quoted(header->name) + " with " + lines(header->count)
                   + ", more than a return can hold",
               out);
        return;
    }
    const bool awaited = m_awaited.contains(header->name);
    if (header->count == 0) {
        ignore("a return of " + quoted(header->name) + " without lines", out);
        return;
    }
    if (!awaited)
        ignore("the return of " + quoted(header->name)
                   + ": no such file is awaited on this connection",
               out);

    m_state = State::ReadingReturn;
    m_returnName = header->name;
    m_returnAccepted = awaited;
    m_returnLines = header->count;
    m_linesRead = 0;
    m_returnBytes = 0;
    m_returnBody.clear();
}

void ServeSession::readReturnBody(SessionActions &out)
{
    while (m_linesRead < m_returnLines) {
        const qsizetype from = qMax(m_consumed, m_scanned);
        const qsizetype end = m_input.indexOf('\n', from);
        const qsizetype taken = (end < 0 ? m_input.size() : end + 1) - m_consumed;
        if (m_returnBytes + taken > m_limits.maxReturnBytes) {
            cutOff("Sent more than " + QByteArray::number(m_limits.maxReturnBytes)
                       + " bytes in the return of " + quoted(m_returnName),
                   out);
            return;
        }
        if (end < 0) {
            m_scanned = m_input.size();
            return; // the rest of this line is still to come
        }
        if (m_returnAccepted)
            m_returnBody.append(QByteArrayView(m_input).sliced(m_consumed, taken));
        m_returnBytes += taken;
        m_consumed = m_scanned = end + 1;
        ++m_linesRead;
    }
    finishReturn(out);
}

void ServeSession::finishReturn(SessionActions &out)
{
    m_state = State::Ready;
    if (!m_returnAccepted)
        return;

    storeReturn(m_returnName, out);
    m_returnBody.clear();

    pushNext(out);
    if (m_awaited.isEmpty() && m_toPush.isEmpty())
        log(out, "Every file pushed on this connection is back");
}

void ServeSession::storeReturn(const QByteArray &name, SessionActions &out)
{
    const PushedFile pushed = m_awaited.take(name);
    const QByteArray received = "Received " + printable(name) + " (" + lines(m_returnLines) + ")";
    if (contentHash(m_returnBody) == pushed.snapshot.hash) {
        // Whatever happened to the file since, this return holds no edit to keep.
        log(out, received + ", unchanged; nothing to write");
        return;
    }
    const DiskState disk = compareWithDisk(pushed.path, pushed.snapshot);
    if (disk == DiskState::AsSnapshot) {
        if (const Result<> replaced = replaceFile(pushed.path, m_returnBody))
            log(out, received);
        else
            log(out, "Could not replace " + printable(name) + ": " + replaced.reason());
        return;
    }

    const QByteArray what = "Conflict: " + printable(name)
        + (disk == DiskState::Changed ? " changed" : " is no longer a regular file")
        + " since it was pushed on this connection";
    const Result<QByteArray> kept = keepBeside(pushed.path, m_returnBody, {m_origin.clock(), m_origin.peer});
    if (kept)
        log(out, what + "; its return (" + lines(m_returnLines) + ") is kept beside it as "
                     + printable(*kept, 512));
    else
        log(out, what + ", and its return (" + lines(m_returnLines)
                     + ") could not be kept beside it: " + kept.reason());
}

void ServeSession::pushNext(SessionActions &out)
{
    while (m_awaited.isEmpty() && !m_toPush.isEmpty()) {
        const ServedFile file = m_toPush.takeFirst();
        const Result<SnapshotRead> read = readServedFile(file.path);
        if (!read) {
            log(out, "Can't push " + printable(file.name) + ": " + read.reason());
            continue;
        }
        const QByteArray &contents = read->contents;
        out.push_back({SessionAction::Kind::Send, pushMessage(file.name, contents), {}});
        m_awaited.insert(file.name, {file.path, read->snapshot});
        log(out, "Pushed " + printable(file.name) + " (" + lines(lineCount(contents)) + ")");
        if (contents.size() > kLargestReturnableFile)
            log(out, "Note: " + printable(file.name) + " has " + QByteArray::number(contents.size())
                         + " bytes; the client returns at most "
                         + QByteArray::number(kLargestReturnableFile));
    }
}

void ServeSession::ignore(const QByteArray &what, SessionActions &out)
{
    ++m_ignoredLines;
    if (m_ignoredLines <= m_limits.maxLoggedIgnoredLines)
        log(out, "Ignored " + what);
    else if (m_ignoredLines == m_limits.maxLoggedIgnoredLines + 1)
        log(out, "Ignored more input; further ignored lines from this client are not logged");
}

void ServeSession::cutOff(const QByteArray &why, SessionActions &out)
{
    log(out, why + "; closing the connection");
    m_state = State::Closed;
    m_returnBody.clear();
    out.push_back({SessionAction::Kind::Close, {}, {}});
}

} // namespace qb::serve
