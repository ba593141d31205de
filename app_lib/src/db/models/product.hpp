#pragma once

// A catalogue entry of the company (only ever written), and the request that creates a
// product or replaces every editable value of one (only ever read).

#include <cstdint>
#include <optional>
#include <string>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

struct Product {
    std::int64_t id = 0;
    std::optional<std::int64_t> company_id;
    std::string name;
    std::optional<std::string> unit;
    double unit_net_price = 0.0;
    std::optional<double> quantity;
    std::string vat_rate;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::string currency_code = "PLN";
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::optional<std::string> notes;
    bool is_active = true;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Product&) const = default;

    static const records::RecordSpec<Product>& json_spec();
};

// A `products` row, every column under the field of the same name.
util::Result<Product> row_to_product(SQLite::Statement& row);

struct CreateProductPayload {
    std::string name;
    std::optional<std::string> unit;
    double unit_net_price = 0.0;
    std::optional<double> quantity;
    std::string vat_rate;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    // Absent: the product commands store "PLN".
    std::optional<std::string> currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    // Absent: no deposit, also on an update, which replaces every editable value.
    std::optional<double> deposit_per_unit;
    std::optional<std::string> notes;

    bool operator==(const CreateProductPayload&) const = default;

    static const records::RecordSpec<CreateProductPayload>& json_spec();
};

}  // namespace fakton::db::models
