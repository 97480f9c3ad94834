#pragma once
// The one writer of JSON numbers for text the system writes itself (the
// settings file, error reports): nlohmann pads exponents ("6.25e-05").

#include <string>

namespace qv {

// A finite double in its shortest round-trip digits: ".0" on whole numbers,
// plain notation from 1e-5 up to below 1e16, otherwise the exponent form
// without "+" or padding ("1e-7", "6.25e-5", "1.5e300"). "null" for a value
// that cannot be written. any thread
std::string json_number_text(double value);

}  // namespace qv
