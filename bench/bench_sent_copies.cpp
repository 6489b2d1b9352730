// What keeping the copy of a sent edit costs the window's thread, with no copies kept
// before and with 20,000: one return's copy (2 KiB) through SentCopies::keep(), as
// the session makes it after every file return.
//
// Goal: the time per copy with 20,000 copies kept is within 10 % of the time with
// none. Pruning, which lists the whole folder, runs on a thread of its own.
#include "session/sent_copies.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

void BM_KeepCopy(benchmark::State &state)
{
    const int keptBefore = int(state.range(0));
    // In TMPDIR: /dev/shm leaves out the disk's flush of each copy, which is the same
    // for any number of copies and varies a lot on a shared machine.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/qb-bench-XXXXXX"));
    if (!dir.isValid()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const QByteArray folder = QFile::encodeName(dir.path());
    // Copies of the last ten days, empty: only their number matters here.
    const QDateTime start(QDate(2026, 12, 16), QTime(10, 0), Qt::UTC);
    for (int i = 0; i < keptBefore; ++i) {
        const QByteArray name = folder + "/" + qb::SentCopies::copyName(start.addSecs(-i * 40), {}, "old.txt");
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot make the old copies");
            return;
        }
        ::close(fd);
    }
    // A second later for every copy, so that no two share a name.
    qint64 tick = 0;
    qb::SentCopies copies(folder, [&] { return start.addSecs(++tick); });
    copies.waitForPrune();
    const qb::ServerAccount server{QStringLiteral("example.org"), 4006, QByteArrayLiteral("u")};
    const QByteArray body(2048, 'x');
    int error = 0;
    for (auto _ : state) {
        if (!copies.keep(server, "notes.txt", body, error)) {
            state.SkipWithError("the copy was not kept");
            break;
        }
    }
    copies.waitForPrune();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepCopy)->ArgName("kept")->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
