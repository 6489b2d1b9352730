#include "session/temp_file_names.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qb {

QByteArray temporaryDirectory()
{
    for (const char *name : {"TEMP", "TMPDIR"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            return value;
    }
    return QByteArrayLiteral("/tmp");
}

TempFileNamer::TempFileNamer(QByteArray directory)
    : m_directory(std::move(directory))
{
}

QString TempFileNamer::fileName(int number)
{
    return QStringLiteral("TMP%1.$$$").arg(number);
}

std::optional<QByteArray> TempFileNamer::createNext()
{
    for (int tried = 0; tried < kHighestNumber; ++tried) {
        m_counter = m_counter >= kHighestNumber ? 1 : m_counter + 1;
        const QByteArray path = m_directory + "/TMP" + QByteArray::number(m_counter) + ".$$$";

        if (UniqueFd(fileio::open(path.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)))
            return path;
        // Only a taken name is worth passing over; any other failure (no such
        // directory, no permission, no space) would repeat for every name.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace qb
