#pragma once
// Character classes of the C locale, spelled out so that no locale can widen them.

namespace qb {

// isspace() in the C locale: tab, LF, VT, FF, CR and space. A byte of 0x80 and above
// (a char below zero) is none of them.
constexpr bool isAsciiSpace(char32_t c)
{
    return c == U' ' || (c >= U'\t' && c <= U'\r');
}

} // namespace qb
