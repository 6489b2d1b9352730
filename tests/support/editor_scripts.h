#pragma once
// Editor programs for the round-trip tests: small shell scripts in the test's own
// folder, run by the client as a user's editor would be.
//
// The waiting editor holds its file until the test releases it, and writes its
// process id beside its flag so the test can see it run. When the scripts go (or at
// releaseAllAndWait()), every waiting editor is released and every editor run waited
// for, so that none outlives its test: a late push-back would reach the next test's
// server, and a late write the next test's folder.
#include <QDir>
#include <QString>

#include <sys/types.h>

class EditorScripts {
public:
    // The scripts go to `folder`/bin and the flags to `folder`/flags.
    explicit EditorScripts(const QString &folder);
    ~EditorScripts();
    EditorScripts(const EditorScripts &) = delete;
    EditorScripts &operator=(const EditorScripts &) = delete;

    // The line every editing script adds: a line "added" at the end, ended by LF as
    // an editor here writes it.
    static const QByteArray kAddLine;

    // Adds the line "added".
    QString appends() const;
    // Exits at once without touching the file.
    QString leavesAsIs() const;
    // Waits for its flag (see release()), then adds the line "added".
    QString waits() const;

    // An executable script at `relativePath` below the folder, written once: "#!/bin/sh"
    // and `body`, or `body` alone when `shebang` is false. Never rewritten, as the
    // shell of a running editor may still be reading it.
    QString script(const QString &relativePath, const QByteArray &body, bool shebang = true) const;
    // A path below the folder (the scripts' folder is "bin").
    QString path(const QString &relativePath) const { return m_dir.filePath(relativePath); }

    // Lets the waiting editor of temporary file `number` (TMP<number>.$$$) go on.
    void release(int number) const;
    // The process id of the waiting editor of temporary file `number`; 0 until it runs.
    pid_t process(int number) const;
    // Releases every waiting editor and waits until no editor run is left (a warning
    // when some are still going after 30 s).
    void releaseAllAndWait() const;

private:
    QString flag(const QString &name) const;

    QDir m_dir;
};

// The editor runs going in this process: the threads that carry their name.
int editorRunsGoing();
// Waits until no editor run is left in the process.
bool editorsEnded(int timeoutMs = 10000);
