#pragma once
// Calls from other threads to an object that may be destroyed before they arrive.
// A thread that outlives what it reports to (a name lookup, an editor run) posts
// through a mailbox of the receiver instead of to the receiver itself: a call posted
// while the mailbox is open runs on the receiver's thread between two of its events,
// unless the receiver goes first, and then it is dropped unrun; a post to a closed
// mailbox is refused. Posting and closing take the same lock, so a post either lands
// before the receiver goes or finds the mailbox closed, never a receiver half gone.
//
// A Mailbox is a handle: copies share one mailbox, and any thread may hold one.
#include <QObject>

#include <functional>
#include <memory>

namespace qb {

class Mailbox {
public:
    // Opens a mailbox of `receiver`, on the receiver's thread. It closes when the
    // receiver is destroyed, or at close().
    explicit Mailbox(QObject *receiver);

    // Any thread: queues `call` for the receiver's thread; false when the mailbox is
    // closed (the call is dropped). A call that is queued still never runs if the
    // receiver is destroyed first.
    bool post(std::function<void()> call) const;

    // The receiver's thread: refuses every post from now on. Calls queued already
    // still run, unless the receiver goes first.
    void close() const;

private:
    struct Shared;
    class Slot;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qb
