#pragma once

// A count a bench is given (runs, rounds, sizes) on its command line or in its environment.

#include <optional>

namespace fakton::bench {

// `text` as a whole number from 1 up; none, said on the standard error with `what` it counts,
// when it is anything else (a typo must not quietly measure one run).
std::optional<int> count_arg(const char* text, const char* what);

}  // namespace fakton::bench
