/*
 * Turns an OutboxRecord into lines of text and back. Writing puts the known first line on top and
 * then one line per field, its value encoded so that neither a blank nor a line break can occur
 * inside it. Reading first splits the text and gathers the decoded lines in a Fields map, and only
 * then looks fields up by key, so their order doesn't matter and unknown keys go unused. One table
 * of words serves both directions for the wait reason. A single bad line or missing required field
 * gives up the whole record, which takeOver() then reports as unreadable.
 */
#include "session/outbox_record.h"

#include "base/decimal.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qb {

namespace {

// Compared as a whole line, number included, so changing it makes the records already on disk
// unreadable.
constexpr char kFirstLine[] = "quillbox-outbox-record 1";

// These words are what is stored on disk: renaming one makes older records that hold it fail to
// parse. A new WaitReason needs a row here and a larger array size, as reasonWord() writes a value
// without a row as "none".
constexpr std::array<std::pair<WaitReason, const char *>, 13> kReasons{{
    {WaitReason::None, "none"},
    {WaitReason::NotConnected, "not-connected"},
    {WaitReason::OtherAccount, "other-account"},
    {WaitReason::ConnectionLost, "connection-lost"},
    {WaitReason::SendFailed, "send-failed"},
    {WaitReason::NotAcknowledged, "not-acknowledged"},
    {WaitReason::EndedUnwatched, "ended-unwatched"},
    {WaitReason::TooLong, "too-long"},
    {WaitReason::EditedAgain, "edited-again"},
    {WaitReason::Held, "held"},
    {WaitReason::Refused, "refused"},
    {WaitReason::OtherBytes, "other-bytes"},
    {WaitReason::NotAnswered, "not-answered"},
}};

const char *reasonWord(WaitReason reason)
{
    for (const auto &[value, word] : kReasons) {
        if (value == reason)
            return word;
    }
    return "none";
}

// An unknown word gives nothing, and parseOutboxRecord() then refuses the record; an unknown key,
// by contrast, is passed over.
std::optional<WaitReason> reasonOf(QByteArrayView word)
{
    for (const auto &[value, name] : kReasons) {
        if (word == name)
            return value;
    }
    return std::nullopt;
}

// Printable ASCII other than "%" stands for itself; every other byte is %XX.
QByteArray encode(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. As
        // unsigned, 0xC3 gives digits 12 and 3, written "%C3".
        const auto byte = static_cast<unsigned char>(c);
        // The blank (0x20) fails this test and becomes "%20", as a line break becomes "%0A"; the
        // line format relies on both.
        if (byte > 0x20 && byte < 0x7f && c != '%') {
            out.append(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out.append('%');
            out.append(kHex[byte >> 4]);
            out.append(kHex[byte & 0xf]);
        }
    }
    return out;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes encode(), and refuses a raw blank, control character or non-ASCII byte, which encode()
// never writes. Lower-case hex digits are accepted too.
std::optional<QByteArray> decode(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (text[i] == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and is refused at i = 0, while
            // "%41" has size 3 and gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out.append(char(high * 16 + low));
            i += 2;
        } else if (byte > 0x20 && byte < 0x7f) {
            out.append(text[i]);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// A decimal number of at most `max`, digits only, no leading zero.
std::optional<quint64> number(QByteArrayView text, quint64 max)
{
    // "0" alone passes but "007" does not.
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt;
    return parseDecimal(text, max);
}

// The key goes out unencoded, so it must hold only the lower-case letters and "-" that the parser
// accepts. An empty value leaves "key " with its blank, which reads back as empty.
void addLine(QByteArray &out, const char *key, QByteArrayView value)
{
    out.append(key);
    out.append(' ');
    out.append(encode(value));
    out.append('\n');
}

void addNumber(QByteArray &out, const char *key, quint64 value)
{
    addLine(out, key, QByteArray::number(value));
}

// Fields::identity() refuses an empty boot id and a pid that is 0 or above INT32_MAX, so an
// identity must have neither for its record to read back. A negative pid wraps to a huge number
// here and is refused the same way.
void addIdentity(QByteArray &out, const char *prefix, const ProcessIdentity &identity)
{
    const QByteArray key(prefix);
    addLine(out, (key + "-boot").constData(), identity.bootId);
    addNumber(out, (key + "-pid").constData(), quint64(identity.pid));
    addNumber(out, (key + "-start").constData(), identity.startTicks);
}

// The fields of a record as they were read: each key once, its value decoded.
class Fields {
public:
    bool add(const QByteArray &key, QByteArray value)
    {
        // Checked first because insert() would silently replace the earlier value.
        if (m_values.contains(key))
            return false;
        m_values.insert(key, std::move(value));
        return true;
    }
    bool has(const char *key) const { return m_values.contains(QByteArray(key)); }
    // A missing key gives nothing, while a key with an empty value gives an empty array; the
    // required fields depend on that difference.
    std::optional<QByteArray> text(const char *key) const
    {
        const auto found = m_values.constFind(QByteArray(key));
        return found == m_values.constEnd() ? std::nullopt : std::optional(*found);
    }
    // Nothing for a missing key and for a bad number alike; a caller that must tell them apart
    // asks has().
    std::optional<quint64> count(const char *key, quint64 max) const
    {
        const std::optional<QByteArray> value = text(key);
        return value ? number(*value, max) : std::nullopt;
    }
    // All three parts or nothing. A start of 0 is allowed, as ownProcessIdentity() falls back to
    // it.
    std::optional<ProcessIdentity> identity(const char *prefix) const
    {
        const QByteArray key(prefix);
        const std::optional<QByteArray> boot = text((key + "-boot").constData());
        const std::optional<quint64> pid = count((key + "-pid").constData(), quint64(INT32_MAX));
        const std::optional<quint64> start = count((key + "-start").constData(), UINT64_MAX);
        if (!boot || boot->isEmpty() || !pid || *pid == 0 || !start)
            return std::nullopt;
        return ProcessIdentity{*boot, qint64(*pid), *start};
    }

private:
    QHash<QByteArray, QByteArray> m_values;
};

} // namespace

QByteArray formatOutboxRecord(const OutboxRecord &record)
{
    QByteArray out = QByteArray(kFirstLine) + '\n';
    addLine(out, "state", record.state == OutboxRecord::State::Open ? "open" : "waiting");
    addLine(out, "host", record.account.host.toUtf8());
    addNumber(out, "port", record.account.port);
    addLine(out, "user", record.account.user);
    addLine(out, "transport", record.account.tls ? "tls" : "plain");
    addLine(out, "fingerprint", record.account.fingerprint);
    addLine(out, "name", record.remoteName);
    // A negative time is stored as 0: cast directly, -1 would become 18446744073709551615, above
    // the INT64_MAX the parser allows.
    addNumber(out, "time", quint64(std::max<qint64>(record.time, 0)));
    addLine(out, "reason", reasonWord(record.reason));
    if (!record.serverReason.isEmpty())
        addLine(out, "server-reason", record.serverReason);
    addIdentity(out, "owner", record.owner);
    addLine(out, "temp", record.tempPath);
    addLine(out, "folder", record.privateFolder);
    if (record.arrived) {
        addNumber(out, "arrived-size", quint64(std::max<qint64>(record.arrived->size, 0)));
        addNumber(out, "arrived-seconds", quint64(std::max<qint64>(record.arrived->modifiedSeconds, 0)));
        addNumber(out, "arrived-nanoseconds", quint64(std::max<qint64>(record.arrived->modifiedNanoseconds, 0)));
        if (record.arrived->contentHash)
            addNumber(out, "arrived-hash", *record.arrived->contentHash);
    }
    if (record.editor)
        addIdentity(out, "editor", *record.editor);
    return out;
}

std::optional<OutboxRecord> parseOutboxRecord(QByteArrayView text)
{
    // The closing line break shows that the last line is complete; text cut off inside a line is
    // refused.
    if (text.size() > kMaxOutboxRecordBytes || !text.endsWith('\n'))
        return std::nullopt;
    const QByteArrayView body = text.chopped(1);
    qsizetype lineEnd = body.indexOf('\n');
    if (body.first(lineEnd < 0 ? body.size() : lineEnd) != kFirstLine)
        return std::nullopt;
    Fields fields;
    while (lineEnd >= 0) {
        const qsizetype start = lineEnd + 1;
        // indexOf() counts from `start`, so a hit is shifted back to a position in `body`. With
        // the 24-byte first line, start is 25; "state open" ends at 10, giving 35. A miss stays
        // -1, which ends the loop after this last line.
        lineEnd = body.sliced(start).indexOf('\n');
        if (lineEnd >= 0)
            lineEnd += start;
        const QByteArrayView line = body.sliced(start, (lineEnd < 0 ? body.size() : lineEnd) - start);
        const qsizetype blank = line.indexOf(' ');
        // Refuses a line without a blank (-1), empty lines among them, and one with an empty key
        // (0).
        if (blank <= 0)
            return std::nullopt;
        const QByteArrayView key = line.first(blank);
        for (const char c : key) {
            if (!((c >= 'a' && c <= 'z') || c == '-'))
                return std::nullopt;
        }
        const std::optional<QByteArray> value = decode(line.sliced(blank + 1));
        // Unknown keys pass through here too, so a repeated one or a bad value under it still
        // refuses the record.
        if (!value || !fields.add(key.toByteArray(), *value))
            return std::nullopt;
    }

    OutboxRecord record;
    const std::optional<QByteArray> state = fields.text("state");
    if (state == "open")
        record.state = OutboxRecord::State::Open;
    else if (state == "waiting")
        record.state = OutboxRecord::State::Waiting;
    else
        return std::nullopt;

    const std::optional<QByteArray> host = fields.text("host");
    const std::optional<quint64> port = fields.count("port", 65535);
    const std::optional<QByteArray> user = fields.text("user");
    const std::optional<QByteArray> transport = fields.text("transport");
    const std::optional<QByteArray> fingerprint = fields.text("fingerprint");
    const std::optional<QByteArray> name = fields.text("name");
    const std::optional<quint64> time = fields.count("time", quint64(INT64_MAX));
    const std::optional<QByteArray> reasonText = fields.text("reason");
    const std::optional<WaitReason> reason = reasonText ? reasonOf(*reasonText) : std::nullopt;
    const std::optional<ProcessIdentity> owner = fields.identity("owner");
    // Host, user and fingerprint may be empty as long as their lines are there, but the name may
    // not. A missing transport equals neither word and is refused as well.
    if (!host || !port || !user || !fingerprint || !name || name->isEmpty() || !time || !reason || !owner
        || (transport != "tls" && transport != "plain"))
        return std::nullopt;
    record.account = ServerAccount{QString::fromUtf8(*host), quint16(*port), *user, transport == "tls", *fingerprint};
    record.remoteName = *name;
    record.time = qint64(*time);
    record.reason = *reason;
    record.serverReason = fields.text("server-reason").value_or(QByteArray());
    record.owner = *owner;

    record.tempPath = fields.text("temp").value_or(QByteArray());
    record.privateFolder = fields.text("folder").value_or(QByteArray());
    // One of these keys makes size, seconds and nanoseconds required; only the hash may be absent.
    // A hash that is present but malformed refuses the record instead of counting as unknown.
    if (fields.has("arrived-size") || fields.has("arrived-seconds") || fields.has("arrived-nanoseconds")
        || fields.has("arrived-hash")) {
        const std::optional<quint64> size = fields.count("arrived-size", quint64(INT64_MAX));
        const std::optional<quint64> seconds = fields.count("arrived-seconds", quint64(INT64_MAX));
        const std::optional<quint64> nanoseconds = fields.count("arrived-nanoseconds", 999'999'999);
        if (!size || !seconds || !nanoseconds)
            return std::nullopt;
        FileFingerprint arrived{qint64(*size), qint64(*seconds), qint64(*nanoseconds), std::nullopt};
        if (fields.has("arrived-hash")) {
            const std::optional<quint64> hash = fields.count("arrived-hash", UINT64_MAX);
            if (!hash)
                return std::nullopt;
            arrived.contentHash = *hash;
        }
        record.arrived = arrived;
    }
    if (fields.has("editor-boot") || fields.has("editor-pid") || fields.has("editor-start")) {
        record.editor = fields.identity("editor");
        if (!record.editor)
            return std::nullopt;
    }
    // An open record is of use only with the path of the file its editor has; a waiting one may
    // lack it.
    if (record.state == OutboxRecord::State::Open && record.tempPath.isEmpty())
        return std::nullopt;
    return record;
}

} // namespace qb
