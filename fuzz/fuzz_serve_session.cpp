// quillbox-serve's session core, fed the client's bytes as the network might cut
// them. The session promises that bytes may arrive "split anywhere", so the stream
// cut at fuzzer-chosen places must give exactly what it gives in one piece: the
// same actions (bytes sent, log lines, log-in checks, closes) and the same files.
// Besides that: every log line is printable ASCII, nothing is sent before the
// log-in is accepted, nothing at all follows a close, no temporary file of a
// replacement is left behind, nothing is written outside the served folder, status
// lines come only on a quillbox/2 connection and each is well formed, and a file
// the client declared it holds (HOLDING) is never pushed to it again.
//
// Input: an options byte (small limits; refuse the log-in; the server's owner edits
// every served file at a point in the stream, so that returns run into conflicts;
// quillbox/2 with files left out by an earlier connection; time passes at that
// point, so that files left out are due to be pushed again; a file of more than
// PushStream::kHeldBytes is served, read again as it goes out, and with the owner's
// edits it changes while its first push goes out; the stream is the bytes of several
// connections, each closed before the next or all open at once), that point, with
// several connections their count and where each begins, a count of cuts and their
// places, then the client's bytes. The log-in is answered as soon as it is asked for;
// both runs are cut after each connection's log-in line, where each connection
// begins, and at the owner's edit, so that these happen after the same bytes in both.
// Every connection logs in as whoever its first line names; a later connection of the
// same user may return what an earlier one was pushed.
#include "fuzz_support.h"
#include "base/file_io.h"
#include "server/serve_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace {

using qb::fuzz::fail;
using qb::fuzz::shown;
using qb::serve::ServeSession;
using qb::serve::SessionAction;
using qb::serve::SessionActions;
using Kind = SessionAction::Kind;
using qb::serve::CatalogEntry;

struct Options {
    bool smallLimits = false;
    bool refuseLogin = false;
    bool ownerEdits = false;
    qsizetype ownerEditAt = -1; // stream position, or -1 for none
    // The client speaks quillbox/2, and an earlier connection of alice left a.txt
    // and b out, so that its HOLDING lines count.
    bool quillbox2 = false;
    // At the owner's edit the clock also moves on past the time files left out are
    // pushed again.
    bool timePasses = false;
    // The folder also holds bigName, a file too large to be held whole for its push.
    bool bigFile = false;
    // Where each connection's bytes begin, the first at 0; with `atOnce` all stay
    // open to the end, else each closes where the next begins.
    std::vector<qsizetype> connectionStarts{0};
    bool atOnce = false;
};

constexpr char bigName[] = "big";

// More than a push holds whole, yet its return fits a return body: lines of mostly
// CRs, which the client drops.
QByteArray bigFileContents()
{
    return ("x" + QByteArray(300, '\r') + "\n").repeated(900);
}
static_assert(900 * 302 > qb::serve::PushStream::kHeldBytes);

// A status line as return_answer.h has it: a word, a sendable name, then fields.
bool isStatusLine(const QByteArray &line)
{
    if (!line.endsWith('\n') || line.count('\n') != 1)
        return false;
    const QList<QByteArray> fields = line.chopped(1).split(' ');
    const auto isHash = [](const QByteArray &field) {
        return field.size() == 64 && QByteArray::fromHex(field).toHex() == field;
    };
    if (fields.size() < 3 || !qb::serve::isSendableName(fields[1]))
        return false;
    if (fields[0] == "STORED")
        return fields.size() == 3 && isHash(fields[2]);
    if (fields[0] == "KEPT")
        return fields.size() == 5 && isHash(fields[3])
            && QByteArray("changed read-only gone early not-out").split(' ').contains(fields[4]);
    return fields[0] == "HELD" || fields[0] == "REFUSED";
}

struct Run {
    QList<QByteArray> actions; // each action as one readable line
    QStringList files;         // the sandbox after the run: names, then bytes
};

const QList<std::pair<const char *, QByteArray>> servedFiles = {
    {"a.txt", "one\ntwo\n"},
    {"b", "no line end"},
    {"empty", ""},
};

QByteArray describe(const SessionAction &action)
{
    static const char *const names[] = {"push", "log", "verify", "reject", "store", "retry", "close", "send"};
    return QByteArray(names[int(action.kind)]) + ' ' + shown(action.bytes)
        + (action.secret.isEmpty() ? QByteArray() : " / " + shown(action.secret));
}

QStringList snapshot(const qb::fuzz::Sandbox &sandbox)
{
    QStringList result;
    for (const QString &entry : sandbox.entries()) {
        if (!entry.startsWith(QStringLiteral("served/")))
            fail("the session wrote outside the served folder", entry.toUtf8());
        if (QFileInfo(entry).fileName().startsWith(QLatin1String(qb::fileio::kTempPrefix)))
            fail("a replacement's temporary file is left behind", entry.toUtf8());
        result << entry << QString::fromLatin1(qb::fuzz::readFile(sandbox.filePath(entry)).toBase64());
    }
    return result;
}

// Feeds the stream in pieces ending at `cuts` (sorted, each inside the stream).
Run run(QByteArrayView stream, const std::set<qsizetype> &cuts, const Options &options)
{
    qb::fuzz::Sandbox sandbox;
    QDir(sandbox.path()).mkdir(QStringLiteral("served"));
    const QByteArray folder = sandbox.nativePath() + "/served";
    for (const auto &[name, contents] : servedFiles)
        qb::fuzz::writeFile(QFile::decodeName(folder + '/' + name), contents);
    if (options.bigFile)
        qb::fuzz::writeFile(QFile::decodeName(folder + '/' + bigName), bigFileContents());

    qb::serve::SessionOrigin origin;
    origin.peer = "127.0.0.1-4006";
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
    origin.clock = [&now] { return now; };
    qb::serve::SessionLimits limits;
    if (options.smallLimits) {
        limits.maxLineBytes = 40;
        limits.maxReturnBytes = 64;
        limits.maxLoggedIgnoredLines = 2;
    }
    qb::serve::ServedCatalog catalog(qb::serve::ServedFiles::folder(folder));
    catalog.refresh();
    qb::serve::OutFiles out;
    if (options.quillbox2) {
        for (const CatalogEntry &entry : catalog.entries()) {
            if (entry.name == "empty")
                continue;
            const qb::serve::FileSnapshot pushed = qb::serve::readServedFile(entry.path)->snapshot;
            out.pushed("alice", entry.name, entry.path, 99, pushed);
            out.pushSent("alice", entry.name, 99, pushed);
            out.connectionClosed("alice", entry.name, 99, now);
        }
    }
    // The connections, made as their bytes begin; ids from 1.
    struct Connection {
        std::unique_ptr<ServeSession> session;
        bool loggedIn = false;
        bool ended = false; // closed by the session
        bool open = true;   // not yet told that the client went away
    };
    std::vector<Connection> connections;
    bool bigEdited = false;

    Run result;
    const auto take = [&](Connection &connection, const SessionActions &actions, const auto &self) -> void {
        ServeSession &session = *connection.session;
        for (const SessionAction &action : actions) {
            if (connection.ended)
                fail("the session acts after it closed the connection", describe(action));
            if (action.kind == Kind::Log
                && std::any_of(action.bytes.begin(), action.bytes.end(), [](char c) { return c < 0x20 || c > 0x7e; }))
                fail("a log line holds a byte that is not printable ASCII", shown(action.bytes));
            if (action.kind == Kind::Push && !connection.loggedIn)
                fail("the session sends before the log-in is accepted", describe(action));
            if (action.kind == Kind::Push && session.heldByClient().contains(action.push->name()))
                fail("a file the client said it holds is pushed again", action.push->name());
            if (action.kind == Kind::Send && !options.quillbox2)
                fail("a status line on a connection that does not speak quillbox/2", shown(action.bytes));
            if (action.kind == Kind::Send && !isStatusLine(action.bytes))
                fail("a status line that is not one", shown(action.bytes));
            connection.ended = action.kind == Kind::Close || action.kind == Kind::RejectLogin;
            result.actions << QByteArray::number(qulonglong(&connection - connections.data() + 1)) + ' '
                    + describe(action);
            if (action.kind == Kind::Push) {
                // In pieces, as a socket takes them; the owner may edit the large file
                // after its first piece.
                QByteArray sent;
                while (!action.push->finished()) {
                    sent += action.push->next(64 * 1024);
                    if (options.ownerEdits && !bigEdited && action.push->name() == bigName && !sent.isEmpty()) {
                        qb::fuzz::writeFile(QFile::decodeName(folder + '/' + bigName), "owner's edit\n");
                        bigEdited = true;
                    }
                }
                result.actions << "sent " + shown(sent);
                self(connection, session.pushSent(), self);
            }
            if (action.kind == Kind::Store) {
                const qb::serve::StoreOutcome outcome = qb::serve::storeReturn(*action.store);
                result.actions << "stored " + shown(outcome.line);
                self(connection, session.storeDone(qb::serve::answerOf(*action.store, outcome)), self);
            }
            if (action.kind == Kind::VerifyLogin) {
                connection.loggedIn = !options.refuseLogin;
                self(connection, session.loginChecked(!options.refuseLogin), self);
            }
        }
    };
    const auto close = [&](Connection &connection) {
        connection.open = false;
        take(connection, connection.session->connectionClosed(), take);
    };
    const auto connectionAt = [&](qsizetype position) {
        const auto next = std::upper_bound(options.connectionStarts.begin(), options.connectionStarts.end(), position);
        return std::size_t(next - options.connectionStarts.begin()) - 1;
    };
    const auto feed = [&](qsizetype from, qsizetype to) {
        const std::size_t index = connectionAt(from);
        while (connections.size() <= index) {
            if (!options.atOnce && !connections.empty())
                close(connections.back());
            connections.push_back(
                {std::make_unique<ServeSession>(catalog, out, connections.size() + 1, origin, limits)});
            if (options.quillbox2)
                connections.back().session->useQuillbox2();
        }
        Connection &connection = connections[index];
        take(connection, connection.session->receive(stream.sliced(from, to - from)), take);
    };

    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        feed(from, cut);
        from = cut;
        if (cut == options.ownerEditAt) {
            if (options.ownerEdits)
                for (const auto &[name, contents] : servedFiles)
                    qb::fuzz::writeFile(QFile::decodeName(folder + '/' + name), contents + "owner's edit\n");
            if (options.timePasses) {
                now += std::chrono::minutes(1);
                for (Connection &connection : connections)
                    if (connection.open)
                        take(connection, connection.session->wake(), take);
            }
        }
    }
    feed(from, stream.size());
    for (Connection &connection : connections)
        if (connection.open)
            close(connection);
    result.files = snapshot(sandbox);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qb::fuzz::ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    const quint8 optionBits = source.takeByte();
    const quint32 editAt = source.takeBelow(1 << 16);
    std::vector<quint32> startChoices;
    if (optionBits & 64) {
        const quint32 later = 1 + source.takeBelow(2);
        for (quint32 i = 0; i < later; ++i)
            startChoices.push_back(source.takeBelow(1 << 16));
    }
    const quint8 cutCount = source.takeByte() % 16;
    std::vector<quint32> cutChoices;
    for (int i = 0; i < cutCount; ++i)
        cutChoices.push_back(source.takeBelow(1 << 16));
    const QByteArrayView stream = source.takeRest();

    Options options;
    options.smallLimits = optionBits & 1;
    options.refuseLogin = optionBits & 2;
    options.ownerEdits = optionBits & 4;
    options.quillbox2 = optionBits & 8;
    options.timePasses = optionBits & 16;
    options.bigFile = optionBits & 32;
    options.atOnce = optionBits & 128;
    if (optionBits & (4 | 16))
        options.ownerEditAt = qsizetype(editAt % quint32(stream.size() + 1));
    std::set<qsizetype> starts{0};
    for (quint32 choice : startChoices)
        starts.insert(qsizetype(choice % quint32(stream.size() + 1)));
    options.connectionStarts.assign(starts.begin(), starts.end());

    // The cuts both runs share: where each connection begins and after its log-in
    // line, and at the owner's edit.
    std::set<qsizetype> fixedCuts(starts);
    for (qsizetype start : starts)
        if (const qsizetype lf = stream.indexOf('\n', start); lf >= 0)
            fixedCuts.insert(lf + 1);
    if (options.ownerEditAt >= 0)
        fixedCuts.insert(options.ownerEditAt);
    // The large file's snapshot is known only once its push is out, so a return of
    // it read before then is taken as early. A client sends its return after the
    // push came, in a read of its own: each return of it starts a piece in both runs.
    if (options.bigFile) {
        const QByteArray header = "PUT " + QByteArray(bigName) + ' ';
        for (qsizetype at = stream.indexOf(header); at >= 0; at = stream.indexOf(header, at + 1))
            if (at == 0 || stream[at - 1] == '\n')
                fixedCuts.insert(at);
    }
    fixedCuts.erase(0);
    fixedCuts.erase(stream.size());
    std::set<qsizetype> cuts = fixedCuts;
    for (quint32 choice : cutChoices) {
        const qsizetype cut = qsizetype(choice % quint32(stream.size() + 1));
        if (cut > 0 && cut < stream.size())
            cuts.insert(cut);
    }

    const Run whole = run(stream, fixedCuts, options);
    const Run pieces = run(stream, cuts, options);
    if (whole.actions != pieces.actions) {
        QByteArray detail = "stream: " + shown(stream) + "\ncuts:";
        for (qsizetype cut : cuts)
            detail += ' ' + QByteArray::number(cut);
        detail += "\nin one piece:\n  " + whole.actions.join("\n  ") + "\ncut:\n  " + pieces.actions.join("\n  ");
        fail("the stream cut into pieces gives other actions than in one piece", detail);
    }
    if (whole.files != pieces.files)
        fail("the stream cut into pieces leaves other files than in one piece",
             "stream: " + shown(stream) + "\nin one piece: " + whole.files.join(' ').toUtf8()
                 + "\ncut: " + pieces.files.join(' ').toUtf8());
    return 0;
}
