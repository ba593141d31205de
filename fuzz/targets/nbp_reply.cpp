// An NBP exchange-rate reply body.
#include "fuzz.hpp"

#include <string_view>

#include "nbp/rates.hpp"

void fuzz_one(std::string_view input) { (void)fakton::nbp::parse_nbp_response(input, "USD", "2025-03-07"); }
