// Runs a fuzz target over files instead of under libFuzzer: each argument is a file,
// or a folder whose files are run in name order. This is how the seed corpora (and
// any crash kept as a seed) are replayed by the ordinary test suite, with any
// compiler and without libFuzzer.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool runFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "can't read %s\n", qPrintable(path));
        return false;
    }
    const QByteArray input = file.readAll();
    std::fprintf(stderr, "running %s (%lld bytes)\n", qPrintable(path), static_cast<long long>(input.size()));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const QString given = QFile::decodeName(argv[i]);
        if (QFileInfo(given).isDir()) {
            const QDir folder(given);
            const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
            if (names.isEmpty()) {
                std::fprintf(stderr, "no inputs in %s\n", argv[i]);
                return 1;
            }
            for (const QString &name : names) {
                if (!runFile(folder.filePath(name)))
                    return 1;
                ++inputs;
            }
        } else {
            if (!runFile(given))
                return 1;
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    std::fprintf(stderr, "%d inputs, no failure\n", inputs);
    return 0;
}
