// Locale-independent number formatting for the track file.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest text FormatGeneral writes.
inline constexpr std::size_t kGeneralNumberMax = 32;

// Writes value as printf's %g with precision 6 would, but with a period as
// decimal point whatever the locale and the exponent written with at least
// three digits (1.23457e+006, 1e-006). Negative zero is "-0"; infinities and
// NaNs are "inf", "-inf", "nan", "-nan" as the C library writes them. out must
// have room for kGeneralNumberMax characters; returns the number written (no
// terminator).
std::size_t FormatGeneral(double value, char* out);

// The same text as FormatGeneral(value / 10^decimals) for the quotient the
// track file writes (a raw integer over a power of ten), several times
// faster: the digits come from integer arithmetic. decimals is 0..18;
// anything else writes nothing and returns 0.
std::size_t FormatScaled(std::int64_t value, int decimals, char* out);
