#pragma once
// Waits, without blocking, for a process this one did not start to end (an editor
// left running by an earlier run of Quillbox): a process can only be waited for by
// its parent, so its end is watched through a pidfd (pidfd_open) in the event loop.
// Where the system has no pidfd, whether it still runs is asked once a second.
#include "base/unique_fd.h"
#include "session/process_identity.h"

#include <QObject>

class QSocketNotifier;
class QTimer;

namespace qb {

class ProcessWatch : public QObject {
    Q_OBJECT
public:
    // Watches the process that `identity` names; ended() comes from the event loop,
    // once, when it has ended (at once when it is not running now).
    explicit ProcessWatch(const ProcessIdentity &identity, QObject *parent = nullptr);
    ~ProcessWatch() override;

signals:
    void ended();

private:
    void finish();

    ProcessIdentity m_identity;
    UniqueFd m_pidfd;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_poll = nullptr;
    bool m_ended = false;
};

} // namespace qb
