#include "protocol/temp_file_names.h"

#include "platform/file_io.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qb {

QString temporaryDirectory()
{
    for (const char *name : {"TEMP", "TMPDIR"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("/tmp");
}

TempFileNamer::TempFileNamer(QString directory)
    : m_directory(std::move(directory))
{
}

QString TempFileNamer::fileName(int number)
{
    return QStringLiteral("TMP%1.$$$").arg(number);
}

std::optional<QString> TempFileNamer::createNext()
{
    for (int tried = 0; tried < kHighestNumber; ++tried) {
        m_counter = m_counter >= kHighestNumber ? 1 : m_counter + 1;
        const QString path = m_directory + QLatin1Char('/') + fileName(m_counter);
        const QByteArray nativePath = QFile::encodeName(path);

        const int fd = fileio::open(nativePath.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth passing over; any other failure (no such
        // directory, no permission, no space) would repeat for every name.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace qb
