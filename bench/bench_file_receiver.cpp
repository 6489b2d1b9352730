// The file receiver against the plainest way to put the same bytes on disk.
//
// Goal: receiving a 64 MiB file in 64 KiB blocks (header test, line counting and CR
// dropping by the receiver; a check that the path still names the open file and one
// write per block by the store, as the session carries them out) takes at most 1.5
// times as long as a loop that writes the same blocks to an open file
// (BM_PlainBlockWrites). The file holds the body's bytes as they came (its lines end
// with LF), so both write the same bytes in the same pieces.
#include "protocol/file_receiver.h"
#include "protocol/wire_protocol.h"
#include "session/received_file_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

constexpr qsizetype kBodySize = 64 << 20;
constexpr qsizetype kBlockSize = 64 << 10;

struct Body {
    QByteArray bytes;
    qint32 lines = 0;
};

// Text lines of 40 to 80 printable bytes (about 60 on average), each ended by LF.
const Body &body()
{
    static const Body made = [] {
        Body b;
        b.bytes.reserve(kBodySize);
        std::mt19937 random(4006);
        std::uniform_int_distribution<int> length(40, 80);
        std::uniform_int_distribution<int> letter(' ', '~');
        while (b.bytes.size() < kBodySize) {
            const qsizetype n = std::min<qsizetype>(length(random), kBodySize - b.bytes.size() - 1);
            for (qsizetype i = 0; i < n; ++i)
                b.bytes.append(char(letter(random)));
            b.bytes.append('\n');
            ++b.lines;
        }
        return b;
    }();
    return made;
}

QTemporaryDir &scratchDirectory()
{
    static QTemporaryDir dir(QStringLiteral("/tmp/qb-bench-XXXXXX"));
    if (!dir.isValid())
        std::abort();
    return dir;
}

// Carries out a step as the session does; returns the number of files completed.
int store(const qb::ReceiverStep &step, qb::ReceivedFileStore &files, bool &failed)
{
    int done = 0;
    for (const qb::ReceiverEvent &event : step) {
        switch (event.kind) {
        case qb::ReceiverEvent::Kind::StartFile:
            failed |= !files.start();
            break;
        case qb::ReceiverEvent::Kind::StoreBytes:
            failed |= !files.append(event.bytes);
            break;
        case qb::ReceiverEvent::Kind::FileDone:
            files.finish();
            ++done;
            break;
        default:
            break;
        }
    }
    return done;
}

void BM_FileReceiver(benchmark::State &state)
{
    const Body &b = body();
    const QByteArray header = qb::wire::filePushHeader("bench.txt", b.lines);
    qb::FileReceiver receiver;
    qb::ReceivedFileStore files(QFile::encodeName(scratchDirectory().path()));
    for (auto _ : state) {
        bool failed = false;
        int done = store(receiver.feed(header), files, failed);
        for (qsizetype at = 0; at < b.bytes.size(); at += kBlockSize)
            done += store(receiver.feed(QByteArrayView(b.bytes).sliced(at, std::min(kBlockSize, b.bytes.size() - at))),
                          files, failed);
        state.PauseTiming();
        if (failed || done != 1 || receiver.receiving())
            state.SkipWithError("the file did not complete");
        ::unlink(files.path().constData());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * b.bytes.size());
}

void BM_PlainBlockWrites(benchmark::State &state)
{
    const Body &b = body();
    const QByteArray path = QFile::encodeName(scratchDirectory().filePath(QStringLiteral("plain")));
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create the file");
            break;
        }
        for (qsizetype at = 0; at < b.bytes.size(); at += kBlockSize) {
            const size_t n = size_t(std::min(kBlockSize, b.bytes.size() - at));
            if (::write(fd, b.bytes.constData() + at, n) != ssize_t(n))
                state.SkipWithError("short write");
        }
        ::close(fd);
        state.PauseTiming();
        ::unlink(path.constData());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * b.bytes.size());
}

} // namespace

BENCHMARK(BM_PlainBlockWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileReceiver)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
