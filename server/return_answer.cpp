#include "server/return_answer.h"

#include "server/log_text.h"

namespace qb::serve {

namespace {

// The most of a reason that is sent: the system's error texts are far shorter.
constexpr qsizetype kMaxReasonBytes = 200;

} // namespace

QByteArray statusLine(const ReturnAnswer &answer)
{
    const QByteArray reason = printable(answer.reason, kMaxReasonBytes);
    switch (answer.kind) {
    case ReturnAnswer::Kind::Stored:
        return "STORED " + answer.name + ' ' + hexText(answer.hash) + '\n';
    case ReturnAnswer::Kind::Kept:
        return "KEPT " + answer.name + ' ' + answer.keptAs + ' ' + hexText(answer.hash) + ' ' + reason + '\n';
    case ReturnAnswer::Kind::Held:
        return "HELD " + answer.name + ' ' + reason + '\n';
    case ReturnAnswer::Kind::Refused:
        break;
    }
    return "REFUSED " + answer.name + ' ' + reason + '\n';
}

} // namespace qb::serve
