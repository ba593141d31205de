#include "util/money.hpp"

#include <cmath>

namespace fakton::util {

double round_money(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace fakton::util
