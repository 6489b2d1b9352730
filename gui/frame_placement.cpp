#include "gui/frame_placement.h"

#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace qb {

namespace {

// How long after the first show a frame is still waited for. A frame that turns up
// later (a window manager started afterwards) is left alone: by then the user may
// have placed the window.
constexpr int kFrameWaitMs = 3000;

// `outer` moved, and cut where it is larger, so that it lies wholly inside `area`.
QRect fitInside(QRect outer, const QRect &area)
{
    outer.setSize(outer.size().boundedTo(area.size()));
    outer.moveLeft(std::clamp(outer.left(), area.left(), area.left() + area.width() - outer.width()));
    outer.moveTop(std::clamp(outer.top(), area.top(), area.top() + area.height() - outer.height()));
    return outer;
}

// Gives the window the outer place and size `outer` (its frame `frame` included),
// moved and cut to lie on its screen. The layout's places are at 96 dots per inch;
// scaled up (QT_SCALE_FACTOR=2 on a screen 1000 pixels high) they would run off the
// screen the window opens on.
void placeOnScreen(QWidget &window, QRect outer, QSize frame)
{
    if (const QScreen *screen = window.screen())
        outer = fitInside(outer, screen->availableGeometry());
    const QSize inner = (outer.size() - frame).expandedTo(window.minimumSize()).boundedTo(window.maximumSize());
    if (inner != window.size())
        window.resize(inner);
    window.move(outer.topLeft());
}

// Places the window once its frame is known; false while it is not.
bool placeByFrame(QWidget &window, QPoint outerPlace, std::optional<QSize> outerSize)
{
    const QSize frame = window.frameGeometry().size() - window.geometry().size();
    if (frame.isNull())
        return false;
    if (outerSize && (frame.width() >= outerSize->width() || frame.height() >= outerSize->height()))
        return false;
    QRect outer(outerPlace, outerSize.value_or(window.frameGeometry().size()));
    placeOnScreen(window, outer, frame);
    return true;
}

} // namespace

void placeByFrameOnceShown(QWidget &window, QPoint outerPlace, std::optional<QSize> outerSize)
{
    // At once by the frame known so far (none yet, under an X window manager), so that
    // a window whose frame never becomes known still lies on its screen.
    placeOnScreen(window, QRect(outerPlace, outerSize.value_or(window.frameGeometry().size())),
                  window.frameGeometry().size() - window.geometry().size());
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
        for (const auto changed :
             {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
            QObject::connect(handle, changed, looking, tryToPlace);
    }
    QTimer::singleShot(kFrameWaitMs, looking, [looking] { looking->deleteLater(); });
}

} // namespace qb
