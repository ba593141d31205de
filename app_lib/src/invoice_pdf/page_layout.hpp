#pragma once

// The layout of the invoice page: turns the data object (the parsed "data.json") into the
// block flow that the engine sets on A4 pages. It computes and translates nothing; every text
// and visibility flag comes from the data.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "invoice_pdf/engine.hpp"
#include "util/error.hpp"

namespace fakton::invoice_pdf {

// Printed in the footer of every page.
inline constexpr std::string_view product_web_address = "https://fakton.pl";

// The page flow of one invoice. The data object is checked whole first: a key that is
// missing or of the wrong type fails the call with a text naming it.
util::Result<PageFlow> invoice_page(const nlohmann::json& data);

}  // namespace fakton::invoice_pdf
