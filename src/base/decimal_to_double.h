#pragma once

#include <charconv>

namespace tabulon {

// std::from_chars for a double in its general format: an optional '-', then "inf", "infinity",
// "nan", "nan(...)" in any case, or decimal digits with an optional point and exponent. Where
// the C++ library has no std::from_chars for double (LLVM's libc++ before release 20, which the
// macOS builds link), the exact reading below stands in for it.
std::from_chars_result doubleFromChars(const char* first, const char* last, double& value);

// The same reading done exactly with big integers: the double nearest to the decimal value, ties
// to even, whatever the number of digits. A value beyond the largest double, or a non-zero one
// that rounds to zero, gives result_out_of_range and leaves `value` as it was; text that is no
// number gives invalid_argument at `first`. Compiled everywhere, so that tests compare it with
// std::from_chars where that exists.
std::from_chars_result exactDoubleFromChars(const char* first, const char* last, double& value);

}  // namespace tabulon
