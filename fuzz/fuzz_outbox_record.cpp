// The reader of the outbox's records: a file in the user's folder that a crash, a
// full disk, another version or another program may have left in any state. Any
// bytes read as a record or as none, never a crash; a record read and written again
// reads back the same; and a record built from any field values comes back whole.
//
// Input: one byte that picks the check, then either the text of a record or the
// bytes its fields are taken from.
#include "fuzz_support.h"
#include "session/outbox_record.h"

#include <cstdint>

namespace {

using qb::fuzz::fail;
using qb::fuzz::shown;

qb::ProcessIdentity identityFrom(qb::fuzz::ByteSource &source)
{
    QByteArray boot = source.takeShortBytes().toByteArray();
    if (boot.isEmpty())
        boot = "boot";
    return qb::ProcessIdentity{boot, qint64(source.takeBelow(0x7fffffff)) + 1, source.takeBelow(0xffffffff)};
}

// A record that the writer may be given: every field from the fuzzer's bytes.
qb::OutboxRecord recordFrom(qb::fuzz::ByteSource &source)
{
    qb::OutboxRecord record;
    record.state = source.takeByte() & 1 ? qb::OutboxRecord::State::Open : qb::OutboxRecord::State::Waiting;
    record.account.host = QString::fromUtf8(source.takeShortBytes());
    record.account.port = quint16(source.takeBelow(65536));
    record.account.user = source.takeShortBytes().toByteArray();
    record.account.tls = source.takeByte() & 1;
    record.account.fingerprint = source.takeShortBytes().toByteArray();
    record.remoteName = source.takeShortBytes().toByteArray();
    if (record.remoteName.isEmpty())
        record.remoteName = "x";
    record.time = qint64(source.takeBelow(0xffffffff));
    record.reason = qb::WaitReason(source.takeBelow(9));
    record.owner = identityFrom(source);
    record.tempPath = source.takeShortBytes().toByteArray();
    if (record.state == qb::OutboxRecord::State::Open && record.tempPath.isEmpty())
        record.tempPath = "/t";
    record.privateFolder = source.takeShortBytes().toByteArray();
    if (const quint8 arrived = source.takeByte(); arrived & 1) {
        // Sizes and times from small to the largest a record can hold.
        const qint64 scale = qint64(1) << (source.takeByte() % 63);
        record.arrived =
            qb::FileFingerprint{scale - 1, scale / 2, qint64(source.takeBelow(1'000'000'000)), std::nullopt};
        if (arrived & 2)
            record.arrived->contentHash = quint64(scale) * 0x9e3779b97f4a7c15ULL + source.takeByte();
    }
    if (source.takeByte() & 1)
        record.editor = identityFrom(source);
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qb::fuzz::ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (source.takeByte() & 1) {
        const qb::OutboxRecord record = recordFrom(source);
        const std::optional<qb::OutboxRecord> read = qb::parseOutboxRecord(qb::formatOutboxRecord(record));
        if (!read || !(*read == record))
            fail("a record written does not read back whole", shown(qb::formatOutboxRecord(record)));
        return 0;
    }
    const QByteArrayView text = source.takeRest();
    const std::optional<qb::OutboxRecord> read = qb::parseOutboxRecord(text);
    if (!read)
        return 0;
    const QByteArray again = qb::formatOutboxRecord(*read);
    // Text that is not UTF-8 grows when written again (each bad byte becomes U+FFFD);
    // such a record only has to read back when it still fits.
    if (again.size() > qb::kMaxOutboxRecordBytes)
        return 0;
    const std::optional<qb::OutboxRecord> reread = qb::parseOutboxRecord(again);
    if (!reread || !(*reread == *read))
        fail("a record read and written again reads back otherwise", shown(again.first(qMin(again.size(), 400))));
    return 0;
}
