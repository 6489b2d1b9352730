#include "gui/frame_placement.h"

#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace qb {

namespace {

// How long after the first show a frame is still waited for. A frame that turns up
// later (a window manager started afterwards) is left alone: by then the user may
// have placed the window.
constexpr int kFrameWaitMs = 3000;

// Places the window once its frame is known; false while it is not.
bool placeByFrame(QWidget &window, QPoint outerPlace, std::optional<QSize> outerSize)
{
    const QSize frame = window.frameGeometry().size() - window.geometry().size();
    if (frame.isNull())
        return false;
    if (outerSize) {
        if (frame.width() >= outerSize->width() || frame.height() >= outerSize->height())
            return false;
        window.resize(*outerSize - frame);
    }
    window.move(outerPlace);
    return true;
}

} // namespace

void placeByFrameOnceShown(QWidget &window, QPoint outerPlace, std::optional<QSize> outerSize)
{
    QWindow *handle = window.windowHandle();
    auto *looking = new QObject(&window); // its end ends the looking
    const auto tryToPlace = [&window, handle, looking, outerPlace, outerSize] {
        if (!placeByFrame(window, outerPlace, outerSize))
            return;
        if (handle)
            handle->disconnect(looking);
        looking->deleteLater();
    };
    QTimer::singleShot(0, looking, tryToPlace);
    if (handle) {
        for (const auto changed : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged,
                                   &QWindow::heightChanged})
            QObject::connect(handle, changed, looking, tryToPlace);
    }
    QTimer::singleShot(kFrameWaitMs, looking, [looking] { looking->deleteLater(); });
}

} // namespace qb
