#pragma once
// The file returns sent on a connection whose server answers each of them
// (quillbox/2) and not answered yet, in the order they went out, each with the
// SHA-256 of its body as it was sent. An answer is matched to its return by name and
// hash: a STORED or KEPT for a name whose returns all had other bytes is caught, and
// of two returns of one name, the answer goes to the one whose bytes it names.
//
// Pure: bytes in, a match out; no I/O.
#include "protocol/answer_lines.h"

#include <QByteArray>
#include <QByteArrayView>

#include <deque>

namespace qb {

class ReturnLedger {
public:
    struct Sent {
        QByteArray name;
        QByteArray sha256; // of the body, 32 bytes
        bool held = false; // the server said HELD; a STORED or KEPT is still to come
    };

    struct Match {
        bool found = false;    // the answer is for a return of ours that waited for it
        bool sameHash = false; // STORED, KEPT: its hash is that of the body sent
        QByteArray sentHash;   // found: the hash of that return's body as sent
    };

    // A return went out, as sent: "PUT <name> <count>\n", then its body.
    void sent(QByteArrayView fileReturn);
    // Takes the return `status` answers: for STORED and KEPT the oldest of its name
    // with the bytes it names, else the oldest of its name (its hash then differs);
    // for HELD and REFUSED the oldest of its name not held yet. A STORED, KEPT or
    // REFUSED settles it; a HELD keeps it waiting for the next answer.
    Match answer(const wire::ReturnStatus &status);
    // The connection ended: no answer will come for what is left.
    void clear() { m_sent.clear(); }

    const std::deque<Sent> &unanswered() const { return m_sent; }

private:
    std::deque<Sent> m_sent;
};

} // namespace qb
