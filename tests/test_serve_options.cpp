// quillbox-serve's command line, read without starting the program: each command,
// the options of `serve` in both forms, and the reason given for each line that
// can't be used.
#include "server/serve_options.h"

#include <QtTest>

using qb::serve::CommandLine;
using qb::serve::parseCommandLine;
using Command = CommandLine::Command;
// QTest::addColumn and QFETCH store cells by meta-type, so the enum must be declared to Qt before
// helpIsAskedFor_data() uses it as a column. The macro specializes a Qt template and has to stand
// at global scope, outside the namespace below.
Q_DECLARE_METATYPE(Command)

namespace {

// Plays the part of the shell for the rows below. The split is on single spaces with no quoting,
// so an argument can't hold a space and two spaces in a row would give an empty argument. Other
// bytes stay inside their word: "--port=1\n2" is one argument with a line break in it.
QList<QByteArray> words(const char *line)
{
    // Splitting an empty QByteArray gives a list of one empty item. The empty line is therefore
    // turned into an empty list by hand, or the "nothing" row would test an empty command name
    // instead of no command.
    return line[0] ? QByteArray(line).split(' ') : QList<QByteArray>{};
}

} // namespace

// QTest calls a slot named with _data first, then runs its partner once for each row. The slots
// share no state: each turns a line into arguments with words(), hands them to parseCommandLine()
// and compares fields of the CommandLine it returns, so rows can be added or reordered freely.
class TestServeOptions : public QObject {
    Q_OBJECT

private slots:
    // The reason column holds the exact text without the program's name, which usageError() puts
    // in front. Rewording a reason in the parser means changing its row here. Most rows break one
    // rule at a time, so that the expected reason doesn't depend on which check runs first.
    void badLinesNameTheReason_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("nothing") << QByteArray("") << QByteArray("no command given");
        QTest::newRow("unknown command") << QByteArray("run") << QByteArray("unknown command run");
        // No file and two files get the same reason, since without --delete the command takes
        // exactly one argument.
        QTest::newRow("passwd without file")
            << QByteArray("passwd")
            << QByteArray("passwd takes the password file, or --delete, a user and the password file");
        QTest::newRow("passwd with two files")
            << QByteArray("passwd a b")
            << QByteArray("passwd takes the password file, or --delete, a user and the password file");
        QTest::newRow("no password file")
            << QByteArray("serve --folder=d") << QByteArray("--password-file is required");
        // Naming neither a folder nor a file and naming both, as in the next row, break the same
        // rule: exactly one of the two must be given.
        QTest::newRow("nothing to serve")
            << QByteArray("serve --password-file=p") << QByteArray("give either --folder or a list of files");
        QTest::newRow("folder and files") << QByteArray("serve --password-file=p --folder=d f")
                                          << QByteArray("give either --folder or a list of files");
        // One past the largest port; serveOptionsInBothForms() has 65535 accepted.
        QTest::newRow("port too large") << QByteArray("serve --password-file=p --port 65536 --folder=d")
                                        << QByteArray("not a port number (0 to 65535): 65536");
        // The value would be 1, well within range, yet the line is refused. A check of the number
        // alone would let this row through.
        QTest::newRow("port of six digits") << QByteArray("serve --password-file=p --port=000001 --folder=d")
                                            << QByteArray("not a port number (0 to 65535): 000001");
        QTest::newRow("port not a number") << QByteArray("serve --password-file=p --port http --folder=d")
                                           << QByteArray("not a port number (0 to 65535): http");
        QTest::newRow("negative port") << QByteArray("serve --password-file=p --port=-1 --folder=d")
                                       << QByteArray("not a port number (0 to 65535): -1");
        // Only a literal address will do: even the name localhost is refused rather than looked
        // up.
        QTest::newRow("host name for an address") << QByteArray("serve --password-file=p --listen localhost --folder=d")
                                                  << QByteArray("not an IP address: localhost");
        QTest::newRow("unknown option") << QByteArray("serve --password-file=p --verbose --folder=d")
                                        << QByteArray("unknown option --verbose");
        // --password is the beginning of --password-file, so this row also shows that shortened
        // options aren't accepted. The reason stops before the equals sign and leaves out the
        // value x.
        QTest::newRow("unknown option with a value")
            << QByteArray("serve --password=x --folder=d") << QByteArray("unknown option --password");
        // The option has to be the last word here. With another word after it, that word would
        // become its value, as in the row "value that looks like an option".
        QTest::newRow("option without value")
            << QByteArray("serve --folder=d --password-file") << QByteArray("--password-file needs a value");
        QTest::newRow("tls with a value")
            << QByteArray("serve --password-file=p --tls=yes --folder=d") << QByteArray("--tls takes no value");
        // --tls is present in this row and the next, so the missing half of the pair is the one
        // thing wrong.
        QTest::newRow("cert without key") << QByteArray("serve --password-file=p --tls --cert c --folder=d")
                                          << QByteArray("--cert and --key go together");
        QTest::newRow("key without cert") << QByteArray("serve --password-file=p --tls --key=k --folder=d")
                                          << QByteArray("--cert and --key go together");
        // Both halves of the pair are given, which leaves the absent --tls as the reason.
        QTest::newRow("cert without tls") << QByteArray("serve --password-file=p --cert c --key k --folder=d")
                                          << QByteArray("--cert and --key are for --tls");
        QTest::newRow("fingerprint of nothing")
            << QByteArray("fingerprint") << QByteArray("fingerprint needs either --password-file or --cert");
        // Exactly one source is allowed: giving both is refused with the same words as giving
        // none.
        QTest::newRow("fingerprint of both") << QByteArray("fingerprint --password-file p --cert c")
                                             << QByteArray("fingerprint needs either --password-file or --cert");
        QTest::newRow("fingerprint of a bare file") << QByteArray("fingerprint --cert c other")
                                                    << QByteArray("fingerprint takes no file without an option: other");
        // --folder is known to serve but not to fingerprint, so options are judged by command. The
        // line also lacks --password-file and --cert, and the unknown option is the reason
        // reported.
        QTest::newRow("fingerprint with a serve option")
            << QByteArray("fingerprint --folder d") << QByteArray("unknown option --folder");
        // Argument bytes are named printably: an escape sequence or a line break must
        // not end up in the one-line reason.
        QTest::newRow("unknown command with an escape")
            << QByteArray("\x1b]0;owned\x07") << QByteArray("unknown command \\x1b]0;owned\\x07");
        // The expected text is 1, a backslash, x0a and 2: the break is written as four visible
        // characters and the rest of the value follows it.
        QTest::newRow("port with a line break") << QByteArray("serve --password-file=p --port=1\n2 --folder=d")
                                                << QByteArray("not a port number (0 to 65535): 1\\x0a2");
        // The byte ff occurs in no valid UTF-8 text, so it shows what happens to an argument that
        // can't be decoded: it is still named, by its hex value.
        QTest::newRow("address not UTF-8")
            << QByteArray("serve --password-file=p --listen=\xff --folder=d") << QByteArray("not an IP address: \\xff");
        QTest::newRow("unknown option with a CR")
            << QByteArray("serve --password-file=p --x\r --folder=d") << QByteArray("unknown option --x\\x0d");
        // In the C++ source each backslash is written twice, so the argument is a\b and the reason
        // shows a\\b. Doubling it keeps an argument that really contains the characters \x0a
        // distinct from one that contains a line break.
        QTest::newRow("fingerprint of a bare file with a backslash")
            << QByteArray("fingerprint --cert c a\\b")
            << QByteArray("fingerprint takes no file without an option: a\\\\b");
    }
    void badLinesNameTheReason()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, reason);
        // The line passes through a C string, so a row can't contain a zero byte: everything after
        // it would be dropped.
        const CommandLine parsed = parseCommandLine(words(line.constData()));
        QCOMPARE(parsed.command, Command::Bad);
        QCOMPARE(parsed.reason, reason);
        // What the user sees is the program's name, the reason on one line, and then the whole
        // help text.
        QCOMPARE(qb::serve::usageError(parsed.reason), "quillbox-serve: " + reason + '\n' + qb::serve::helpText());
    }

    // --help and --version, wherever they stand among the options; --help wins.
    void helpIsAskedFor_data()
    {
        // Several of these lines are otherwise unusable: "passwd --help" names no file and "serve
        // --port=nan --help" has a bad port before the request. Help must still be the answer, not
        // Bad. In the last line --help wins although --version comes first.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<Command>("answer");
        for (const char *line :
             {"--help", "-h", "help", "serve --help", "serve -h", "passwd --help", "fingerprint -h",
              "serve --password-file=p --help --folder=d", "serve --port=nan --help", "serve --version --help"})
            QTest::newRow(line) << QByteArray(line) << Command::Help;
        // These too lack things their commands need, such as the password file of "serve
        // --version", and must be answered all the same.
        for (const char *line : {"--version", "serve --version", "passwd --version", "fingerprint --version",
                                 "serve --password-file=p --version --folder=d"})
            QTest::newRow(line) << QByteArray(line) << Command::Version;
    }
    void helpIsAskedFor()
    {
        QFETCH(QByteArray, line);
        QFETCH(Command, answer);
        QCOMPARE(parseCommandLine(words(line.constData())).command, answer);
    }

    // After "--" even "--help" is a file.
    void filesAfterTheEndOfOptions()
    {
        // --password-file stands before the "--" because after it the option would itself be read
        // as a file. The "--" is not among the files, and their order is kept.
        const CommandLine parsed = parseCommandLine(words("serve --password-file p -- --help -h b"));
        QCOMPARE(parsed.command, Command::Serve);
        QCOMPARE(parsed.serve.files, (QList<QByteArray>{"--help", "-h", "b"}));
    }

    // The certificate made beside the password file, or the one named.
    void fingerprintNamesTheCertificate_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("certificateFile");
        // The last part of the password file's path is replaced by the certificate's fixed name;
        // the folder stays.
        QTest::newRow("beside a password file") << QByteArray("fingerprint --password-file /etc/quillbox/passwd")
                                                << QByteArray("/etc/quillbox/quillbox-serve.crt");
        // With no folder in the path the result is the bare name, without "./" in front.
        QTest::newRow("beside one in this folder")
            << QByteArray("fingerprint --password-file=passwd") << QByteArray("quillbox-serve.crt");
        QTest::newRow("named") << QByteArray("fingerprint --cert=/etc/ssl/my.pem") << QByteArray("/etc/ssl/my.pem");
    }
    void fingerprintNamesTheCertificate()
    {
        QFETCH(QByteArray, line);
        const CommandLine parsed = parseCommandLine(words(line.constData()));
        QCOMPARE(parsed.command, Command::Fingerprint);
        // QTEST looks up the cell by column name and requires the same type as the value compared,
        // so a field whose type changes needs its column changed too.
        QTEST(parsed.certificateFile, "certificateFile");
    }

    void tlsOptions_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("certificate");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("off") << QByteArray("serve --password-file p a") << false << QByteArray() << QByteArray();
        // TLS is on but both names stay empty: the parser doesn't fill in the paths of the made
        // pair.
        QTest::newRow("made pair") << QByteArray("serve --tls --password-file p a") << true << QByteArray()
                                   << QByteArray();
        // --cert and --key come before and without regard to --tls, so whether they are allowed
        // can be decided only once the whole line is read.
        QTest::newRow("own pair") << QByteArray("serve --password-file p --cert=c.pem --key k.pem --tls a") << true
                                  << QByteArray("c.pem") << QByteArray("k.pem");
    }
    void tlsOptions()
    {
        QFETCH(QByteArray, line);
        const CommandLine parsed = parseCommandLine(words(line.constData()));
        QCOMPARE(parsed.command, Command::Serve);
        QTEST(parsed.serve.tls, "tls");
        QTEST(parsed.serve.tlsFiles.certificate, "certificate");
        QTEST(parsed.serve.tlsFiles.key, "key");
    }

    void passwdNamesItsFile()
    {
        const CommandLine parsed = parseCommandLine(words("passwd /etc/quillbox/passwd"));
        QCOMPARE(parsed.command, Command::Passwd);
        QCOMPARE(parsed.passwdFile, QByteArray("/etc/quillbox/passwd"));
    }

    void serveOptionsInBothForms_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("passwordFile");
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QList<QByteArray>>("files");
        // A plain string literal streamed into a row is stored by QTest as a QString, which is why
        // this column is a QString while the others need QByteArray spelled out.
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        // The address and port expected here are the defaults the help text promises, so the two
        // must change together.
        QTest::newRow("defaults") << QByteArray("serve --password-file p --folder d") << QByteArray("p")
                                  << QByteArray("d") << QList<QByteArray>{} << "127.0.0.1" << 4006;
        // Port 0 is a valid value and is passed on as 0, and the slash at the end of the folder is
        // kept.
        QTest::newRow("with equals") << QByteArray("serve --password-file=p --listen=::1 --port=0 --folder=d/")
                                     << QByteArray("p") << QByteArray("d/") << QList<QByteArray>{} << "::1" << 0;
        // Files and options may be mixed: a.txt and b.txt are collected in order from around
        // --listen and its value. The folder stays empty because files were named.
        QTest::newRow("files, options after them")
            << QByteArray("serve a.txt --listen 0.0.0.0 b.txt --password-file p --port 65535") << QByteArray("p")
            << QByteArray() << QList<QByteArray>{"a.txt", "b.txt"} << "0.0.0.0" << 65535;
        QTest::newRow("the last one counts")
            << QByteArray("serve --password-file p --password-file q --folder d") << QByteArray("q") << QByteArray("d")
            << QList<QByteArray>{} << "127.0.0.1" << 4006;
        // The word after --password-file is taken as its value whatever it looks like. So --folder
        // becomes the password file's name, no folder is set, and f is left over as a file to
        // serve.
        QTest::newRow("value that looks like an option")
            << QByteArray("serve --password-file --folder f") << QByteArray("--folder") << QByteArray()
            << QList<QByteArray>{"f"} << "127.0.0.1" << 4006;
    }
    void serveOptionsInBothForms()
    {
        QFETCH(QByteArray, line);
        const CommandLine parsed = parseCommandLine(words(line.constData()));
        QCOMPARE(parsed.command, Command::Serve);
        QTEST(parsed.serve.passwordFile, "passwordFile");
        QTEST(parsed.serve.folder, "folder");
        QTEST(parsed.serve.files, "files");
        QTEST(parsed.serve.options.address.toString(), "address");
        // The cast matches the int column; QTEST would fail on a different integer type even with
        // an equal value.
        QTEST(int(parsed.serve.options.port), "port");
    }

    // The text a user reads; a changed line here is a changed manual.
    void helpText()
    {
        // The qualified name is needed, as plain helpText() would be this slot itself. This is the
        // one place that pins the wording, byte for byte down to the last line break:
        // badLinesNameTheReason() compares with whatever the function returns.
        QCOMPARE(qb::serve::helpText(),
                 QByteArray("Usage:\n"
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
                            "and --tls when the server listens beyond this machine.\n"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc file is included
// after it because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(TestServeOptions)
#include "test_serve_options.moc"
