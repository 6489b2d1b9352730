// Loading and saving the account file grows linearly with the number of accounts:
// the INI file is parsed once and written once, and every key is found by hash.
// Compare the 10,000-account figures with ten times the 1,000-account ones.
#include "accounts/account_file.h"
#include "platform/word_collation.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>

namespace {

std::vector<qb::Account> makeAccounts(int count)
{
    std::vector<qb::Account> accounts;
    accounts.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        accounts.push_back({"host-" + QByteArray::number((i * 7919) % count) + ".example.net",
                            QByteArray::number(4000 + i % 1000), "user" + QByteArray::number(i),
                            "password " + QByteArray::number(i), "/usr/bin/editor" + QByteArray::number(i % 10)});
    }
    return accounts;
}

// A temporary folder with its own key and an account file of `count` accounts.
struct Fixture {
    explicit Fixture(int count)
        : protection(dir.filePath(QStringLiteral("config/quillbox/key"))),
          path(dir.filePath(QStringLiteral("quillbox.ini"))),
          accounts(makeAccounts(count))
    {
        if (!dir.isValid())
            throw std::runtime_error("no temporary folder");
        qb::saveAccountFile(path, accounts, protection);
    }
    QTemporaryDir dir;
    qb::PasswordProtection protection;
    QString path;
    std::vector<qb::Account> accounts;
};

void BM_LoadAccountFile(benchmark::State &state)
{
    const Fixture fixture(int(state.range(0)));
    for (auto _ : state) {
        auto accounts = qb::loadAccountFile(fixture.path, fixture.protection);
        benchmark::DoNotOptimize(accounts.data());
    }
    state.SetComplexityN(state.range(0));
}

// Includes the fsync and rename of the atomic replace, a fixed cost per save.
void BM_SaveAccountFile(benchmark::State &state)
{
    const Fixture fixture(int(state.range(0)));
    for (auto _ : state)
        qb::saveAccountFile(fixture.path, fixture.accounts, fixture.protection);
    state.SetComplexityN(state.range(0));
}

// The list sorts its rows by host name after loading.
void BM_SortHostNames(benchmark::State &state)
{
    QStringList names;
    for (const qb::Account &account : makeAccounts(int(state.range(0))))
        names << QString::fromUtf8(account.hostname);
    const qb::WordCollator collator;
    for (auto _ : state) {
        QStringList sorted = names;
        std::stable_sort(sorted.begin(), sorted.end(), collator);
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_LoadAccountFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_SaveAccountFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_SortHostNames)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);

BENCHMARK_MAIN();
