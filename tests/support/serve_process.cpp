/*
 * Runs the server program in two ways: to its end with given input, or as a long-lived child whose
 * standard error builds up in m_log. start() finds the port in that log, RawClient connects to it,
 * and stop() or the destructor ends the child.
 */
#include "support/serve_process.h"

#include <QRegularExpression>
#include <QTest>

#include <csignal>

#ifndef QUILLBOX_SERVE_PATH
#error "QUILLBOX_SERVE_PATH must name the quillbox-serve binary"
#endif

QString serveProgram()
{
    return QStringLiteral(QUILLBOX_SERVE_PATH);
}

ServeRun runServeCommand(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(serveProgram(), arguments);
    process.write(input);
    // Ends the child's standard input, so that a read to the end of input returns.
    process.closeWriteChannel();
    ServeRun run;
    // On a timeout the result keeps its defaults: exit code -1 and no output.
    if (!process.waitForFinished(10'000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

bool makePasswordFile(const QString &path, const QByteArray &user, const QByteArray &password)
{
    return runServeCommand({"passwd", path}, user + '\n' + password + '\n').exitCode == 0;
}

ServeProcess::ServeProcess()
{
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_log += m_process.readAllStandardError(); });
}

ServeProcess::~ServeProcess()
{
    // m_log is destroyed before m_process, so the child is ended here, while the handler that
    // appends to m_log can still do so.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10'000);
    }
}

void ServeProcess::setChildSetup(std::function<void()> setup)
{
    // Takes effect at the next start, so it must be set before start().
    m_process.setChildProcessModifier(std::move(setup));
}

bool ServeProcess::start(const QStringList &arguments)
{
    m_process.start(serveProgram(), arguments);
    if (!m_process.waitForStarted(10'000))
        return false;
    const QRegularExpression listening("Listening on [^\n]*:(\\d+)\n");
    (void)QTest::qWaitFor(
        [&] {
            return listening.match(QString::fromUtf8(m_log)).hasMatch() || m_process.state() == QProcess::NotRunning;
        },
        10'000);
    m_log += m_process.readAllStandardError();
    // Without a match the captured text is empty and converts to 0, which start() reports as
    // failure.
    m_port = quint16(listening.match(QString::fromUtf8(m_log)).captured(1).toUInt());
    return m_port != 0;
}

bool ServeProcess::stop()
{
    // A process that ended by itself counts as a failure, even with status 0.
    if (m_process.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10'000))
        return false;
    m_log += m_process.readAllStandardError();
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

RawClient::RawClient(quint16 port, const QHostAddress &from)
{
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    // Binding comes before connecting, as it fixes the source address the server sees.
    socket.bind(from);
    socket.connectToHost(QHostAddress::LocalHost, port);
}
