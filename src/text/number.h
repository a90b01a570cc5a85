// Decimal text of 64-bit floating-point numbers.
//
// Both forms use the shortest digit string that reads back to the same
// double, so a number survives a round trip through a message or a JSON
// document unchanged. They differ only in where they switch to exponent form
// and in how the exponent is spelled. Neither depends on the C locale.

#pragma once

#include <cmath>
#include <string>

namespace palimbra::text {

// How messages write a number: plain decimal for decimal exponents from -4
// to 5, exponent form otherwise with a signed exponent of at least two digits
// (1e+06, 1.234567e+06, 1e-05, 1.5e+300). Infinities are "+Inf" and "-Inf",
// NaN is "NaN"; negative zero is "-0".
std::string FormatG(double v);
void AppendG(std::string& out, double v);

// The JSON number form (the ECMAScript number-to-text rule): plain decimal
// when 1e-6 <= |v| < 1e21 (0.000001, 100, 123456789012345680000), otherwise
// exponent form with a signed exponent and no leading zeros (1e+21, 1e-7,
// 1.5e-7). Zero is "0", negative zero too.
//
// JSON has no spelling for infinities or NaN. Callers must reject them with
// IsFiniteNumber before writing; if one slips through anyway it is written as
// null so the surrounding document at least stays well-formed.
std::string FormatJSONNumber(double v);
void AppendJSONNumber(std::string& out, double v);

inline bool IsFiniteNumber(double v) { return std::isfinite(v); }

}  // namespace palimbra::text
