#pragma once
// A non-blocking TCP client with the notification contract the window relies on:
//  1. host() and port() are plain settings while inactive; the connection uses the
//     low 16 bits of port().
//  2. open() returns at once; the lookup and the connect run asynchronously and their
//     outcome arrives later as a notification.
//  3. active() is false until the connection is up; it turns true just before
//     connected() is emitted and false just before disconnected() is emitted.
//  4. close() on an active socket emits disconnected() before it returns; on an
//     inactive socket it does nothing.
//  5. disconnected() follows every close of a socket this object created: the user's
//     close, the peer's close, and a close after a failure.
//  6. sendText() on a socket that is not connected sends nothing and reports nothing.
//  7. A failure is first offered to errorOccurred() with the operation and an error
//     code; when the handler leaves the code non-zero a SocketError is raised.
// Signals are emitted synchronously; handlers connected to them run inside the
// socket's own guarded slot, so an error they raise reaches the error box.
#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

namespace qb {

enum class SocketErrorEvent { General, Send, Receive, Connect, Disconnect, Accept, Lookup };

class ClientSocket : public QObject {
    Q_OBJECT
public:
    explicit ClientSocket(QObject *parent = nullptr);
    // Destruction closes an open connection without emitting disconnected().
    ~ClientSocket() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }

    bool active() const { return m_active; }

    // Starts the lookup and the connection. Throws SocketError for failures that
    // happen at once (an empty host emits errorOccurred(Lookup) and disconnected()
    // first, then throws "No address specified").
    void open();
    void close();

    // Queues the bytes on the open connection, whole and in order.
    void sendText(const QByteArray &bytes);
    // Everything readable right now (may be empty).
    QByteArray receiveText();

signals:
    void connected();
    void disconnected();
    void dataArrived();
    void errorOccurred(qb::SocketErrorEvent event, int &errorCode);

private:
    QString m_host;
    int m_port = 4006;
    bool m_active = false;
    QTcpSocket *m_socket = nullptr;
};

} // namespace qb
