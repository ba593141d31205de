#pragma once

// The product catalogue of a company: the checks of a product request, the VAT exemption
// pair, and reading, creating and updating one product. A product belongs to exactly one
// company; every statement compares the company id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models/product.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::commands {

// The first refusal among: blank name, unknown VAT rate, a price that is not a finite number,
// a discount outside 0–100, an unknown exemption type, a deposit that is not above zero or
// has more than two decimals. Nothing else is checked.
util::Result<void> validate_payload(const db::models::CreateProductPayload& payload);

// A given quantity must be a finite number above zero; it comes back rounded to two
// decimals (so 0.004 passes and becomes 0).
util::Result<std::optional<double>> validate_quantity(std::optional<double> quantity);

// Absent, or exactly "statute", "directive" or "other".
util::Result<void> validate_vat_exemption_reason_type(const std::optional<std::string>& type);

// For the rate "zw" with a reason (trimmed, not empty): the type ("statute" unless one of the
// three is given) and the trimmed reason; otherwise both absent.
std::pair<std::optional<std::string>, std::optional<std::string>> normalize_vat_exemption(
    std::string_view vat_rate, const std::optional<std::string>& type, const std::optional<std::string>& reason);

// A product of the company, deleted ones included; else
// "Produkt nie istnieje lub nie należy do aktywnej firmy".
util::Result<db::models::Product> get_product_core(const db::Pool& pool, std::int64_t company_id,
                                                   std::int64_t product_id);

// The company's products by name (byte order), only the active ones unless `active_only` is
// false; `search` matches inside the name or the PKWiU code, its "%" and "_" stay wildcards.
util::Result<std::vector<db::models::Product>> list_products_core(const db::Pool& pool, std::int64_t company_id,
                                                                  const std::optional<std::string>& search,
                                                                  bool active_only);

// Deactivates the company's product (a deactivated one again); the row stays.
util::Result<void> delete_product_core(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id);

// Checks, rounds price, quantity and discount to two decimals, stores (absent values as
// NULL, the currency "PLN" when absent) and reads the product back.
util::Result<db::models::Product> create_product_core(const db::Pool& pool, std::int64_t company_id,
                                                      const db::models::CreateProductPayload& payload);

// The same checks, then replaces every editable column of the company's product (a deleted
// one stays deleted) and reads it back.
util::Result<db::models::Product> update_product_core(const db::Pool& pool, std::int64_t company_id,
                                                      std::int64_t product_id,
                                                      const db::models::CreateProductPayload& payload);

}  // namespace fakton::commands
