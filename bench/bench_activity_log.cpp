// The activity log's cost per appended line with 10,000 and with 100,000 lines
// already in it: the log is unlimited, so a long session must not make each new line
// dearer. Each timed step appends one line to a shown log; with `painted` 1 the event
// loop then lays it out and paints it, as a line coming from the connection is shown,
// with 0 only the append itself is timed (the paint comes at the next pause).
//
// Goal: the time per line (`per_line`, also the reported time) is flat, the same at
// 100,000 lines as at 10,000 within noise.
#include "gui/activity_log.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

// Lines shaped like the client's own: short notes and file names of varied length.
QString logLine(int n)
{
    switch (n % 4) {
    case 0:
        return QStringLiteral("Connected.");
    case 1:
        return QStringLiteral("Receiving file project/src/module_%1/notes_%2.txt.").arg(n % 97).arg(n);
    case 2:
        return QStringLiteral("File received.");
    default:
        return QStringLiteral("Pushing file back.");
    }
}

// One shown log per size, filled once and kept for all the runs of that size: the
// library calls a benchmark several times while it settles the iteration count. The
// logs are main()'s, so that they go before the application object does (widgets
// left to static destruction outlive it and crash the exit).
std::map<int, std::unique_ptr<qb::ActivityLog>> *shownLogs = nullptr;

qb::ActivityLog &filledLog(int lines)
{
    std::unique_ptr<qb::ActivityLog> &log = (*shownLogs)[lines];
    if (!log) {
        log = std::make_unique<qb::ActivityLog>();
        log->resize(480, 220);
        log->show();
        if (!QTest::qWaitForWindowExposed(log.get()))
            qWarning("the log was not exposed");
        for (int i = 0; i < lines; ++i)
            log->appendLine(logLine(i));
        QCoreApplication::processEvents();
    }
    return *log;
}

// Removes everything after the first `lines` lines (the empty last line stays).
void trimTo(qb::ActivityLog &log, int lines)
{
    QTextDocument *document = log.document();
    if (document->blockCount() <= lines + 1)
        return;
    QTextCursor cursor(document->findBlockByNumber(lines));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    QCoreApplication::processEvents();
}

void BM_AppendLine(benchmark::State &state)
{
    const int lines = int(state.range(0));
    const bool painted = state.range(1) != 0;
    qb::ActivityLog &log = filledLog(lines);
    // The log is cut back to its size now and then, so that it stays near it.
    constexpr int kTrimEvery = 1000;
    int appended = 0;
    for (auto _ : state) {
        log.appendLine(logLine(appended));
        if (painted)
            QCoreApplication::processEvents();
        if (++appended % kTrimEvery == 0) {
            state.PauseTiming();
            trimTo(log, lines);
            state.ResumeTiming();
        }
    }
    if (log.document()->blockCount() < lines + 1)
        state.SkipWithError("lines went missing");
    trimTo(log, lines);
    state.SetItemsProcessed(state.iterations());
    state.counters["per_line"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AppendLine)
    ->ArgNames({"lines", "painted"})
    ->ArgsProduct({{10000, 100000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::map<int, std::unique_ptr<qb::ActivityLog>> logs;
    shownLogs = &logs;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shownLogs = nullptr;
    return 0;
}
