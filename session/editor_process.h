#pragma once
// Starts the editor the user entered on one file and waits for it to end.
//
// The editor text is taken the way people write it, and the way git takes its
// core.editor:
//  - a text that names an existing program file (a path, or a name found in PATH)
//    runs that program with the argument list {text, file}, blanks in the path and
//    all; a program that the system can't run directly (a script without a "#!"
//    line) runs through /bin/sh, as a shell or execvp would run it;
//  - otherwise a text with blanks or shell characters is a shell command, run as
//    /bin/sh -c '<text> "$@"' '<text>' <file>, so "code --wait" or "xterm -e vi"
//    get the file as one more argument;
//  - any other text is a program name that the system is asked to start, and it
//    reports why it can't.
#include <QByteArray>
#include <QString>

namespace qb {

struct EditorExit {
    // False when no editor program could be started; the file is as it was.
    bool started = false;
    // Why it could not be started: the system's error text, or what the shell's
    // exit status says (a command the shell could not find or run).
    QString failure;
};

// Runs `editor` on the file at `nativePath` (file-system bytes) and waits for it to
// end. The editor's own exit status is of no interest, except the shell's statuses
// 126 and 127, which say that the command in the text could not be started. The
// editor starts with default signal handling whatever this process ignores.
EditorExit runEditorAndWait(const QString &editor, const QByteArray &nativePath);

} // namespace qb
