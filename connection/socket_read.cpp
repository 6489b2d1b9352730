// The read handler: every readable byte as one block, through the file receiver.
#include "app/Unit1.h"
#include "connection/file_receiver.h"
#include "editor/Unit2.h"
#include "platform/client_socket.h"

void TForm1::MySocketRead()
{
    const QByteArray block = MySocket->receiveText();
    for (const qb::ReceiverEvent &event : m_receiver->feed(block)) {
        switch (event.kind) {
        case qb::ReceiverEvent::Kind::Log:
            LogLine(event.text);
            break;
        case qb::ReceiverEvent::Kind::Disconnect:
            Disconnect();
            break;
        case qb::ReceiverEvent::Kind::HandOver:
            StartEditorThread(event.tempPath, event.remoteName);
            break;
        }
    }
}
