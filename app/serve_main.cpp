// quillbox-serve: the companion server of the Quillbox client.
//
//   quillbox-serve passwd <password-file>
//   quillbox-serve serve --password-file <file> [--listen <address>] [--port <n>]
//                        (--folder <dir> | <file>...)
//
// Exit codes: 0 done (or stopped by SIGINT/SIGTERM), 1 a failure while running,
// 2 a command line that can't be used.
#include "base/sodium_ready.h"

#include "base/error_text.h"
#include "base/secure_wipe.h"
#include "server/descriptor_limit.h"
#include "server/file_store.h"
#include "server/log_text.h"
#include "server/password_file.h"
#include "server/served_files.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sodium.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace qb::serve;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage:\n"
    "  quillbox-serve passwd <password-file>\n"
    "      Reads a user name and a password from standard input (prompting without\n"
    "      echo on a terminal; two lines on a pipe) and writes <password-file>\n"
    "      holding the user and a hash of the password (mode 0600).\n"
    "  quillbox-serve serve --password-file <file> [--listen <address>] [--port <n>]\n"
    "                       (--folder <dir> | <file>...)\n"
    "      Serves the files named, or every regular file directly inside <dir>.\n"
    "      Defaults: --listen 127.0.0.1 --port 4006 (0 picks a free port).\n";

int usageError(const QByteArray &why)
{
    std::fprintf(stderr, "quillbox-serve: %s\n%s", why.constData(), kUsage);
    return kExitUsage;
}

int failure(const QByteArray &why)
{
    std::fprintf(stderr, "quillbox-serve: %s\n", why.constData());
    return kExitFailure;
}

// ---- passwd ---------------------------------------------------------------

// One line from standard input without its LF (and without a CR before it).
// Returns nullopt at the end of input.
std::optional<QByteArray> readLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, stdin);
    if (length < 0) {
        std::free(buffer);
        return std::nullopt;
    }
    QByteArray line(buffer, length);
    qb::wipe(buffer, capacity);
    std::free(buffer);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Prompts on the terminal and reads a line with echo off.
std::optional<QByteArray> readSecretLine(const char *prompt)
{
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved {};
    const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QByteArray> line = readLine();
    if (haveTerminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    return line;
}

void wipe(std::optional<QByteArray> &secret)
{
    if (secret)
        qb::wipe(*secret);
}

int runPasswd(const QByteArray &path)
{
    const bool interactive = isatty(STDIN_FILENO);
    if (interactive) {
        std::fputs("User name: ", stderr);
        std::fflush(stderr);
    }
    const std::optional<QByteArray> user = readLine();
    if (!user)
        return failure("no user name given on standard input");

    std::optional<QByteArray> password;
    if (interactive) {
        password = readSecretLine("Password: ");
        std::optional<QByteArray> again = readSecretLine("Password again: ");
        const bool same = password && again && *password == *again;
        wipe(again);
        if (!same) {
            wipe(password);
            return failure("the two passwords differ");
        }
    } else {
        password = readLine();
    }
    if (!password)
        return failure("no password given on standard input");

    const Result<QByteArray> entry = PasswordFile::makeEntry(*user, *password);
    wipe(password);
    if (!entry)
        return failure(entry.reason());
    if (const Result<> written = replaceFile(path, *entry, mode_t(0600)); !written)
        return failure(path + ": " + written.reason());
    std::fprintf(stderr, "Wrote %s for user %s\n", path.constData(), user->constData());
    return 0;
}

// ---- serve ----------------------------------------------------------------

struct ServeArguments {
    QByteArray passwordFile;
    QByteArray folder;
    QList<QByteArray> files;
    ServerOptions options;
};

std::optional<quint16> parsePort(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    const int value = text.toInt();
    if (value > 65535)
        return std::nullopt;
    return quint16(value);
}

// Takes "--name value" and "--name=value".
Result<ServeArguments> parseServeArguments(int argc, char **argv)
{
    ServeArguments args;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (optionsEnded || !arg.startsWith("--")) {
            args.files.append(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        QByteArray name = arg;
        QByteArray value;
        bool haveValue = false;
        if (const qsizetype eq = arg.indexOf('='); eq >= 0) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
            haveValue = true;
        }
        if (name != "--password-file" && name != "--folder" && name != "--listen"
            && name != "--port")
            return Failure{"unknown option " + name};
        if (!haveValue) {
            if (i + 1 >= argc)
                return Failure{name + " needs a value"};
            value = argv[++i];
        }
        if (name == "--password-file") {
            args.passwordFile = value;
        } else if (name == "--folder") {
            args.folder = value;
        } else if (name == "--listen") {
            const QHostAddress address(QString::fromUtf8(value));
            if (address.isNull())
                return Failure{"not an IP address: " + value};
            args.options.address = address;
        } else {
            const std::optional<quint16> port = parsePort(value);
            if (!port)
                return Failure{"not a port number (0 to 65535): " + value};
            args.options.port = *port;
        }
    }
    if (args.passwordFile.isEmpty())
        return Failure{"--password-file is required"};
    if (args.folder.isEmpty() == args.files.isEmpty())
        return Failure{"give either --folder or a list of files"};
    return args;
}

// The files to serve: the folder's, or the files named.
Result<ServedFiles> servedFiles(const ServeArguments &args)
{
    if (args.folder.isEmpty())
        return ServedFiles::fromCommandLine(args.files);
    struct stat info {};
    if (stat(args.folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Failure{args.folder + ": not a folder"};
    QByteArray folder = args.folder;
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return ServedFiles::folder(folder);
}

// SIGINT and SIGTERM arrive through a signalfd read by the event loop. They are
// blocked before any thread exists, so every thread inherits the block and no
// handler ever runs in the middle of a file replacement.
int blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        return -1;
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file size limit a write fails with EFBIG, like one on a full disk, and
    // the return is held until it can be stored, instead of the server being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    return signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
}

int runServe(int argc, char **argv)
{
    Result<ServeArguments> parsed = parseServeArguments(argc, argv);
    if (!parsed)
        return usageError(parsed.reason());
    ServeArguments &args = *parsed;

    const Result<PasswordFile> passwords = PasswordFile::load(args.passwordFile);
    if (!passwords) {
        std::fprintf(stderr, "quillbox-serve: %s: %s\n", args.passwordFile.constData(),
                     passwords.reason().constData());
        return kExitUsage;
    }

    Result<ServedFiles> files = servedFiles(args);
    if (!files) {
        std::fprintf(stderr, "quillbox-serve: %s\n", files.reason().constData());
        return kExitUsage;
    }

    // Each connection takes a descriptor: take all the system allows, and admit no
    // more connections than fit in it.
    const Result<rlim_t> descriptors = raiseDescriptorLimit();
    if (!descriptors)
        return failure(descriptors.reason());
    const int wanted = args.options.admission.maxConnections;
    args.options.admission.maxConnections = connectionsWithin(*descriptors, wanted);
    if (args.options.admission.maxConnections == 0)
        return failure("the limit of " + QByteArray::number(qulonglong(*descriptors))
                       + " open descriptors is too low to serve (raise it with ulimit -n)");

    const int signalFd = blockStopSignals();
    if (signalFd < 0)
        return failure(QByteArray("can't set up signal handling: ") + qb::errorText(errno));

    int fakeArgc = 1;
    QCoreApplication app(fakeArgc, argv);

    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [signalFd] {
        signalfd_siginfo info {};
        if (read(signalFd, &info, sizeof info) != ssize_t(sizeof info))
            return;
        writeLogLine(QByteArray("Stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        QCoreApplication::quit();
    });

    // Nothing on the wire is encrypted; off the loopback interface say so once.
    if (!args.options.address.isLoopback())
        writeLogLine("Warning: " + args.options.address.toString().toUtf8()
                     + " is not a loopback address: passwords and files travel unencrypted"
                       " (forward the port through SSH instead, see quillbox-serve(1))");

    if (args.options.admission.maxConnections < wanted)
        writeLogLine("At most " + QByteArray::number(args.options.admission.maxConnections)
                     + " connections: the limit of open descriptors is " + QByteArray::number(qulonglong(*descriptors)));

    // A write cut short by a crash or a kill leaves its temporary file behind.
    for (const QByteArray &folder : files->folders())
        for (const QByteArray &line : removeLeftovers(folder))
            writeLogLine(line);

    int exitCode = 0;
    {
        Server server(std::move(*files), *passwords, args.options);
        if (const Result<> listening = server.listen(); !listening)
            return failure("can't listen on " + args.options.address.toString().toUtf8() + " port "
                           + QByteArray::number(args.options.port) + ": " + listening.reason());
        exitCode = app.exec();
    }
    writeLogLine("Stopped");
    close(signalFd);
    return exitCode;
}

// "--help" or "-h" among a command's arguments (before a "--"): the user asks how
// the command is used, whatever else the line holds.
bool helpAsked(int argc, char **argv)
{
    for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qb::sodiumReady())
        return failure("libsodium can't be initialised");
    if (argc < 2)
        return usageError("no command given");
    const QByteArray command(argv[1]);
    if (command == "--help" || command == "-h" || command == "help" || helpAsked(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "passwd") {
        if (argc != 3)
            return usageError("passwd takes one argument, the password file");
        return runPasswd(argv[2]);
    }
    if (command == "serve")
        return runServe(argc, argv);
    return usageError("unknown command " + command);
}
