#pragma once
// A server on 127.0.0.1 (an ephemeral port) that plays the server's side of the
// protocol for one client at a time: it keeps everything the client sends, and the
// test decides what to send back and when. With a TLS configuration it speaks TLS,
// and keeps what the client sends once decrypted.
#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

class LoopbackServer : public QObject {
public:
    // Listens on `port`, or on an ephemeral one when it is 0.
    explicit LoopbackServer(const std::optional<QSslConfiguration> &tls = std::nullopt, quint16 port = 0);
    ~LoopbackServer() override;

    bool listening() const { return m_server->isListening(); }
    quint16 port() const { return m_server->serverPort(); }
    QString portText() const { return QString::number(port()); }

    // Called when a client comes, and each time it has sent more.
    std::function<void(QTcpSocket &)> onConnection;
    std::function<void(QTcpSocket &)> onReceived;

    // Connections accepted so far (a second one while the first is open is counted
    // and left alone).
    int connections() const { return m_connections; }
    // Everything the current client has sent.
    const QByteArray &received() const { return m_received; }
    // What came after the log-in line and the push request: the file returns.
    QByteArray returned() const;
    bool clientClosed() const { return m_clientClosed; }

    // Waits for a client and for its log-in line and push request.
    bool waitForLogin(int timeoutMs = 10000);
    // Waits until the returns are `expected` (false when they differ or time is up).
    bool waitForReturned(const QByteArray &expected, int timeoutMs = 10000) const;

    // Sends to the current client, as one write.
    void send(const QByteArray &data);
    // Sends one byte at a time, each as a block of its own.
    void sendByteByByte(const QByteArray &data);
    void closeConnection();
    // Resets the connection (an RST instead of an orderly close).
    void reset();
    // Takes nothing more from the current client: what it sends then waits in the
    // kernel's buffers, unacknowledged once they are full. The next client is read
    // as usual.
    void pauseReading();
    // The receive buffer of the connections accepted from now on, in bytes (the
    // kernel doubles it), so that a paused connection fills it soon.
    void limitReceiveBuffer(int bytes);
    bool peerClosed() const;

private:
    void takeConnections();

    std::unique_ptr<QTcpServer> m_server;
    QTcpSocket *m_peer = nullptr;
    QByteArray m_received;
    int m_connections = 0;
    bool m_clientClosed = false;
    bool m_paused = false;
};

// A port on 127.0.0.1 that nothing listens on.
quint16 unusedPort();
