#include "server/serve_options.h"

#include <QHostAddress>

#include <optional>

#include <sys/stat.h>

namespace qb::serve {

namespace {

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

bool isHelp(const QByteArray &argument)
{
    return argument == "--help" || argument == "-h";
}

CommandLine bad(QByteArray reason)
{
    CommandLine line;
    line.reason = std::move(reason);
    return line;
}

CommandLine help()
{
    CommandLine line;
    line.command = CommandLine::Command::Help;
    return line;
}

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

CommandLine parseServe(const QList<QByteArray> &arguments)
{
    // --help anywhere among the options wins over what else is wrong.
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != "--"; ++i)
        if (isHelp(arguments[i]))
            return help();

    CommandLine line;
    line.command = CommandLine::Command::Serve;
    ServeArguments &args = line.serve;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QByteArray &arg = arguments[i];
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
        if (name != "--password-file" && name != "--folder" && name != "--listen" && name != "--port")
            return bad("unknown option " + name);
        if (!haveValue) {
            if (i + 1 >= arguments.size())
                return bad(name + " needs a value");
            value = arguments[++i];
        }
        if (name == "--password-file") {
            args.passwordFile = value;
        } else if (name == "--folder") {
            args.folder = value;
        } else if (name == "--listen") {
            const QHostAddress address(QString::fromUtf8(value));
            if (address.isNull())
                return bad("not an IP address: " + value);
            args.options.address = address;
        } else {
            const std::optional<quint16> port = parsePort(value);
            if (!port)
                return bad("not a port number (0 to 65535): " + value);
            args.options.port = *port;
        }
    }
    if (args.passwordFile.isEmpty())
        return bad("--password-file is required");
    if (args.folder.isEmpty() == args.files.isEmpty())
        return bad("give either --folder or a list of files");
    return line;
}

} // namespace

CommandLine parseCommandLine(const QList<QByteArray> &arguments)
{
    if (arguments.isEmpty())
        return bad("no command given");
    const QByteArray &command = arguments.first();
    if (isHelp(command) || command == "help")
        return help();
    if (command == "passwd") {
        if (arguments.size() == 2 && isHelp(arguments[1]))
            return help();
        if (arguments.size() != 2)
            return bad("passwd takes one argument, the password file");
        CommandLine line;
        line.command = CommandLine::Command::Passwd;
        line.passwdFile = arguments[1];
        return line;
    }
    if (command == "serve")
        return parseServe(arguments);
    return bad("unknown command " + command);
}

QByteArray helpText()
{
    return kUsage;
}

QByteArray usageError(const QByteArray &reason)
{
    return "quillbox-serve: " + reason + '\n' + kUsage;
}

Result<ServedFiles> servedFiles(const ServeArguments &arguments)
{
    if (arguments.folder.isEmpty())
        return ServedFiles::fromCommandLine(arguments.files);
    struct stat info {};
    if (stat(arguments.folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Failure{arguments.folder + ": not a folder"};
    QByteArray folder = arguments.folder;
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return ServedFiles::folder(folder);
}

} // namespace qb::serve
