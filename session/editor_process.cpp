#include "session/editor_process.h"

#include <QFile>

#include <cerrno>
#include <csignal>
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

    // Qt's sockets make this process ignore SIGPIPE, and an ignored signal stays
    // ignored across exec: the editor gets the default back, as any program expects.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    const int failed = posix_spawnp(&child, programBytes.constData(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace qb
