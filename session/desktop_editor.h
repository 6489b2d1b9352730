#pragma once
// The editor a new account gets is the Windows one, "c:\windows\notepad.exe", kept as
// text in the list and the account file. Where no such program exists, this
// desktop's text editor takes its place, as Notepad is Windows' own.
#include <QByteArray>
#include <QString>

#include <optional>

namespace qb {

// The Windows default editor, in any letter case.
bool isWindowsDefaultEditor(const QString &editor);

// Where this desktop's text editor is looked for.
struct DesktopEditorPlaces {
    QByteArray path;          // the folders of PATH, ':'-separated
    QByteArray programFolder; // the folder of the running program
    QByteArray visual;        // $VISUAL
    QByteArray editor;        // $EDITOR

    // This process's: its environment and the folder of its program file.
    static DesktopEditorPlaces ofThisProcess();
};

// The editor text that stands in for the Windows default: quillbox-terminal-editor,
// found in PATH or beside the program (it opens $VISUAL, $EDITOR or vi in a terminal
// window and waits), else $VISUAL, else $EDITOR; nothing when there is none.
std::optional<QString> desktopEditor(const DesktopEditorPlaces &places);

} // namespace qb
