// Start-up to a shown main window with 1,000 and 10,000 accounts: the account file
// read, every row made and sorted once, the window shown and painted; and the same
// with every password under another user's key, which logs a line per account.
#include "accounts/account_file.h"
#include "gui/main_window.h"
#include "platform/password_protection.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

// With `otherKey`, every password is sealed under another user's key: each account
// then adds a line to the log at start.
void startUpToShownWindow(benchmark::State &state, bool otherKey)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        throw std::runtime_error("no temporary folder");
    const qb::MainWindow::Paths paths{dir.filePath(QStringLiteral("quillbox.ini")),
                                      dir.filePath(QStringLiteral("config/quillbox/key")),
                                      QFile::encodeName(dir.path()), QByteArray()};
    const qb::PasswordProtection protection(otherKey ? dir.filePath(QStringLiteral("other/quillbox/key"))
                                                     : paths.passwordKeyFile);
    std::vector<qb::Account> accounts;
    const int count = int(state.range(0));
    for (int i = 0; i < count; ++i)
        accounts.push_back({"host-" + QByteArray::number((i * 7919) % count) + ".example.net", "4006",
                            "user" + QByteArray::number(i), "secret " + QByteArray::number(i), "/usr/bin/vi"});
    qb::saveAccountFile(paths.accountFile, accounts, protection);

    for (auto _ : state) {
        qb::MainWindow window(paths);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            state.SkipWithError("the window was not shown");
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(window.findChild<QWidget *>(QStringLiteral("accountList")));
    }
}

void BM_StartUpToShownWindow(benchmark::State &state)
{
    startUpToShownWindow(state, false);
}
BENCHMARK(BM_StartUpToShownWindow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StartUpWithUnreadablePasswords(benchmark::State &state)
{
    startUpToShownWindow(state, true);
}
BENCHMARK(BM_StartUpWithUnreadablePasswords)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
