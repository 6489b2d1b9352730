// The file receiver against the plainest ways to put the same bytes on disk.
//
// Goal: receiving a 64 MiB file in 64 KiB blocks (header scan, line counting, CR LF
// conversion, one open/write/close per block) takes at most 1.5 times as long as a
// loop that writes the same blocks to an open file (BM_PlainBlockWrites).
// BM_PlainBlockAppends opens and closes the file for every block, as the receiver
// must, and so shows what the per-block open and close cost by themselves. The
// receiver writes about 1/60 more bytes than the loops, the CRs it adds.
#include "connection/file_receiver.h"
#include "connection/wire_protocol.h"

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

void BM_FileReceiver(benchmark::State &state)
{
    const Body &b = body();
    const QByteArray header = qb::wire::filePushHeader("bench.txt", b.lines);
    qb::FileReceiver receiver(scratchDirectory().path());
    for (auto _ : state) {
        qsizetype events = receiver.feed(header).size();
        for (qsizetype at = 0; at < b.bytes.size(); at += kBlockSize)
            events += receiver.feed(QByteArrayView(b.bytes).sliced(at, std::min(kBlockSize, b.bytes.size() - at))).size();
        state.PauseTiming();
        if (events != 3 || receiver.receiving())
            state.SkipWithError("the file did not complete");
        QFile::remove(receiver.tempFileName());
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

// The same, but every block opened for appending and closed again, as the receiver
// does so that each block is in the file on its own.
void BM_PlainBlockAppends(benchmark::State &state)
{
    const Body &b = body();
    const QByteArray path = QFile::encodeName(scratchDirectory().filePath(QStringLiteral("appended")));
    for (auto _ : state) {
        for (qsizetype at = 0; at < b.bytes.size(); at += kBlockSize) {
            const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                state.SkipWithError("cannot open the file");
                return;
            }
            const size_t n = size_t(std::min(kBlockSize, b.bytes.size() - at));
            if (::write(fd, b.bytes.constData() + at, n) != ssize_t(n))
                state.SkipWithError("short write");
            ::close(fd);
        }
        state.PauseTiming();
        ::unlink(path.constData());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * b.bytes.size());
}

} // namespace

BENCHMARK(BM_PlainBlockAppends)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBlockWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileReceiver)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
