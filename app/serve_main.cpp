// quillbox-serve: the companion server of the Quillbox client. The command line is
// read by server/serve_options.h; this file acts on it.
//
// Exit codes: 0 done (or stopped by a signal of kStopSignals), 1 a failure while running,
// 2 a command line that can't be used.
#include "base/sodium_ready.h"

#include "base/error_text.h"
#include "base/unique_fd.h"
#include "server/descriptor_limit.h"
#include "server/file_store.h"
#include "server/log_text.h"
#include "server/password_file.h"
#include "server/password_prompt.h"
#include "server/serve_options.h"
#include "server/served_files.h"
#include "server/server.h"
#include "server/state_file.h"
#include "server/tls_identity.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslSocket>

#include <csignal>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qb::serve;
using qb::Failure;
using qb::Result;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int failure(const QByteArray &why)
{
    std::fprintf(stderr, "quillbox-serve: %s\n", why.constData());
    return kExitFailure;
}

// The name the certificate made for this server carries.
QByteArray hostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return QByteArray(name);
}

int runFingerprint(const QByteArray &certificateFile)
{
    const Result<QByteArray> fingerprint = certificateFingerprint(certificateFile);
    if (!fingerprint)
        return failure(fingerprint.reason());
    std::printf("%s\n", fingerprint->constData());
    return 0;
}

// The folder of a file, for its lock: two passwd commands on one file take turns.
qb::UniqueFd lockFolderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    qb::UniqueFd fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_EX) != 0)
        return {};
    return fd;
}

// The password file as it is, or empty when there is none yet; a file that can't be
// read as one is left alone, so that no user's line is lost.
Result<QByteArray> currentPasswords(const QByteArray &path, bool mayBeMissing)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) {
        if (errno == ENOENT && mayBeMissing)
            return QByteArray();
        return Failure{printableArgument(path) + ": " + qb::errorText(errno)};
    }
    const Result<PasswordFile> read = PasswordFile::load(path);
    if (!read)
        return Failure{printableArgument(path) + ": " + read.reason() + "; nothing was changed"};
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return Failure{printableArgument(path) + ": " + file.errorString().toUtf8()};
    return file.readAll();
}

int runPasswd(const QByteArray &path, const QByteArray &deleteUser)
{
    // Asked for and hashed first: the lock is held only while the file changes.
    QByteArray entry;
    QByteArray user = deleteUser;
    if (deleteUser.isEmpty()) {
        const Result<Credentials> credentials = readCredentials();
        if (!credentials)
            return failure(credentials.reason());
        const Result<QByteArray> made = PasswordFile::makeEntry(credentials->user, credentials->password);
        if (!made)
            return failure(made.reason());
        entry = *made;
        user = credentials->user;
    }

    const qb::UniqueFd lock = lockFolderOf(path);
    if (!lock)
        return failure(printableArgument(path) + ": can't lock its folder: " + qb::errorText(errno));
    const Result<QByteArray> before = currentPasswords(path, deleteUser.isEmpty());
    if (!before)
        return failure(before.reason());

    QByteArray after;
    QByteArray done;
    if (!deleteUser.isEmpty()) {
        const std::optional<QByteArray> without = PasswordFile::withoutUser(*before, deleteUser);
        if (!without)
            return failure(printableArgument(path) + ": there is no user " + printableArgument(deleteUser) + " in it");
        after = *without;
        done = "Removed user " + user + " from " + path;
    } else {
        bool changed = false;
        after = PasswordFile::withUser(*before, entry, &changed);
        done = (changed ? "Changed the password of user " + user + " in " : "Added user " + user + " to ") + path;
    }
    if (const Result<> written = replaceFile(path, after, mode_t(0600)); !written)
        return failure(printableArgument(path) + ": " + written.reason());
    std::fprintf(stderr, "%s\n", done.constData());
    return 0;
}

int runUsers(const QByteArray &path)
{
    const Result<PasswordFile> passwords = PasswordFile::load(path);
    if (!passwords)
        return failure(printableArgument(path) + ": " + passwords.reason());
    for (const QByteArray &user : passwords->users())
        std::printf("%s\n", user.constData());
    return 0;
}

// The signals that end the server. Each stops it as SIGTERM does: the returns read
// whole are stored and those held are tried once more, so no edit is lost silently
// to a closed terminal (SIGHUP), Ctrl+\ (SIGQUIT), a stray kill -USR1 or a CPU limit.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU};

// They arrive through a signalfd read by the event loop. They are blocked before any
// thread exists, so every thread inherits the block and no handler ever runs in the
// middle of a file replacement.
qb::UniqueFd blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : kStopSignals)
        sigaddset(&stopSignals, signal);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        return {};
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file size limit a write fails with EFBIG, like one on a full disk, and
    // the return is held until it can be stored, instead of the server being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    return qb::UniqueFd(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
}

QByteArray signalName(int signal)
{
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation ? QByteArray("SIG") + abbreviation : "signal " + QByteArray::number(signal);
}

int runServe(ServeArguments &args, char **argv)
{
    // Before any thread starts (the state file's writer is the first).
    const qb::UniqueFd stopSignals = blockStopSignals();
    if (!stopSignals)
        return failure(QByteArray("can't set up signal handling: ") + qb::errorText(errno));

    const Result<PasswordFile> passwords = PasswordFile::load(args.passwordFile);
    if (!passwords) {
        std::fprintf(stderr, "quillbox-serve: %s: %s\n", printableArgument(args.passwordFile).constData(),
                     passwords.reason().constData());
        return kExitUsage;
    }

    Result<ServedFiles> files = servedFiles(args);
    if (!files) {
        std::fprintf(stderr, "quillbox-serve: %s\n", files.reason().constData());
        return kExitUsage;
    }

    // What is out with whom outlives the process; a state that can't be kept is a
    // reason not to start, not something to find out at the first restart.
    const QByteArray stateDir = stateFolder(args);
    Result<std::unique_ptr<StateFile>> state = StateFile::open(stateDir);
    if (!state) {
        if (args.stateFolder.isEmpty())
            std::fprintf(stderr,
                         "quillbox-serve: can't keep the server's state beside the password file: %s; give it a "
                         "folder it can write with --state-dir\n",
                         state.reason().constData());
        else
            std::fprintf(stderr, "quillbox-serve: --state-dir %s: %s\n", stateDir.constData(),
                         state.reason().constData());
        return kExitUsage;
    }

    std::optional<MadeOrLoaded> tls;
    if (args.tls) {
        Result<MadeOrLoaded> loaded = serverTlsIdentity(args.tlsFiles, args.passwordFile, hostName());
        if (!loaded)
            return failure(loaded.reason());
        tls = std::move(*loaded);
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

    int fakeArgc = 1;
    QCoreApplication app(fakeArgc, argv);
    if (tls) {
        // Qt's TLS is a plugin over the system's OpenSSL, loaded now.
        if (!QSslSocket::supportsSsl())
            return failure("TLS is not available: Qt's OpenSSL backend can't be loaded");
        args.options.tls = serverTlsConfiguration(tls->identity);
    }

    const int signalFd = stopSignals.get();
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [signalFd] {
        signalfd_siginfo info{};
        if (read(signalFd, &info, sizeof info) != ssize_t(sizeof info))
            return;
        writeLogLine("Stopping on " + signalName(int(info.ssi_signo)));
        QCoreApplication::quit();
    });

    // Without TLS nothing on the wire is encrypted; off the loopback interface say so once.
    if (!args.tls && !args.options.address.isLoopback())
        writeLogLine("Warning: " + args.options.address.toString().toUtf8()
                     + " is not a loopback address: passwords and files travel unencrypted"
                       " (serve with --tls, or forward the port through SSH; see quillbox-serve(1))");

    if (tls && tls->made)
        writeLogLine("Made a TLS key and certificate: " + tls->identity.files.key + ", "
                     + tls->identity.files.certificate);
    if (tls)
        writeLogLine("TLS certificate " + tls->identity.files.certificate + ", SHA-256 fingerprint "
                     + tls->identity.fingerprint);

    if (args.options.admission.maxConnections < wanted)
        writeLogLine("At most " + QByteArray::number(args.options.admission.maxConnections)
                     + " connections: the limit of open descriptors is "
                     + QByteArray::number(qulonglong(*descriptors)));

    // A write cut short by a crash or a kill leaves its temporary file behind: in a
    // served folder, or in the state folder.
    QList<std::pair<QByteArray, QByteArray>> written;
    for (const QByteArray &folder : files->folders())
        written.append({folder, folder == files->folder() ? files->shownFolder() : QByteArray()});
    written.append({(*state)->folder(), QByteArray()});
    for (const QByteArray &line : (*state)->temporaryFiles()->removeLeftovers(written))
        writeLogLine(line);

    int exitCode = 0;
    {
        args.options.passwordFile = args.passwordFile; // a team's changes count without a restart
        Server server(std::move(*files), *passwords, args.options, std::move(*state));
        if (const Result<> listening = server.listen(); !listening)
            return failure("can't listen on " + args.options.address.toString().toUtf8() + " port "
                           + QByteArray::number(args.options.port) + ": " + listening.reason());
        exitCode = app.exec();
    }
    writeLogLine("Stopped");
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qb::sodiumReady())
        return failure("libsodium can't be initialised");
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(argv[i]);
    CommandLine line = parseCommandLine(arguments);
    switch (line.command) {
    case CommandLine::Command::Help:
        std::fputs(helpText().constData(), stdout);
        return 0;
    case CommandLine::Command::Version:
        std::printf("quillbox-serve %s\n", QUILLBOX_VERSION);
        return 0;
    case CommandLine::Command::Passwd:
        return runPasswd(line.passwdFile, line.deleteUser);
    case CommandLine::Command::Users:
        return runUsers(line.passwdFile);
    case CommandLine::Command::Serve:
        return runServe(line.serve, argv);
    case CommandLine::Command::Fingerprint:
        return runFingerprint(line.certificateFile);
    case CommandLine::Command::Bad:
        break;
    }
    std::fputs(usageError(line.reason).constData(), stderr);
    return kExitUsage;
}
