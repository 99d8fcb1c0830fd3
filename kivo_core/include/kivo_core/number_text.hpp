// Texts of floating-point numbers for messages, reports and model files.
// Every form spells NaN "NaN" and the infinities "inf" and "-inf".
#pragma once

#include <string>

namespace kivo_core {

// The shortest digits that read back to the same value at the value's own
// precision, always in plain notation: 1e-7 gives "0.0000001", 1e20
// "100000000000000000000", 0.0 "0", -0.0 "-0", 1.5 "1.5".
std::string plain_number(double v);
std::string plain_number(float v);

// Scientific notation with `decimals` digits after the point and the
// exponent without sign padding or leading zeros: 1.234e-4 with 2 decimals
// gives "1.23e-4", 0.0 "0.00e0", 12345.0 "1.23e4".
std::string sci_number(double v, int decimals);

// Fixed notation with `decimals` digits after the point, rounded to nearest
// (ties by the exact binary value): 0.03 with 10 decimals gives
// "0.0300000000", -1e-11 "-0.0000000000", -0.0 "-0.0000000000".
std::string fixed_number(double v, int decimals);

}  // namespace kivo_core
