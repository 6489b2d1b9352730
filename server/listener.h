#pragma once
// The listening socket and its accept loop, kept by hand rather than by QTcpServer,
// which retries a failing accept() at once: out of descriptors (EMFILE, ENFILE) a
// server with pending connections would spin at full speed and never get one in.
// Here a failing accept first asks the owner to make room (close one connection that
// has not logged in), and when none can be made, stops accepting for a short while;
// the connections wait in the kernel's backlog meanwhile.
//
// Every accepted connection gets TCP keep-alive (idle 30 s, then 3 probes 10 s apart)
// and a user time-out of 60 s, so that a client that vanished without a word frees
// its place within about a minute, idle or in the middle of a push.
#include "base/unique_fd.h"
#include "server/result.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QTcpSocket;

namespace qb::serve {

class Listener : public QObject {
    Q_OBJECT
public:
    // How long accepting pauses when descriptors run out and no room can be made.
    static constexpr std::chrono::milliseconds kPauseWhenFull{100};

    explicit Listener(QObject *parent = nullptr);
    ~Listener() override;

    // Connections come as QSslSocket (not yet encrypting) when set.
    bool makesTlsSockets = false;
    // A connection that came in, as a connected socket (it has no parent).
    std::function<void(QTcpSocket *socket)> onAccepted;
    // Descriptors ran out: close a connection to make room; true when one was closed.
    std::function<bool()> onOutOfDescriptors;
    // One line for the log (accept failures).
    std::function<void(const QByteArray &line)> onLog;

    Result<> listen(const QHostAddress &address, quint16 port, int backlog);
    void close();
    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }

private:
    void acceptPending();
    void pause();

    UniqueFd m_fd;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_resume;
    QHostAddress m_address;
    quint16 m_port = 0;
};

} // namespace qb::serve
