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

// Longest text FormatFixed writes: a sign, 20 digits and a point.
inline constexpr std::size_t kFixedNumberMax = 22;

// Writes value / 10^decimals exactly, with exactly `decimals` digits after
// the point (no point when decimals is 0), never in exponent form: 22543210
// with 6 decimals is "22.543210", -5 with 6 is "-0.000005", 4550 with 2 is
// "45.50". No floating point is involved, so no digit is lost or rounded.
// decimals is 0..18; anything else writes nothing and returns 0. out must have
// room for kFixedNumberMax characters; returns the number written.
std::size_t FormatFixed(std::int64_t value, int decimals, char* out);
