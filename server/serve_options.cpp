/*
 * Turns the argument list into a CommandLine, which carries either a command with its fields or
 * the reason it was refused, and derives from the serve arguments what is served and where state
 * is kept. parseCommandLine() chooses by the first word. passwd and users are matched by argument
 * count, while serve and fingerprint look for --help and --version first, split their options with
 * readOptions() and then check how these combine. servedFiles() and stateFolder() work on the
 * parsed serve arguments afterwards.
 */
#include "server/serve_options.h"

#include "base/decimal.h"
#include "server/log_text.h"

#include <QHostAddress>

#include <optional>

#include <sys/stat.h>

namespace qb::serve {

namespace {

// Written by hand and not derived from the parsers: a new option, default or limit has to be
// changed here as well. Both --help and a usage error print it.
constexpr char kUsage[] = "Usage:\n"
                          "  quillbox-serve passwd <password-file>\n"
                          "      Reads a user name and a password from standard input (prompting without\n"
                          "      echo on a terminal; two lines on a pipe) and adds that user to\n"
                          "      <password-file>, or changes the user's password; every other user's line\n"
                          "      stays (mode 0600, created when missing).\n"
                          "  quillbox-serve passwd --delete <user> <password-file>\n"
                          "      Removes one user.\n"
                          "  quillbox-serve users <password-file>\n"
                          "      Lists the users, one a line.\n"
                          "  quillbox-serve serve --password-file <file> [--state-dir <dir>] [--at-once <n>]\n"
                          "                       [--listen <address>] [--port <n>]\n"
                          "                       [--tls [--cert <file> --key <file>]] (--folder <dir> | <file>...)\n"
                          "      Serves the files named, or every regular file directly inside <dir>.\n"
                          "      Defaults: --listen 127.0.0.1 --port 4006 (0 picks a free port).\n"
                          "      A changed password file counts from the next log-in, without a restart.\n"
                          "      --state-dir keeps what is out with whom there (default: beside the\n"
                          "      password file), so that a restart forgets nothing. --at-once lets a\n"
                          "      connection have up to <n> files out at once (default 1).\n"
                          "      --tls encrypts every connection (TLS 1.2 or later) on the same port, with\n"
                          "      --cert and --key, or with a key and certificate made on first use beside\n"
                          "      the password file (quillbox-serve.key, quillbox-serve.crt, mode 0600).\n"
                          "      The certificate's SHA-256 fingerprint is printed at start.\n"
                          "  quillbox-serve fingerprint (--password-file <file> | --cert <file>)\n"
                          "      Prints the SHA-256 fingerprint of the certificate serve --tls presents:\n"
                          "      the one made beside <file>, or the one in --cert.\n"
                          "  quillbox-serve --help | --version\n"
                          "      Prints this text, or the program's version.\n"
                          "A team shares one server: one password file with a line for each user, one\n"
                          "folder (a file out with one user is not pushed to another until it is back),\n"
                          "and --tls when the server listens beyond this machine.\n";

bool isHelp(const QByteArray &argument)
{
    return argument == "--help" || argument == "-h";
}

// Builds a fresh CommandLine, so nothing parsed before the error reaches the caller, only the
// reason.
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

CommandLine version()
{
    CommandLine line;
    line.command = CommandLine::Command::Version;
    return line;
}

std::optional<quint16> parsePort(const QByteArray &text)
{
    // Five characters hold 65535. A longer text is refused by its length alone, so "000080" is no
    // port although its value would be 80.
    if (text.size() > 5)
        return std::nullopt;
    const std::optional<quint64> value = parseDecimal(text, 65535);
    if (!value)
        return std::nullopt;
    // The limit of 65535 given to parseDecimal() is what keeps this cast from losing bits.
    return quint16(*value);
}

// One option and its value, "--name value" or "--name=value"; --tls takes none.
struct Option {
    QByteArray name;
    QByteArray value;
};

// A name accepted here also needs its own branch in parseServe(): the last branch there takes
// whatever is left as --port.
bool isServeOption(const QByteArray &name)
{
    return name == "--password-file" || name == "--folder" || name == "--listen" || name == "--port" || name == "--tls"
        || name == "--cert" || name == "--key" || name == "--state-dir" || name == "--at-once";
}

// Splits the arguments after the command into options (by `known`) and the rest.
// Fails on an unknown option or one without its value.
Result<QList<Option>> readOptions(const QList<QByteArray> &arguments, bool (*known)(const QByteArray &),
                                  QList<QByteArray> &rest)
{
    QList<Option> options;
    bool optionsEnded = false;
    // Starts at 1 because the first argument is the command itself.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QByteArray &arg = arguments[i];
        // Only two dashes make an option: "-x" is taken as a file name, and after a lone "--" so
        // is "--folder".
        if (optionsEnded || !arg.startsWith("--")) {
            rest.append(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        Option option{arg, {}};
        bool haveValue = false;
        // Split at the first '=', so the value may contain more of them: "--folder=/srv/a=b" gives
        // "--folder" and "/srv/a=b".
        if (const qsizetype eq = arg.indexOf('='); eq >= 0) {
            option.name = arg.left(eq);
            option.value = arg.mid(eq + 1);
            haveValue = true;
        }
        // Checked before a value is fetched, so that a mistyped option is reported as unknown and
        // not as one that lacks its value.
        if (!known(option.name))
            return Failure{"unknown option " + printableArgument(option.name)};
        // --tls must not fetch the next argument: in "--tls notes.txt" the second word is a file
        // to serve. Even "--tls=" is refused, since the '=' counts and not what follows it.
        if (option.name == "--tls") {
            if (haveValue)
                return Failure{"--tls takes no value"};
        } else if (!haveValue) {
            if (i + 1 >= arguments.size())
                return Failure{option.name + " needs a value"};
            // Taken as it stands, dashes or not: "--folder --tls" names a folder "--tls" and does
            // not turn TLS on. The increment keeps the loop from seeing the value again.
            option.value = arguments[++i];
        }
        options.append(option);
    }
    return options;
}

// --help or --version anywhere among the options wins over what else is wrong, --help
// over --version.
std::optional<CommandLine> answerAmong(const QList<QByteArray> &arguments)
{
    bool versionAsked = false;
    // The search ends at "--", so a file named "--help" can still be served when it comes after
    // it. Option values are not told apart: "--folder --help" prints the help.
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
        if (isHelp(arguments[i]))
            return help();
        // Only noted, because a --help further on still has to win.
        versionAsked = versionAsked || arguments[i] == "--version";
    }
    if (versionAsked)
        return version();
    return std::nullopt;
}

CommandLine parseServe(const QList<QByteArray> &arguments)
{
    // Comes before readOptions(), which would reject --help and --version as unknown options.
    if (std::optional<CommandLine> answer = answerAmong(arguments))
        return *answer;
    CommandLine line;
    line.command = CommandLine::Command::Serve;
    ServeArguments &args = line.serve;
    // Arguments that are not options land directly in args.files.
    const Result<QList<Option>> options = readOptions(arguments, isServeOption, args.files);
    if (!options)
        return bad(options.reason());
    // Options are applied in the order given, so when one is repeated the last value counts.
    for (const Option &option : *options) {
        if (option.name == "--password-file") {
            args.passwordFile = option.value;
        } else if (option.name == "--folder") {
            args.folder = option.value;
        } else if (option.name == "--at-once") {
            // parsePort() serves here as a reader of small numbers; the range is narrowed
            // afterwards, so 300 parses and is then refused.
            const std::optional<quint16> count = parsePort(option.value);
            if (!count || *count < 1 || *count > 256)
                return bad("not a number of files from 1 to 256: " + option.value);
            args.options.session.atOnce = *count;
        } else if (option.name == "--state-dir") {
            // An empty stateFolder means "not given" to stateFolder() below, so "--state-dir="
            // would otherwise quietly choose the password file's folder.
            if (option.value.isEmpty())
                return bad("--state-dir needs a folder");
            args.stateFolder = option.value;
        } else if (option.name == "--tls") {
            args.tls = true;
        } else if (option.name == "--cert") {
            args.tlsFiles.certificate = option.value;
        } else if (option.name == "--key") {
            args.tlsFiles.key = option.value;
        } else if (option.name == "--listen") {
            const QHostAddress address(QString::fromUtf8(option.value));
            if (address.isNull())
                return bad("not an IP address: " + printableArgument(option.value));
            args.options.address = address;
        } else {
            const std::optional<quint16> port = parsePort(option.value);
            if (!port)
                return bad("not a port number (0 to 65535): " + printableArgument(option.value));
            args.options.port = *port;
        }
    }
    // Tests the value and not whether the option was seen, so "--password-file=" is caught too.
    if (args.passwordFile.isEmpty())
        return bad("--password-file is required");
    // Equal means both empty or both filled, so exactly one source of files gets through.
    if (args.folder.isEmpty() == args.files.isEmpty())
        return bad("give either --folder or a list of files");
    // Here unequal is the error: one half of the pair was given without the other.
    if (args.tlsFiles.certificate.isEmpty() != args.tlsFiles.key.isEmpty())
        return bad("--cert and --key go together");
    // Looking at the certificate alone is enough, as the check above made sure the key is there
    // whenever it is.
    if (!args.tlsFiles.certificate.isEmpty() && !args.tls)
        return bad("--cert and --key are for --tls");
    return line;
}

bool isFingerprintOption(const QByteArray &name)
{
    return name == "--password-file" || name == "--cert";
}

CommandLine parseFingerprint(const QList<QByteArray> &arguments)
{
    if (std::optional<CommandLine> answer = answerAmong(arguments))
        return *answer;
    QList<QByteArray> rest;
    const Result<QList<Option>> options = readOptions(arguments, isFingerprintOption, rest);
    if (!options)
        return bad(options.reason());
    // readOptions() only collects stray arguments; turning them down is left to this command.
    if (!rest.isEmpty())
        return bad("fingerprint takes no file without an option: " + printableArgument(rest.first()));
    CommandLine line;
    line.command = CommandLine::Command::Fingerprint;
    QByteArray passwordFile;
    // The conditional picks the variable to assign to. isFingerprintOption() lets only two names
    // through, so what is not --cert is --password-file.
    for (const Option &option : *options)
        (option.name == "--cert" ? line.certificateFile : passwordFile) = option.value;
    // The password file is kept in a variable of its own until here, so that giving both options
    // is noticed as well as giving neither.
    if (passwordFile.isEmpty() == line.certificateFile.isEmpty())
        return bad("fingerprint needs either --password-file or --cert");
    // Uses the same madeTlsFiles() as servedFiles(), so both agree on where the pair made beside
    // the password file lies.
    if (line.certificateFile.isEmpty())
        line.certificateFile = madeTlsFiles(passwordFile).certificate;
    return line;
}

} // namespace

CommandLine parseCommandLine(const QList<QByteArray> &arguments)
{
    // The list starts with the command, without the program's name.
    if (arguments.isEmpty())
        return bad("no command given");
    const QByteArray &command = arguments.first();
    if (isHelp(command) || command == "help")
        return help();
    if (command == "--version")
        return version();
    if (command == "passwd") {
        // Help is given only when it is the sole argument: "passwd --help file" has three and ends
        // in the error below.
        if (arguments.size() == 2 && isHelp(arguments[1]))
            return help();
        if (arguments.size() == 2 && arguments[1] == "--version")
            return version();
        CommandLine line;
        line.command = CommandLine::Command::Passwd;
        // The four are the command, --delete, the user and the file; the last two are taken as
        // they stand.
        if (arguments.size() == 4 && arguments[1] == "--delete") {
            line.deleteUser = arguments[2];
            line.passwdFile = arguments[3];
            return line;
        }
        // Refusing leading dashes keeps "passwd --delete" without its operands, or a mistyped
        // option, from being taken as a password file to create. A file really named so can be
        // given as "./--name".
        if (arguments.size() != 2 || arguments[1].startsWith("--"))
            return bad("passwd takes the password file, or --delete, a user and the password file");
        line.passwdFile = arguments[1];
        return line;
    }
    if (command == "users") {
        if (arguments.size() == 2 && isHelp(arguments[1]))
            return help();
        if (arguments.size() != 2)
            return bad("users takes one argument, the password file");
        CommandLine line;
        line.command = CommandLine::Command::Users;
        line.passwdFile = arguments[1];
        return line;
    }
    if (command == "serve")
        return parseServe(arguments);
    if (command == "fingerprint")
        return parseFingerprint(arguments);
    return bad("unknown command " + printableArgument(command));
}

QByteArray helpText()
{
    return kUsage;
}

// The reason goes first, on a line of its own, followed by the whole usage text.
QByteArray usageError(const QByteArray &reason)
{
    return "quillbox-serve: " + reason + '\n' + kUsage;
}

Result<ServedFiles> servedFiles(const ServeArguments &arguments)
{
    // Called on the spot, so that both sources of files meet in one result and go through the same
    // exclusion below.
    Result<ServedFiles> files = [&]() -> Result<ServedFiles> {
        if (arguments.folder.isEmpty())
            return ServedFiles::fromCommandLine(arguments.files);
        struct stat info {};
        // stat() follows links, so a link to a folder is accepted. A missing path and a plain file
        // get the same reason.
        if (stat(arguments.folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            return Failure{printableArgument(arguments.folder) + ": not a folder"};
        return ServedFiles::openFolder(arguments.folder);
    }();
    if (!files)
        return files;
    // The password file and the TLS pair often share a folder with what is served.
    const TlsFiles made = madeTlsFiles(arguments.passwordFile);
    // The made pair is kept out even when --tls is off or --cert names another, since an earlier
    // run may have left a private key there. Without --cert and --key the last two paths are
    // empty. If the exclusion fails, nothing is served.
    if (const Result<> kept = files->keepOut({arguments.passwordFile, made.certificate, made.key,
                                              arguments.tlsFiles.certificate, arguments.tlsFiles.key});
        !kept)
        return Failure{kept.reason()};
    return files;
}

QByteArray stateFolder(const ServeArguments &arguments)
{
    if (!arguments.stateFolder.isEmpty())
        return arguments.stateFolder;
    const qsizetype slash = arguments.passwordFile.lastIndexOf('/');
    // "users.pw" gives ".", "/users.pw" gives "/" and "/etc/qb/users.pw" gives "/etc/qb". The root
    // needs its own case because left(0) would be an empty path.
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : arguments.passwordFile.left(slash);
}

} // namespace qb::serve
