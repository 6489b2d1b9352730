#include "server/serve_session.h"

#include "base/ascii.h"
#include "base/secure_wipe.h"
#include "server/log_text.h"

#include <algorithm>

namespace qb::serve {

namespace {

// Input is taken in slices of this size, so that one huge call can't make the
// session hold more than a slice beyond its limits.
constexpr qsizetype kSliceBytes = 64 * 1024;

// How much of the first word of an ignored line is shown.
constexpr qsizetype kShownWordBytes = 32;

// The reference points into `out`, so fill the action in before adding another.
SessionAction &add(SessionActions &out, SessionAction::Kind kind)
{
    out.emplace_back().kind = kind;
    return out.back();
}

void log(SessionActions &out, QByteArray line)
{
    add(out, SessionAction::Kind::Log).bytes = std::move(line);
}

void append(SessionActions &out, SessionActions more)
{
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

QByteArray quoted(QByteArrayView bytes, qsizetype maxBytes = 80)
{
    return '"' + printable(bytes, maxBytes) + '"';
}

QByteArray lines(qint64 n)
{
    return QByteArray::number(n) + (n == 1 ? " line" : " lines");
}

} // namespace

ServeSession::ServeSession(ServedCatalog &catalog, OutFiles &out, quint64 connection, SessionOrigin origin,
                           SessionLimits limits)
    : m_catalog(catalog),
      m_out(out),
      m_connection(connection),
      m_origin(std::move(origin)),
      m_limits(limits)
{
}

SessionActions ServeSession::receive(QByteArrayView bytes)
{
    SessionActions out;
    while (!bytes.isEmpty() && m_state != State::Closed) {
        // process() runs after each slice, so the limits are checked before more is buffered. Once
        // the session is closed, the rest of the bytes is dropped.
        const QByteArrayView slice = bytes.first(qMin(bytes.size(), kSliceBytes));
        bytes = bytes.sliced(slice.size());
        m_input.append(slice);
        append(out, process());
    }
    return out;
}

SessionActions ServeSession::loginChecked(bool accepted)
{
    if (m_state != State::CheckingLogin)
        return {};
    SessionActions out;
    if (!accepted) {
        m_state = State::Closed;
        m_input.clear();
        log(out, "Log-in refused");
        add(out, SessionAction::Kind::RejectLogin);
        return out;
    }
    m_state = State::Ready;
    m_loginAt = m_origin.clock();
    log(out, "Logged in as " + quoted(m_user));
    append(out, process());
    return out;
}

SessionActions ServeSession::pushSent()
{
    SessionActions out;
    if (!m_pushing || !m_pushing->finished())
        return out;
    const std::shared_ptr<PushStream> sent = std::move(m_pushing);
    m_out.pushSent(m_user, sent->name(), m_connection, sent->snapshot());
    if (sent->changedWhileSent())
        log(out,
            printable(sent->name())
                + " changed while it was pushed; what went out is not the file as it is, so "
                  "its return will be kept beside it");
    if (m_state == State::Ready || m_state == State::ReadingReturn)
        pushNext(out); // room for another, with --at-once
    return out;
}

SessionActions ServeSession::storeDone(const ReturnAnswer &answer)
{
    SessionActions out;
    if (m_state != State::Storing)
        return out;
    m_state = State::Ready;
    this->answer(answer, out);
    pushNext(out);
    append(out, process());
    return out;
}

SessionActions ServeSession::answerLater(const ReturnAnswer &answer)
{
    SessionActions out;
    if (m_state != State::Closed)
        this->answer(answer, out);
    return out;
}

SessionActions ServeSession::wake()
{
    SessionActions out;
    // During the log-in nothing may be pushed yet, and in Storing the push is left to storeDone().
    if (m_state == State::Ready || m_state == State::ReadingReturn)
        pushNext(out);
    return out;
}

std::optional<std::chrono::system_clock::time_point> ServeSession::wakeAt() const
{
    const bool looking = m_pushRequested && (m_state == State::Ready || m_state == State::ReadingReturn)
        && outHere() < atOnce() && !m_pushing;
    return looking ? m_wakeAt : std::nullopt;
}

SessionActions ServeSession::connectionClosed()
{
    SessionActions out;
    if (m_state == State::ReadingReturn && m_returnOut) {
        log(out,
            "Connection closed in the middle of the return of " + quoted(m_returnName) + " ("
                + QByteArray::number(m_linesRead) + " of " + lines(m_returnLines) + "); the file is left as it was");
    }
    // A file the client has whole may still come back on its next connection.
    for (const QByteArray &name : std::as_const(m_outNames))
        for (const QByteArray &line : m_out.connectionClosed(m_user, name, m_connection, m_origin.clock()))
            log(out, line);
    m_outNames.clear();
    m_pushing.reset();
    m_state = State::Closed;
    m_input.clear();
    m_returnBody.clear();
    return out;
}

SessionActions ServeSession::process()
{
    SessionActions out;
    while (m_state != State::Closed) {
        // Handled bytes stay at the front of m_input until the loop ends, so the unhandled ones
        // are counted from m_consumed.
        const qsizetype pending = m_input.size() - m_consumed;
        if (m_state == State::CheckingLogin) {
            if (pending > m_limits.maxLineBytes)
                cutOff("Sent more than " + QByteArray::number(m_limits.maxLineBytes)
                           + " bytes before its log-in was checked",
                       out);
            break;
        }
        if (m_state == State::Storing)
            break; // the caller reads no more meanwhile
        if (m_state == State::ReadingReturn) {
            readReturnBody(out);
            // Still in this state means the body is incomplete. Otherwise it was finished or cut
            // off, and the loop goes on by the new state.
            if (m_state == State::ReadingReturn)
                break; // waiting for more of the body
            continue;
        }

        QByteArray line;
        if (!takeLine(&line)) {
            if (pending > m_limits.maxLineBytes)
                cutOff("Sent a line longer than " + QByteArray::number(m_limits.maxLineBytes) + " bytes", out);
            break;
        }
        // The check above sees only lines without their LF yet; a long line that arrives complete
        // within one slice is caught here.
        if (line.size() > m_limits.maxLineBytes) {
            cutOff("Sent a line longer than " + QByteArray::number(m_limits.maxLineBytes) + " bytes", out);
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
        // One removal for the whole batch instead of one per line. m_scanned moves along: with 10
        // bytes consumed and 25 scanned, 15 of those left are known to hold no LF.
        m_input.remove(0, m_consumed);
        m_scanned -= m_consumed;
        m_consumed = 0;
    }
    return out;
}

// Gives the next line without its LF, or returns false when the LF has not come yet. m_scanned
// remembers how far the search got, so a line arriving in many pieces is not searched from its
// start each time.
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
    wipe(m_input.data(), std::size_t(m_consumed));

    const qsizetype space = line.indexOf(' ');
    if (space < 0) {
        wipe(line);
        m_state = State::Closed;
        log(out, "Log-in refused (the first line is no log-in line)");
        add(out, SessionAction::Kind::RejectLogin);
        return;
    }
    m_state = State::CheckingLogin;
    m_user = line.first(space);
    SessionAction &verify = add(out, SessionAction::Kind::VerifyLogin);
    verify.bytes = m_user;
    verify.secret = line.sliced(space + 1);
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
        const qsizetype count = qsizetype(m_catalog.entries().size());
        if (count == 0)
            log(out, "Push request: there are no files to push yet");
        else
            log(out,
                "Push request: " + QByteArray::number(count) + (count == 1 ? " file" : " files")
                    + " to push, one at a time");
        logLeftOut(out);
        pushNext(out);
        return;
    }
    if (line.startsWith("PUT ")) {
        handleReturnHeader(line, out);
        return;
    }
    if (m_quillbox2 && line.startsWith("HOLDING ")) {
        // Only what is left out counts, so the table is no larger than that.
        const QByteArray name = line.sliced(8);
        if (m_out.isLeftOut(m_user, name, m_origin.clock()))
            m_declared.insert(name);
        return;
    }
    // The text may be anything, a password sent again included: only its first word
    // goes to the log, and the length tells the rest.
    const qsizetype blank = std::find_if(line.begin(), line.end(), isAsciiSpace) - line.begin();
    ignore("a line of " + QByteArray::number(line.size()) + (line.size() == 1 ? " byte" : " bytes") + " starting "
               + quoted(QByteArrayView(line).first(blank), kShownWordBytes),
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
    if (header->count == 0) {
        ignore("a return of " + quoted(header->name) + " without lines", out);
        refuse(header->name, "a return has at least one line", out);
        return;
    }
    // Out with this user: pushed on this connection, or left out by an earlier one
    // whose client still had the file open in its editor.
    // Else a served file of that name: the edit is kept beside it rather than lost.
    // The name is looked up among the served files, never on disk.
    const OutFiles::Out *found = m_out.forReturn(m_user, header->name, m_connection, m_origin.clock());
    std::optional<OutFiles::Out> taken = found ? std::optional<OutFiles::Out>(*found) : std::nullopt;
    m_returnWasOut = found != nullptr;
    if (found && found->connection != m_connection) {
        log(out,
            "Taking the return of " + quoted(header->name) + ", pushed to " + quoted(m_user)
                + " on an earlier connection");
    } else if (!found) {
        if (const CatalogEntry *served = m_catalog.find(header->name)) {
            log(out,
                "Taking the return of " + quoted(header->name) + ", which is not out with " + quoted(m_user)
                    + ": unless it is the file as it is, it is kept beside it");
            taken = OutFiles::Out{served->path, std::nullopt, false, 0, {}};
        } else {
            ignore("the return of " + quoted(header->name) + ": no file of that name is served", out);
            refuse(header->name, "no file of that name is served", out);
        }
    }

    m_state = State::ReadingReturn;
    m_returnName = header->name;
    m_returnOut = std::move(taken);
    m_returnLines = header->count;
    m_linesRead = 0;
    m_returnBytes = 0;
    m_returnBody.clear();
}

// Takes whole lines until the announced number is reached, and picks up where it stopped when more
// input comes.
void ServeSession::readReturnBody(SessionActions &out)
{
    while (m_linesRead < m_returnLines) {
        const qsizetype from = qMax(m_consumed, m_scanned);
        const qsizetype end = m_input.indexOf('\n', from);
        // Counts the LF too: with m_consumed at 100 and the LF at 119, 20 bytes are taken. Without
        // an LF it is all that has arrived, so a line that never ends also runs into the limit.
        const qsizetype taken = (end < 0 ? m_input.size() : end + 1) - m_consumed;
        if (m_returnBytes + taken > m_limits.maxReturnBytes) {
            cutOff("Sent more than " + QByteArray::number(m_limits.maxReturnBytes) + " bytes in the return of "
                       + quoted(m_returnName),
                   out);
            return;
        }
        if (end < 0) {
            m_scanned = m_input.size();
            return; // the rest of this line is still to come
        }
        if (m_returnOut)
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
    if (!m_returnOut)
        return;

    auto job = std::make_shared<ReturnToStore>();
    job->name = m_returnName;
    job->path = m_returnOut->path;
    job->user = m_user;
    job->wasOut = m_returnWasOut;
    job->body = std::move(m_returnBody);
    job->lines = m_returnLines;
    // The snapshot as it was when the header came: if another return of this file
    // to this user came first meanwhile, the file has its edit and this one is
    // compared with the push all the same.
    if (m_returnWasOut) {
        const std::optional<OutFiles::Out> taken =
            m_out.takeForReturn(m_user, m_returnName, m_connection, m_origin.clock());
        const OutFiles::Out &pushed = taken ? *taken : *m_returnOut;
        job->pushed = pushed.snapshot;
        if (pushed.connection != m_connection)
            job->pushedWhere = "on an earlier connection";
    }
    job->stamp = {m_origin.clock(), m_origin.peer};
    m_returnOut.reset();
    m_returnBody = QByteArray();
    markHad(m_returnName); // the client has it: pushing it here again would be a second copy

    add(out, SessionAction::Kind::Store).store = std::move(job);
    m_state = State::Storing;
}

qsizetype ServeSession::outHere()
{
    // Those that came back, here or on another connection, are no longer counted.
    m_outNames.removeIf([this](const QByteArray &name) {
        const OutFiles::Out *out = m_out.forReturn(m_user, name, m_connection, m_origin.clock());
        return !out || out->connection != m_connection;
    });
    return m_outNames.size();
}

qsizetype ServeSession::outHere() const
{
    return std::count_if(m_outNames.begin(), m_outNames.end(), [this](const QByteArray &name) {
        const OutFiles::Out *out = m_out.forReturn(m_user, name, m_connection, m_origin.clock());
        return out && out->connection == m_connection;
    });
}

int ServeSession::atOnce() const
{
    // A client of the plain protocol takes a push header only at the start of what
    // it reads in one go: two pushes in a row would run together.
    return m_quillbox2 ? qMax(1, m_limits.atOnce) : 1;
}

// One line, whatever the number: which files closed connections of the user left
// out, and what becomes of them.
void ServeSession::logLeftOut(SessionActions &out)
{
    const QList<QByteArray> names = m_out.leftOutNames(m_user, m_origin.clock());
    if (names.isEmpty())
        return;
    QByteArray shown;
    for (qsizetype i = 0; i < names.size() && i < m_limits.namesShown; ++i)
        shown += (i == 0 ? "" : ", ") + printable(names[i]);
    if (names.size() > m_limits.namesShown)
        shown += " and " + QByteArray::number(names.size() - m_limits.namesShown) + " more";
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(m_limits.pushAgainAfter).count();
    log(out,
        QByteArray::number(names.size()) + (names.size() == 1 ? " file is" : " files are") + " out with "
            + quoted(m_user) + " since an earlier connection (" + shown
            + "): not pushed unless this connection neither returns nor says it holds "
            + (names.size() == 1 ? "it" : "each") + " within " + QByteArray::number(seconds) + " s");
}

void ServeSession::markHad(const QByteArray &name)
{
    if (const CatalogEntry *entry = m_catalog.find(name)) {
        if (m_had.size() < m_catalog.idLimit())
            m_had.resize(m_catalog.idLimit());
        m_had[entry->id] = true;
    }
}

void ServeSession::pushNext(SessionActions &out)
{
    if (!m_pushRequested || m_state == State::Closed || m_state == State::Storing)
        return;
    if (m_pushing || outHere() >= atOnce())
        return; // one push at a time, and no more out than that

    const std::vector<CatalogEntry> &entries = m_catalog.entries();
    if (m_scanGeneration != m_catalog.generation()) {
        m_scanGeneration = m_catalog.generation();
        m_scanFrom = 0; // new files may sort before the ones had
    }
    const auto now = m_origin.clock();
    if (m_wakeAt && now >= *m_wakeAt) {
        m_wakeAt.reset();
        m_scanFrom = 0; // files left out are due to be pushed again
    }
    if (m_waitingForOthers && m_out.generation() != m_outGeneration) {
        m_waitingForOthers = false;
        m_scanFrom = 0; // something came back: perhaps what another user had
    }
    m_outGeneration = m_out.generation();
    if (m_had.size() < m_catalog.idLimit())
        m_had.resize(m_catalog.idLimit());
    while (m_scanFrom < entries.size()) {
        const CatalogEntry &entry = entries[m_scanFrom++];
        if (m_had[entry.id])
            continue;
        // The folder is a work queue shared by its users: what one has out waits.
        if (m_out.isOutWithOthers(m_user, entry.name, now)) {
            m_waitingForOthers = true;
            if (m_out.noteWaiting(m_user, entry.name))
                log(out,
                    "Not pushing " + printable(entry.name) + " to " + quoted(m_user)
                        + " yet: it is out with another user");
            continue;
        }
        bool again = false;
        if (const auto leftSince = m_out.leftOutSince(m_user, entry.name, now)) {
            if (m_declared.contains(entry.name)) {
                m_had[entry.id] = true; // the client holds it and will send it back
                continue;
            }
            const auto due = std::max(m_loginAt, *leftSince) + m_limits.pushAgainAfter;
            if (now < due) {
                m_wakeAt = m_wakeAt ? std::min(*m_wakeAt, due) : due; // it may still come back
                continue;
            }
            again = true;
        }
        Result<std::shared_ptr<PushStream>> push =
            PushStream::open(entry.name, entry.path, m_limits.maxReturnBytes, &m_catalog.scans());
        if (!push && PushStream::isShortOfResources(push.reason())) {
            --m_scanFrom; // this one again, once there is room
            if (m_catalog.noteNotPushed(entry.id, push.reason()))
                log(out, "Can't push " + printable(entry.name) + " yet: " + push.reason());
            add(out, SessionAction::Kind::RetryPush);
            return;
        }
        m_had[entry.id] = true;
        if (!push) {
            if (m_catalog.noteNotPushed(entry.id, push.reason()))
                log(out, "Not pushing " + printable(entry.name) + ": " + push.reason());
            continue;
        }
        m_catalog.notePushed(entry.id);
        m_pushing = *push;
        m_outNames.append(entry.name);
        m_pushedSinceAllBack = true;
        if (again)
            m_out.dropLeftOut(m_user, entry.name); // this push takes its place; a late return goes beside
        m_out.pushed(m_user, entry.name, entry.path, m_connection, (*push)->snapshotKnownAtOnce());
        if (again)
            log(out,
                "Pushed " + printable(entry.name) + " again (" + lines((*push)->lines()) + "): out with "
                    + quoted(m_user)
                    + " since an earlier connection, and neither returned nor said to be held on this one in time");
        else
            log(out, "Pushed " + printable(entry.name) + " (" + lines((*push)->lines()) + ")");
        add(out, SessionAction::Kind::Push).push = std::move(*push);
        return;
    }
    if (m_pushedSinceAllBack) {
        m_pushedSinceAllBack = false;
        log(out, "Every file pushed on this connection is back");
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

void ServeSession::answer(const ReturnAnswer &answer, SessionActions &out)
{
    if (m_quillbox2)
        add(out, SessionAction::Kind::Send).bytes = statusLine(answer);
}

void ServeSession::refuse(const QByteArray &name, const QByteArray &reason, SessionActions &out)
{
    // The name goes back as it came, so the client can match it; one with a blank
    // can't be a field of the line, and no client of ours sends one.
    if (isSendableName(name))
        answer({ReturnAnswer::Kind::Refused, name, {}, {}, reason}, out);
}

void ServeSession::cutOff(const QByteArray &why, SessionActions &out)
{
    log(out, why + "; closing the connection");
    for (const QByteArray &name : std::as_const(m_outNames))
        m_out.forget(m_user, name, m_connection); // no client of ours does this
    m_outNames.clear();
    m_state = State::Closed;
    m_returnBody.clear();
    add(out, SessionAction::Kind::Close);
}

} // namespace qb::serve
