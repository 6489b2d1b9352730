// Start-up to a shown main window with 1,000 and 10,000 accounts: the account file
// read, every row made and sorted once, the window shown and painted.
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

void BM_StartUpToShownWindow(benchmark::State &state)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        throw std::runtime_error("no temporary folder");
    const qb::MainWindow::Paths paths{dir.filePath(QStringLiteral("quillbox.ini")),
                                      dir.filePath(QStringLiteral("config/quillbox/key")),
                                      QFile::encodeName(dir.path()), QByteArray()};
    const qb::PasswordProtection protection(paths.passwordKeyFile);
    std::vector<qb::Account> accounts;
    const int count = int(state.range(0));
    for (int i = 0; i < count; ++i)
        accounts.push_back({QStringLiteral("host-%1.example.net").arg((i * 7919) % count), QStringLiteral("4006"),
                            QStringLiteral("user%1").arg(i), QStringLiteral("secret %1").arg(i),
                            QStringLiteral("/usr/bin/vi")});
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
BENCHMARK(BM_StartUpToShownWindow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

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
