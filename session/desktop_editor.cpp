/*
 * Finds what can take the place of the Windows default editor. ofThisProcess() gathers the places
 * from the environment and /proc, and desktopEditor() searches whatever places it is handed: the
 * PATH folders in order, the program's own folder, then $VISUAL and $EDITOR as they stand.
 */
#include "session/desktop_editor.h"

#include <QFile>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {

namespace {

constexpr char kTerminalEditor[] = "quillbox-terminal-editor";

bool isExecutableFile(const QByteArray &path)
{
    struct stat info {};
    // The check for a regular file matters because a folder passes X_OK too, when it may be
    // entered.
    return ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.constData(), X_OK) == 0;
}

} // namespace

bool isWindowsDefaultEditor(const QString &editor)
{
    return editor.compare(QLatin1String("c:\\windows\\notepad.exe"), Qt::CaseInsensitive) == 0;
}

DesktopEditorPlaces DesktopEditorPlaces::ofThisProcess()
{
    DesktopEditorPlaces places;
    places.path = qgetenv("PATH");
    places.visual = qgetenv("VISUAL");
    places.editor = qgetenv("EDITOR");
    // From the kernel, not from Qt: editor runs ask on threads of their own.
    char program[PATH_MAX];
    // readlink() adds no final zero, so the length goes along to QByteArray. On failure
    // programFolder stays empty, and the search skips it.
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        const QByteArray path(program, length);
        places.programFolder = path.left(path.lastIndexOf('/'));
    }
    return places;
}

std::optional<QString> desktopEditor(const DesktopEditorPlaces &places)
{
    QList<QByteArray> folders = places.path.split(':');
    folders.append(places.programFolder);
    for (const QByteArray &folder : folders) {
        if (folder.isEmpty())
            continue; // no stand-in is taken from the current folder
        const QByteArray candidate = folder + '/' + kTerminalEditor;
        if (isExecutableFile(candidate))
            return QFile::decodeName(candidate);
    }
    for (const QByteArray &chosen : {places.visual, places.editor}) {
        // Notepad again would stand in for itself for ever.
        const QString text = QFile::decodeName(chosen);
        // Trimmed just for the tests: a blank value counts as unset, but the text is returned with
        // its spaces.
        if (!text.trimmed().isEmpty() && !isWindowsDefaultEditor(text.trimmed()))
            return text;
    }
    return std::nullopt;
}

} // namespace qb
