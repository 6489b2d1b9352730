/*
 * Runs a program on one file and blocks until it exits; the result tells whether the spawn worked,
 * not how the program ended.
 */
#include "editor/editor_process.h"

#include <QFile>

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace qb {

bool runEditorAndWait(const QString &program, const QString &filePath)
{
    if (program.isEmpty())
        return false;
    QByteArray programBytes = QFile::encodeName(program);
    QByteArray fileBytes = QFile::encodeName(filePath);
    char *argv[] = {programBytes.data(), fileBytes.data(), nullptr};

    pid_t child = 0;
    if (posix_spawnp(&child, programBytes.constData(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait; without the retry, the caller would read the file back
    // mid-edit.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace qb
