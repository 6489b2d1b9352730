#include "base/error_text.h"

#include <cstring>

namespace qb {

namespace {

// The two forms of strerror_r give their text in different places.
[[maybe_unused]] const char *textIn(int /*xsiResult*/, const char *buffer)
{
    return buffer;
}
[[maybe_unused]] const char *textIn(const char *gnuResult, const char * /*buffer*/)
{
    return gnuResult;
}

} // namespace

QByteArray errorText(int code)
{
    char buffer[256] = {};
    return QByteArray(textIn(::strerror_r(code, buffer, sizeof buffer), buffer));
}

QString errorString(int code)
{
    return QString::fromLocal8Bit(errorText(code));
}

} // namespace qb
