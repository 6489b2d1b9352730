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
//  - the Windows default editor (desktop_editor.h) that names no program here runs
//    this desktop's text editor instead;
//  - any other text is a program name that the system is asked to start, and it
//    reports why it can't.
#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/types.h>

namespace qb {

struct EditorExit {
    // False when no editor program could be started; the file is as it was.
    bool started = false;
    // Why it could not be started: the system's error text, or what the shell's
    // exit status says (a command the shell could not find or run).
    QString failure;
    // How a started editor ended: its exit status, or the signal that ended it
    // (0 when none did).
    int status = 0;
    int signal = 0;
    // The first bytes it wrote to its error output (at most kErrorOutputKept), and
    // whether more came: the first line says what went wrong, later ones how to go on.
    QByteArray errorOutput;
    bool errorOutputCut = false;
};

// The editor's error output is kept up to this many bytes, the first ones.
inline constexpr qsizetype kErrorOutputKept = 4096;

// Runs `editor` (its bytes, as the account holds them) on the file at `nativePath`
// (file-system bytes) and waits for it to end. The shell's statuses 126 and 127 say
// that the command in the text could not be started; any other status is the
// editor's own. The editor starts with default signal handling whatever this process
// ignores, and its error output goes to a pipe of ours, not to our terminal; a
// program it leaves running in the background with that output still open does not
// hold the wait up.
// `started`, when given, gets the editor's process id as soon as it runs (on the
// calling thread).
EditorExit runEditorAndWait(const QByteArray &editor, const QByteArray &nativePath,
                            const std::function<void(pid_t)> &started = {});

// The first line of an editor's error output that holds something, without its line
// end, as text for the log (control characters replaced), and "…" after it when
// anything followed (`cut`: more than was kept); empty when there is none.
QString firstErrorLine(const QByteArray &errorOutput, bool cut = false);

} // namespace qb
