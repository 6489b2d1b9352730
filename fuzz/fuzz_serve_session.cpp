// quillbox-serve's session core, fed the client's bytes as the network might cut
// them. The session promises that bytes may arrive "split anywhere", so the stream
// cut at fuzzer-chosen places must give exactly what it gives in one piece: the
// same actions (bytes sent, log lines, log-in checks, closes) and the same files.
// Besides that: every log line is printable ASCII, nothing is sent before the
// log-in is accepted, nothing at all follows a close, no temporary file of a
// replacement is left behind, and nothing is written outside the served folder.
//
// Input: an options byte (small limits; refuse the log-in; the server's owner edits
// every served file at a point in the stream, so that returns run into conflicts),
// that point, a count of cuts and their places, then the client's bytes. The log-in
// is answered as soon as it is asked for; both runs are cut after the log-in line
// and at the owner's edit, so that these happen after the same bytes in both.
#include "fuzz_support.h"
#include "base/file_io.h"
#include "server/serve_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

namespace {

using qb::fuzz::fail;
using qb::fuzz::shown;
using qb::serve::ServeSession;
using qb::serve::SessionAction;
using qb::serve::SessionActions;
using Kind = SessionAction::Kind;

struct Options {
    bool smallLimits = false;
    bool refuseLogin = false;
    qsizetype ownerEditAt = -1; // stream position, or -1 for none
};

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
    static const char *const names[] = {"push", "log", "verify", "reject", "store", "retry", "close"};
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

    qb::serve::SessionOrigin origin;
    origin.peer = "127.0.0.1-4006";
    origin.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); };
    qb::serve::SessionLimits limits;
    if (options.smallLimits) {
        limits.maxLineBytes = 40;
        limits.maxReturnBytes = 64;
        limits.maxLoggedIgnoredLines = 2;
    }
    qb::serve::ServedCatalog catalog(qb::serve::ServedFiles::folder(folder));
    catalog.refresh();
    qb::serve::OutFiles out;
    ServeSession session(catalog, out, 1, origin, limits);

    Run result;
    bool loggedIn = false;
    bool ended = false;
    const auto take = [&](const SessionActions &actions, const auto &self) -> void {
        for (const SessionAction &action : actions) {
            if (ended)
                fail("the session acts after it closed the connection", describe(action));
            if (action.kind == Kind::Log
                && std::any_of(action.bytes.begin(), action.bytes.end(), [](char c) { return c < 0x20 || c > 0x7e; }))
                fail("a log line holds a byte that is not printable ASCII", shown(action.bytes));
            if (action.kind == Kind::Push && !loggedIn)
                fail("the session sends before the log-in is accepted", describe(action));
            ended = action.kind == Kind::Close || action.kind == Kind::RejectLogin;
            result.actions << describe(action);
            if (action.kind == Kind::Push) {
                QByteArray sent;
                while (!action.push->finished())
                    sent += action.push->next(1 << 20);
                result.actions << "sent " + shown(sent);
                self(session.pushSent(), self);
            }
            if (action.kind == Kind::Store) {
                result.actions << "stored " + shown(qb::serve::storeReturn(*action.store).line);
                self(session.storeDone(), self);
            }
            if (action.kind == Kind::VerifyLogin) {
                loggedIn = !options.refuseLogin;
                self(session.loginChecked(!options.refuseLogin), self);
            }
        }
    };

    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        take(session.receive(stream.sliced(from, cut - from)), take);
        from = cut;
        if (cut == options.ownerEditAt) {
            for (const auto &[name, contents] : servedFiles)
                qb::fuzz::writeFile(QFile::decodeName(folder + '/' + name), contents + "owner's edit\n");
        }
    }
    take(session.receive(stream.sliced(from)), take);
    take(session.connectionClosed(), take);
    result.files = snapshot(sandbox);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qb::fuzz::ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    const quint8 optionBits = source.takeByte();
    const quint32 editAt = source.takeBelow(1 << 16);
    const quint8 cutCount = source.takeByte() % 16;
    std::vector<quint32> cutChoices;
    for (int i = 0; i < cutCount; ++i)
        cutChoices.push_back(source.takeBelow(1 << 16));
    const QByteArrayView stream = source.takeRest();

    Options options;
    options.smallLimits = optionBits & 1;
    options.refuseLogin = optionBits & 2;
    if (optionBits & 4)
        options.ownerEditAt = qsizetype(editAt % quint32(stream.size() + 1));

    // The cuts both runs share: after the log-in line, and at the owner's edit.
    std::set<qsizetype> fixedCuts;
    if (const qsizetype lf = stream.indexOf('\n'); lf >= 0)
        fixedCuts.insert(lf + 1);
    if (options.ownerEditAt >= 0)
        fixedCuts.insert(options.ownerEditAt);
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
