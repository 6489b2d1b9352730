// Quillbox: the application, the main window, the event loop.
#include "gui/application_icon.h"
#include "gui/error_box.h"
#include "gui/main_window.h"
#include "platform/application_title.h"
#include "platform/error_guard.h"
#include "platform/termination_signals.h"

#include <QApplication>
#include <QSessionManager>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

constexpr char kHelp[] = "Usage: quillbox [--help | --version]\n"
                         "Quillbox edits text files of a remote server with a local editor program: it keeps\n"
                         "a list of server accounts, connects to the one chosen, and opens every file the\n"
                         "server pushes in the account's editor; when the editor exits, the file goes back.\n"
                         "Everything is done in its window, which needs a graphical display. Arguments other\n"
                         "than these two are ignored. See quillbox(1).\n";

// --help and --version answer on standard output without a window, wherever they
// stand; every other argument is ignored, as the program has none.
bool answeredAnArgument(int argc, char **argv)
{
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        help = help || argument == "--help" || argument == "-h";
        version = version || argument == "--version";
    }
    if (help)
        std::fputs(kHelp, stdout);
    else if (version)
        std::printf("quillbox %s\n", QUILLBOX_VERSION);
    return help || version;
}

// Without a display the windowing system would abort the program with a long
// message; say it in one line instead.
bool displayAvailable()
{
    const auto isSet = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

// Saves the accounts as a close does. With `interactive` a failure shows the error
// box; otherwise nobody may be there to see one, and the error goes to standard error.
bool saveAtTheEnd(qb::MainWindow &window, bool interactive)
{
    if (interactive)
        return qb::runGuarded([&] { window.saveAccounts(); });
    const qb::ErrorSink previous = qb::setErrorSink([](const QString &text) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(qb::kApplicationTitle), qPrintable(text));
    });
    const bool saved = qb::runGuarded([&] { window.saveAccounts(); });
    qb::setErrorSink(previous);
    return saved;
}

// The ends that come from outside the window save the account list as a close does:
// the signals of a log-off, a shutdown, a closed terminal or Ctrl+C (then the program
// ends, whether the save worked or not), and the desktop session ending (its session
// manager ends the program afterwards; a failed save, where the user can still be
// asked, shows the error box and cancels the log-off, as a failed close keeps the
// window open).
void saveWhenEndedFromOutside(QApplication &app, qb::TerminationSignals &termination, qb::MainWindow &window)
{
    QObject::connect(&termination, &qb::TerminationSignals::requested, &window, [&window] {
        saveAtTheEnd(window, false);
        QCoreApplication::exit(0);
    });
    // Qt asks for a direct connection: the session manager is valid only in the call.
    QObject::connect(
        &app, &QGuiApplication::commitDataRequest, &window,
        [&window](QSessionManager &manager) {
            const bool interactive = manager.allowsInteraction();
            if (!saveAtTheEnd(window, interactive) && interactive)
                manager.cancel();
            if (interactive)
                manager.release();
        },
        Qt::DirectConnection);
}

} // namespace

int main(int argc, char **argv)
{
    if (answeredAnArgument(argc, argv))
        return 0;
    if (!displayAvailable()) {
        std::fprintf(stderr, "%s needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
                     qPrintable(qb::kApplicationTitle));
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(qb::kApplicationTitle);
    QApplication::setDesktopFileName(QStringLiteral("quillbox"));
    // The dialog and the error boxes show it too.
    QApplication::setWindowIcon(qb::applicationIcon());
    qb::installErrorBox();

    // Anything that escapes start-up is shown once; the program then ends with 0.
    std::unique_ptr<qb::TerminationSignals> termination;
    std::unique_ptr<qb::MainWindow> mainWindow;
    qb::runGuarded([&] {
        termination = std::make_unique<qb::TerminationSignals>();
        mainWindow = std::make_unique<qb::MainWindow>(qb::MainWindow::defaultPaths());
        saveWhenEndedFromOutside(app, *termination, *mainWindow);
        mainWindow->show();
        app.exec();
    });
    mainWindow.reset();
    return 0;
}
