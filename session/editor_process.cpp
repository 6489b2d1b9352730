#include "session/editor_process.h"

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "session/desktop_editor.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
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

EditorExit notStarted(QString why)
{
    EditorExit exit;
    exit.failure = std::move(why);
    return exit;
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
// first of them argument 0, and its error output on `errorPipe`. Returns 0 with the
// child's id, or the errno of the failure.
int spawn(const QByteArray &program, const QList<QByteArray> &arguments, int errorPipe, pid_t &child)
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (errorPipe >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorPipe, STDERR_FILENO);
    const int failure = posix_spawnp(&child, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failure;
}

// The read end of a pipe for the editor's error output, and the write end it gets.
struct ErrorPipe {
    UniqueFd read;
    UniqueFd write;

    ErrorPipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
};

// Appends what is readable on `fd` to `kept` up to kErrorOutputKept bytes, and
// drops the rest, noting in `cut` that there was more. False once the pipe is at its
// end.
bool readAvailable(int fd, QByteArray &kept, bool &cut)
{
    char buffer[4096];
    for (;;) {
        const qsizetype n = fileio::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return n < 0; // EAGAIN: open, nothing more for now
        const qsizetype room = kErrorOutputKept - kept.size();
        kept.append(buffer, std::min(n, room));
        cut = cut || n > room;
    }
}

// Waits for the child to end while keeping what it writes to its error output. The
// pipe's end does not mark the child's: a program it started in the background may
// hold the pipe open long after, so the child is asked for every so often.
int waitForExit(pid_t child, int errorPipe, QByteArray &errorOutput, bool &cut)
{
    constexpr int kCheckEveryMs = 100;
    int status = 0;
    bool pipeOpen = errorPipe >= 0;
    for (;;) {
        if (pipeOpen) {
            pollfd watched{errorPipe, POLLIN, 0};
            if (::poll(&watched, 1, kCheckEveryMs) > 0)
                pipeOpen = readAvailable(errorPipe, errorOutput, cut);
        }
        const pid_t ended = pipeOpen ? ::waitpid(child, &status, WNOHANG) : ::waitpid(child, &status, 0);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            return 0;
    }
    if (pipeOpen)
        readAvailable(errorPipe, errorOutput, cut); // what it wrote just before it ended
    return status;
}

// Starts the program with the error pipe, waits for it, and says how it ended.
using Started = std::function<void(pid_t)>;

EditorExit runAndWait(const QByteArray &program, const QList<QByteArray> &arguments, const Started &started,
                      int *spawnFailure = nullptr)
{
    ErrorPipe errors;
    pid_t child = 0;
    const int failure = spawn(program, arguments, errors.write.get(), child);
    if (spawnFailure)
        *spawnFailure = failure;
    if (failure != 0)
        return notStarted(errorString(failure));
    errors.write.reset(); // the pipe ends once the editor (and whatever it started) lets go
    if (started)
        started(child);
    EditorExit exit;
    exit.started = true;
    const int status = waitForExit(child, errors.read.get(), exit.errorOutput, exit.errorOutputCut);
    if (WIFEXITED(status))
        exit.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.signal = WTERMSIG(status);
    return exit;
}

EditorExit runProgram(const QByteArray &program, const QByteArray &argument0, const QByteArray &file,
                      const Started &started)
{
    int failure = 0;
    EditorExit exit = runAndWait(program, {argument0, file}, started, &failure);
    // A file the system can't run itself (a script without a "#!" line) is a shell
    // script, as execvp and the shell take it.
    if (failure == ENOEXEC && program.contains('/'))
        exit = runAndWait(kShell, {kShell, program, file}, started);
    return exit;
}

EditorExit runShellCommand(const QByteArray &text, const QByteArray &file, const Started &started)
{
    // "$@" adds the file as one argument, whatever its path holds; the text itself
    // is argument 0, which the shell names in its own error messages.
    const EditorExit exit = runAndWait(kShell, {kShell, "-c", text + " \"$@\"", text, file}, started);
    if (exit.started && exit.signal == 0 && exit.status == kShellCommandNotFound)
        return notStarted(QStringLiteral("command not found (shell exit status 127)"));
    if (exit.started && exit.signal == 0 && exit.status == kShellCannotExecute)
        return notStarted(QStringLiteral("command found but not executable (shell exit status 126)"));
    return exit;
}

} // namespace

QString firstErrorLine(const QByteArray &errorOutput, bool cut)
{
    constexpr qsizetype kLongestShown = 300;
    const QChar more(0x2026); // …
    QList<QByteArray> lines = errorOutput.split('\n');
    while (!lines.isEmpty() && lines.first().trimmed().isEmpty())
        lines.removeFirst();
    if (lines.isEmpty())
        return {};
    QString line = QString::fromLocal8Bit(lines.first().trimmed());
    for (QChar &c : line) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            c = QChar::ReplacementCharacter;
    }
    const bool followed = cut || std::any_of(lines.begin() + 1, lines.end(), [](const QByteArray &next) {
                              return !next.trimmed().isEmpty();
                          });
    if (line.size() > kLongestShown)
        return line.left(kLongestShown) + more;
    return followed ? line + more : line;
}

EditorExit runEditorAndWait(const QByteArray &text, const QByteArray &nativePath, const Started &started)
{
    if (text.isEmpty())
        return notStarted(QStringLiteral("no editor is set"));
    if (const std::optional<QByteArray> program = findProgram(text))
        return runProgram(*program, text, nativePath, started);
    if (isWindowsDefaultEditor(QString::fromLatin1(text))) {
        // Notepad's counterpart on this desktop takes its place.
        const std::optional<QString> standIn = desktopEditor(DesktopEditorPlaces::ofThisProcess());
        if (!standIn)
            return notStarted(QStringLiteral("there is no such program here, and no editor of this desktop to take "
                                             "its place (quillbox-terminal-editor, $VISUAL or $EDITOR)"));
        return runEditorAndWait(QFile::encodeName(*standIn), nativePath, started);
    }
    if (isShellCommand(text))
        return runShellCommand(text, nativePath, started);
    // No such program: the system says why it can't start one.
    return runProgram(text, text, nativePath, started);
}

} // namespace qb
