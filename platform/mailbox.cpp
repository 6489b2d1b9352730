#include "platform/mailbox.h"

#include <QMetaObject>

#include <mutex>
#include <utility>

namespace qb {

// The calls go to a small child of the receiver, so that the receiver needs no part
// in it: the child goes with the receiver, and with it every call queued for it.
struct Mailbox::Shared {
    std::mutex mutex;
    QObject *slot = nullptr; // null once closed
};

class Mailbox::Slot : public QObject {
public:
    Slot(QObject *receiver, std::shared_ptr<Shared> shared);
    ~Slot() override;

private:
    std::shared_ptr<Shared> m_shared;
};

Mailbox::Slot::Slot(QObject *receiver, std::shared_ptr<Shared> shared)
    : QObject(receiver),
      m_shared(std::move(shared))
{
    m_shared->slot = this;
}

Mailbox::Slot::~Slot()
{
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->slot == this)
        m_shared->slot = nullptr;
}

Mailbox::Mailbox(QObject *receiver)
    : m_shared(std::make_shared<Shared>())
{
    new Slot(receiver, m_shared);
}

bool Mailbox::post(std::function<void()> call) const
{
    const std::lock_guard lock(m_shared->mutex);
    if (!m_shared->slot)
        return false;
    QMetaObject::invokeMethod(m_shared->slot, std::move(call), Qt::QueuedConnection);
    return true;
}

void Mailbox::close() const
{
    QObject *slot = nullptr;
    {
        const std::lock_guard lock(m_shared->mutex);
        slot = std::exchange(m_shared->slot, nullptr);
    }
    if (slot)
        slot->deleteLater(); // after the calls queued before it
}

} // namespace qb
