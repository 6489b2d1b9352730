// Quillbox: the application, the main window, the event loop.
#include "gui/error_box.h"
#include "gui/main_window.h"
#include "platform/application_title.h"
#include "platform/error_guard.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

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

} // namespace

int main(int argc, char **argv)
{
    if (!displayAvailable()) {
        std::fprintf(stderr, "%s needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
                     qPrintable(qb::kApplicationTitle));
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(qb::kApplicationTitle);
    QApplication::setDesktopFileName(QStringLiteral("quillbox"));
    qb::installErrorBox();

    // Anything that escapes start-up is shown once; the program then ends with 0.
    std::unique_ptr<qb::MainWindow> mainWindow;
    qb::runGuarded([&] {
        mainWindow = std::make_unique<qb::MainWindow>(qb::MainWindow::defaultPaths());
        mainWindow->show();
        app.exec();
    });
    mainWindow.reset();
    return 0;
}
