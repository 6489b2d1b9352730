#include "session/editor_run.h"

#include "session/client_session.h"
#include "session/editor_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

namespace qb {

namespace {

// The object that editor runs hand their push-backs to. It belongs to the main
// thread and is never destroyed, so a run still waiting on its editor when the
// program ends never reaches a deleted object.
QObject *mainThreadContext()
{
    static QObject *context = [] {
        auto *object = new QObject;
        object->moveToThread(QCoreApplication::instance()->thread());
        return object;
    }();
    return context;
}

std::atomic<int> runningRuns{0};

} // namespace

EditorRun::EditorRun(ClientSession *session, QString editor, QString tempFileName, QByteArray remoteFileName)
    : m_session(session), m_editor(std::move(editor)), m_tempFileName(std::move(tempFileName)),
      m_remoteFileName(std::move(remoteFileName))
{
}

void EditorRun::start(ClientSession *session, const QString &editor, const QString &tempFileName,
                      const QByteArray &remoteFileName)
{
    mainThreadContext(); // made on the main thread, before any run needs it
    auto run = std::unique_ptr<EditorRun>(new EditorRun(session, editor, tempFileName, remoteFileName));
    runningRuns.fetch_add(1);
    try {
        std::thread([run = run.get()] {
            run->execute();
            delete run;
            runningRuns.fetch_sub(1);
        }).detach();
    } catch (...) {
        runningRuns.fetch_sub(1);
        throw; // no thread took the run over; the file stays where it is
    }
    run.release();
}

int EditorRun::runningCount()
{
    return runningRuns.load();
}

void EditorRun::execute()
{
    runEditorAndWait(m_editor, m_tempFileName);

    // The main thread runs the push-back between two of its events. The file stays
    // when the push-back says so, when it raised (a failed send), and when it never
    // ran (the event loop is gone: the program is ending): the edit was not sent.
    bool deleteFile = false;
    QMetaObject::invokeMethod(
        mainThreadContext(),
        [this, &deleteFile] {
            if (!m_session)
                return;
            try {
                deleteFile = m_session->pushFileBack(m_tempFileName, m_remoteFileName);
            } catch (...) {
                deleteFile = false;
            }
        },
        Qt::BlockingQueuedConnection);
    if (deleteFile)
        QFile::remove(m_tempFileName);
}

} // namespace qb
