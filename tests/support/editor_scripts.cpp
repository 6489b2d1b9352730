/*
 * Writes small shell scripts that play the user's editor in tests, and steers when they end. The
 * scripts lie in "bin"; those that wait look for flag files in "flags", which the test creates to
 * let one or all of them go on. Whether editor runs have ended is read from the names of this
 * process's threads.
 */
#include "support/editor_scripts.h"

#include "support/file_helpers.h"
#include "support/wait_until.h"

#include "session/editor_run.h"
#include "session/temp_file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

QString tempFileName(int number)
{
    // Built through QString: the name is the same whichever string type carries it.
    return QString(qb::TempFileNamer::fileName(number));
}

} // namespace

// The doubled backslash leaves \n for the shell's printf, which turns it into the line end. "$1"
// is the file being edited.
const QByteArray EditorScripts::kAddLine = "printf 'added\\n' >> \"$1\"\n";

EditorScripts::EditorScripts(const QString &folder)
    : m_dir(folder)
{
    m_dir.mkpath(QStringLiteral("bin"));
    m_dir.mkpath(QStringLiteral("flags"));
}

// Scripts still waiting are let go, so that none outlives the test.
EditorScripts::~EditorScripts()
{
    releaseAllAndWait();
}

QString EditorScripts::appends() const
{
    return script(QStringLiteral("bin/appends"), kAddLine);
}

QString EditorScripts::leavesAsIs() const
{
    return script(QStringLiteral("bin/leaves-as-is"), "exit 0\n");
}

// For a file named x, the script writes its process id to flags/x.pid, then looks every 10 ms for
// flags/x or flags/all, and only then adds its line.
QString EditorScripts::waits() const
{
    const QByteArray flags = QFile::encodeName(m_dir.filePath(QStringLiteral("flags")));
    return script(QStringLiteral("bin/waits"),
                  "name=$(basename \"$1\")\n"
                  "echo $$ > \""
                      + flags
                      + "/$name.pid\"\n"
                        "while [ ! -e \""
                      + flags + "/$name\" ] && [ ! -e \"" + flags + "/all\" ]; do sleep 0.01; done\n" + kAddLine);
}

// A script that exists is returned as it is: a second call with the same path but another body
// gets the first body.
QString EditorScripts::script(const QString &relativePath, const QByteArray &body, bool shebang) const
{
    const QString scriptPath = m_dir.filePath(relativePath);
    if (QFile::exists(scriptPath))
        return scriptPath;
    m_dir.mkpath(QFileInfo(scriptPath).path());
    if (shebang) {
        writeScript(scriptPath, body);
    } else {
        writeFile(scriptPath, body);
        // Made executable by hand here, so the file can be started although it has no interpreter
        // line.
        QFile::setPermissions(scriptPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return scriptPath;
}

// That the file exists is enough; its contents are not read.
void EditorScripts::release(int number) const
{
    QFile file(flag(tempFileName(number)));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// 0 while the script has not written its id yet: the file is missing, or still empty and toInt
// gives 0.
pid_t EditorScripts::process(int number) const
{
    QFile file(flag(tempFileName(number) + QStringLiteral(".pid")));
    return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
}

void EditorScripts::releaseAllAndWait() const
{
    // This flag stays, so a waiting script started in the same folder later ends at once.
    QFile all(flag(QStringLiteral("all")));
    if (all.open(QIODevice::WriteOnly))
        all.close();
    if (!editorsEnded(30000))
        qWarning("editor runs still going after the test");
}

QString EditorScripts::flag(const QString &name) const
{
    return m_dir.filePath(QStringLiteral("flags/") + name);
}

int editorRunsGoing()
{
    // The kernel ends the name in comm with a line end, so the comparison needs one too.
    const QByteArray name = QByteArray(qb::EditorRun::kThreadName) + '\n';
    int going = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        // A thread that ends between the listing and the open has no comm file left and is not
        // counted.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll() == name)
            ++going;
    }
    return going;
}

bool editorsEnded(int timeoutMs)
{
    return waitUntil([] { return editorRunsGoing() == 0; }, timeoutMs);
}
