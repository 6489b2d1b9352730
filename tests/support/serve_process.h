#pragma once
// quillbox-serve as a child process on an ephemeral port of 127.0.0.1, and raw TCP
// clients that speak to it byte by byte: for the tests of the program itself. The
// one place where the tests start the program. The tests wait for what the server
// logs or sends with QTRY_* on log(), `received` and the socket's state.
#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>

#include <functional>

// The quillbox-serve binary the tests run (QUILLBOX_SERVE_PATH of the build).
QString serveProgram();

// A run of the program to its end, with `input` on its standard input (for its
// passwd command and command lines that are refused).
struct ServeRun {
    int exitCode = -1; // -1: it crashed or did not end in time
    QByteArray out;
    QByteArray err;
};
ServeRun runServeCommand(const QStringList &arguments, const QByteArray &input = {});

// Writes a password file for `user` with the program's passwd command.
bool makePasswordFile(const QString &path, const QByteArray &user, const QByteArray &password);

// A quillbox-serve process; its standard error (the log) is collected as it comes.
class ServeProcess {
public:
    ServeProcess();
    ~ServeProcess(); // kills the process if it still runs

    // Runs `setup` in the child before the program starts (for resource limits).
    void setChildSetup(std::function<void()> setup);
    // Starts the program and waits for its "Listening on <address>:<port>" line;
    // false when it ends (or gives no such line) first.
    bool start(const QStringList &arguments);
    // Sends SIGTERM and waits for the exit; true when it exited with status 0.
    bool stop();

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    const QByteArray &log() const { return m_log; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_log;
    quint16 m_port = 0;
};

// A raw client that collects everything the server sends. It may come from another
// loopback address (127.0.0.2, ...), which the server counts as another client.
class RawClient {
public:
    explicit RawClient(quint16 port, const QHostAddress &from = QHostAddress::LocalHost);

    QTcpSocket socket;
    QByteArray received;
};
