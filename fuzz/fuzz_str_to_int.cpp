// The number rule (ports, the account count), checked against a plain reading of
// its definition written with the C library's strtoll()/strtoul(): the same texts
// accepted, the same values. The fuzzer's bytes are tried twice, as Latin-1 text and
// as raw UTF-16 (so that other scripts' digits and lone surrogates come in too).
#include "fuzz_support.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using qb::fuzz::fail;

bool isCSpace(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

std::optional<qint32> byDefinition(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && isCSpace(text[i].unicode()))
        ++i;
    std::string rest;
    for (; i < text.size(); ++i) {
        if (text[i].unicode() >= 0x80)
            return std::nullopt; // no character of the rule lies outside ASCII
        rest.push_back(char(text[i].unicode()));
    }
    if (rest.empty())
        return std::nullopt;

    std::string hex;
    if (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')
        hex = rest.substr(1);
    else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        hex = rest.substr(2);
    else
        hex = "-"; // not hexadecimal
    if (hex != "-") {
        if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        const std::string significant = hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
        if (significant.size() > 8)
            return std::nullopt;
        return qint32(quint32(std::strtoul(hex.c_str(), nullptr, 16)));
    }

    std::string digits = rest;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 10)
        return std::nullopt;
    const long long magnitude = digits.empty() ? 0 : std::strtoll(digits.c_str(), nullptr, 10);
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return qint32(value);
}

void check(const QString &text)
{
    const std::optional<qint32> value = qb::strToInt(text);
    const std::optional<qint32> expected = byDefinition(text);
    const auto detail = [&] {
        return "text (UTF-8): " + qb::fuzz::shown(text.toUtf8()) + "\ngot "
            + (value ? QByteArray::number(*value) : QByteArray("nothing")) + ", expected "
            + (expected ? QByteArray::number(*expected) : QByteArray("nothing"));
    };
    if (value != expected)
        fail("the number rule disagrees with its definition", detail());

    if (qb::strToIntDef(text, 12345) != value.value_or(12345))
        fail("strToIntDef() disagrees with strToInt()", detail());
    try {
        const qint32 thrown = qb::strToIntOrThrow(text);
        if (!value || thrown != *value)
            fail("strToIntOrThrow() gives a value strToInt() does not", detail());
    } catch (const qb::ConvertError &error) {
        if (value)
            fail("strToIntOrThrow() throws for a valid text", detail());
        // what() is a C string: a NUL in the text ends the message there.
        const std::string message = QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString();
        if (error.what() != message.substr(0, message.find('\0')))
            fail("strToIntOrThrow()'s message is not \"'<text>' is not a valid integer value\"", detail());
    }

    if (value) {
        // Every value read can be written back in either notation and read again.
        if (qb::strToInt(QString::number(*value)) != value
            || qb::strToInt(QStringLiteral("0x") + QString::number(quint32(*value), 16)) != value)
            fail("a value read does not read back from its own digits", detail());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    check(QString::fromLatin1(bytes, qsizetype(size)));
    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(utf16.data(), bytes, (size / 2) * 2);
    check(utf16);
    return 0;
}
