// Start-up: the application, the main window, the edit dialog, the event loop.
#include "accounts/Unit3.h"
#include "app/Unit1.h"
#include "app/error_box.h"
#include "platform/error_guard.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <exception>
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
        std::fprintf(stderr, "Quillbox client needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillbox client"));
    QApplication::setDesktopFileName(QStringLiteral("quillbox"));
    qb::installErrorBox();

    // Anything that escapes start-up is shown once; the program then ends with 0.
    std::unique_ptr<TForm1> mainWindow;
    std::unique_ptr<TEditForm> editDialog;
    try {
        mainWindow = std::make_unique<TForm1>(TForm1::defaultPaths());
        editDialog = std::make_unique<TEditForm>();
        EditForm = editDialog.get();
        mainWindow->show();
        app.exec();
    } catch (const std::exception &error) {
        qb::reportError(QString::fromUtf8(error.what()));
    }
    EditForm = nullptr;
    editDialog.reset();
    mainWindow.reset();
    return 0;
}
