#include "editor/Unit2.h"

#include "accounts/account_list.h"
#include "app/Unit1.h"
#include "connection/wire_protocol.h"
#include "editor/editor_process.h"
#include "editor/push_back_text.h"
#include "platform/client_socket.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <thread>

namespace {

// The object that the editor threads hand their push-backs to. It belongs to the main
// thread and is never destroyed, so a thread still waiting on its editor when the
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

std::atomic<int> runningThreads {0};

} // namespace

SpawnEditor::SpawnEditor(bool createSuspended)
{
    if (!createSuspended)
        Start();
}

void SpawnEditor::Start()
{
    mainThreadContext(); // made on the main thread, before any editor thread needs it
    runningThreads.fetch_add(1);
    try {
        std::thread([this] {
            Execute();
            delete this;
            runningThreads.fetch_sub(1);
        }).detach();
    } catch (...) {
        runningThreads.fetch_sub(1);
        throw;
    }
}

int SpawnEditor::runningCount()
{
    return runningThreads.load();
}

void SpawnEditor::Execute()
{
    qb::runEditorAndWait(EditorPath, TempFileName);

    // The main thread runs the push-back between two of its events; an error it
    // raises comes back here and ends the thread, leaving the file on disk. A call
    // that the main thread drops unrun (its event loop is gone: the program is
    // ending) also leaves the file, as the edit was never sent.
    std::exception_ptr failure;
    bool ran = false;
    QMetaObject::invokeMethod(
        mainThreadContext(),
        [this, &failure, &ran] {
            ran = true;
            try {
                PushFileBack();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (!ran || failure || m_keepFile)
        return;
    QFile::remove(TempFileName);
}

void SpawnEditor::PushFileBack()
{
    if (!Form1) {
        m_keepFile = true;
        return;
    }
    qb::PushBackText text;
    switch (qb::readPushBackText(TempFileName, text)) {
    case qb::PushBackStatus::CannotOpen:
        // A file that is gone leaves nothing to lose; one that is there but can't be
        // read may hold the edit, so it stays.
        if (QFileInfo::exists(TempFileName)) {
            m_keepFile = true;
            Form1->LogLine(QStringLiteral("The edited file could not be read and was not sent; it is kept in ") +
                           TempFileName);
        }
        return;
    case qb::PushBackStatus::TooLong:
        m_keepFile = true;
        Form1->LogLine(QStringLiteral("The edited file is longer than 65535 bytes and was not sent; it is kept in ") +
                       TempFileName);
        return;
    case qb::PushBackStatus::Ready:
        break;
    }
    Form1->LogLine(QStringLiteral("Pushing file back."));
    if (!Form1->MySocket->active()) {
        // Nothing can carry the edit now: keep it where the user can find it.
        m_keepFile = true;
        Form1->LogLine(QStringLiteral("Not connected: the edited file was not sent; it is kept in ") + TempFileName);
        return;
    }
    // Header and body go out in one write: as two small writes, the body would wait
    // for the server's delayed acknowledgement of the header (Nagle), some 40 ms per
    // file. The bytes on the wire are the same.
    Form1->MySocket->sendText(qb::wire::fileReturnHeader(RemoteFileName, text.lineCount) + text.body);
}

void StartEditorThread(const QString &tempFileName, const QByteArray &remoteFileName)
{
    auto *thread = new SpawnEditor(true);
    const QTreeWidgetItem *row = Form1->accounts->selectedRow();
    thread->EditorPath = row ? qb::AccountList::subItem(row, 2) : QString();
    thread->TempFileName = tempFileName;
    thread->RemoteFileName = remoteFileName;
    try {
        thread->Start();
    } catch (...) {
        delete thread; // no thread took it over; the file stays where it is
        throw;
    }
}
