/*
 * Adapts base's file writing to the server's Result type: the functions pass on the rules for the
 * new file and translate the outcome.
 */
#include "server/file_store.h"

#include <cerrno>

namespace qb::serve {

Result<> replaceFile(const QByteArray &path, QByteArrayView contents, std::optional<mode_t> mode,
                     fileio::TemporaryFileRecord *record)
{
    return fileio::replaceFile(path, fileio::NewFileRules{mode, std::nullopt, record},
                               [contents](int fd) { return fileio::writeAll(fd, contents); });
}

Result<bool> createFile(const QByteArray &path, QByteArrayView contents, mode_t mode,
                        std::optional<fileio::FileOwner> owner, fileio::TemporaryFileRecord *record)
{
    const Result<> created = fileio::createFile(path, fileio::NewFileRules{mode, owner, record}, contents);
    if (created)
        return true;
    // A taken name is an answer, not a failure: keepBeside() tries its next name on false. Other
    // errors keep their number.
    if (created.error() == EEXIST)
        return false;
    return Failure{created.reason(), created.error()};
}

} // namespace qb::serve
