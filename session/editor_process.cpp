#include "session/editor_process.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qb {

namespace {

constexpr char kShell[] = "/bin/sh";
// The characters that make a text a shell command rather than a program name: the
// ones git looks for in an editor text before it hands the text to the shell.
constexpr char kShellCharacters[] = "|&;<>()$`\\\"' \t\n*?[#~=%";
// What PATH is taken to be when it is not set, as execvp takes it.
constexpr char kDefaultPath[] = "/bin:/usr/bin";
// The shell's exit statuses for a command it could not start.
constexpr int kShellCannotExecute = 126;
constexpr int kShellCommandNotFound = 127;

// The two forms of strerror_r give their text in different places.
[[maybe_unused]] const char *errorTextIn(int /*xsiResult*/, const char *buffer)
{
    return buffer;
}
[[maybe_unused]] const char *errorTextIn(const char *gnuResult, const char * /*buffer*/)
{
    return gnuResult;
}

// strerror() may share one buffer between threads, and each editor run has its own.
QString systemErrorText(int code)
{
    char buffer[256] = {};
    return QString::fromLocal8Bit(errorTextIn(::strerror_r(code, buffer, sizeof buffer), buffer));
}

bool isShellCommand(const QByteArray &text)
{
    return std::string_view(text.constData(), size_t(text.size())).find_first_of(kShellCharacters)
           != std::string_view::npos;
}

// The program file that `text` names: the text itself when it is a path to
// something other than a folder, else the first executable regular file of that
// name in PATH.
std::optional<QByteArray> findProgram(const QByteArray &text)
{
    struct stat info {};
    if (text.contains('/')) {
        if (::stat(text.constData(), &info) == 0 && !S_ISDIR(info.st_mode))
            return text;
        return std::nullopt;
    }
    QByteArray path = qgetenv("PATH");
    if (path.isNull())
        path = kDefaultPath;
    for (const QByteArray &folder : path.split(':')) {
        // An empty entry stands for the current folder.
        const QByteArray candidate = (folder.isEmpty() ? QByteArray(".") : folder) + '/' + text;
        if (::stat(candidate.constData(), &info) == 0 && S_ISREG(info.st_mode)
            && ::access(candidate.constData(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Starts `program` (searched in PATH when it holds no "/") with `arguments`, the
// first of them argument 0. Returns 0 with the child's id, or the errno of the
// failure.
int spawn(const QByteArray &program, const QList<QByteArray> &arguments, pid_t &child)
{
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData())); // posix_spawn does not write them
    argv.push_back(nullptr);

    // Qt's sockets make this process ignore SIGPIPE, and an ignored signal stays
    // ignored across exec: the editor gets the default back, as any program expects.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int failure = posix_spawnp(&child, program.constData(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return failure;
}

// The child's wait status once it has ended.
int waitForExit(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

EditorExit runProgram(const QByteArray &program, const QByteArray &argument0, const QByteArray &file)
{
    pid_t child = 0;
    int failure = spawn(program, {argument0, file}, child);
    // A file the system can't run itself (a script without a "#!" line) is a shell
    // script, as execvp and the shell take it.
    if (failure == ENOEXEC && program.contains('/'))
        failure = spawn(kShell, {kShell, program, file}, child);
    if (failure != 0)
        return {false, systemErrorText(failure)};
    waitForExit(child);
    return {true, {}};
}

EditorExit runShellCommand(const QByteArray &text, const QByteArray &file)
{
    // "$@" adds the file as one argument, whatever its path holds; the text itself
    // is argument 0, which the shell names in its own error messages.
    pid_t child = 0;
    const int failure = spawn(kShell, {kShell, "-c", text + " \"$@\"", text, file}, child);
    if (failure != 0)
        return {false, systemErrorText(failure)};
    const int status = waitForExit(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kShellCommandNotFound)
        return {false, QStringLiteral("command not found (shell exit status 127)")};
    if (WIFEXITED(status) && WEXITSTATUS(status) == kShellCannotExecute)
        return {false, QStringLiteral("command found but not executable (shell exit status 126)")};
    return {true, {}};
}

} // namespace

EditorExit runEditorAndWait(const QString &editor, const QByteArray &nativePath)
{
    if (editor.isEmpty())
        return {false, QStringLiteral("no editor is set")};
    const QByteArray text = QFile::encodeName(editor);
    if (const std::optional<QByteArray> program = findProgram(text))
        return runProgram(*program, text, nativePath);
    if (isShellCommand(text))
        return runShellCommand(text, nativePath);
    // No such program: the system says why it can't start one.
    return runProgram(text, text, nativePath);
}

} // namespace qb
