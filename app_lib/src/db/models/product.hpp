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

    static const auto& json_spec() {
        static const auto spec = records::json_record<Product>(
            "Product",                                                                         //
            records::field("id", &Product::id),                                                //
            records::field("company_id", &Product::company_id),                                //
            records::field("name", &Product::name),                                            //
            records::field("unit", &Product::unit),                                            //
            records::field("unit_net_price", &Product::unit_net_price),                        //
            records::field("quantity", &Product::quantity),                                    //
            records::field("vat_rate", &Product::vat_rate),                                    //
            records::field("pkwiu", &Product::pkwiu),                                          //
            records::field("gtu_code", &Product::gtu_code),                                    //
            records::field("cn_code", &Product::cn_code),                                      //
            records::field("currency_code", &Product::currency_code),                          //
            records::field("discount_percent", &Product::discount_percent),                    //
            records::field("description", &Product::description),                              //
            records::field("vat_exemption_reason_type", &Product::vat_exemption_reason_type),  //
            records::field("vat_exemption_reason", &Product::vat_exemption_reason),            //
            records::field("deposit_per_unit", &Product::deposit_per_unit),                    //
            records::field("notes", &Product::notes),                                          //
            records::field("is_active", &Product::is_active),                                  //
            records::field("created_at", &Product::created_at),                                //
            records::field("updated_at", &Product::updated_at));
        return spec;
    }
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

    static const auto& json_spec() {
        static const auto spec = records::json_record<CreateProductPayload>(
            "CreateProductPayload",                                                                         //
            records::field("name", &CreateProductPayload::name),                                            //
            records::field("unit", &CreateProductPayload::unit),                                            //
            records::field("unit_net_price", &CreateProductPayload::unit_net_price),                        //
            records::field("quantity", &CreateProductPayload::quantity),                                    //
            records::field("vat_rate", &CreateProductPayload::vat_rate),                                    //
            records::field("pkwiu", &CreateProductPayload::pkwiu),                                          //
            records::field("gtu_code", &CreateProductPayload::gtu_code),                                    //
            records::field("cn_code", &CreateProductPayload::cn_code),                                      //
            records::field("currency_code", &CreateProductPayload::currency_code),                          //
            records::field("discount_percent", &CreateProductPayload::discount_percent),                    //
            records::field("description", &CreateProductPayload::description),                              //
            records::field("vat_exemption_reason_type", &CreateProductPayload::vat_exemption_reason_type),  //
            records::field("vat_exemption_reason", &CreateProductPayload::vat_exemption_reason),            //
            records::field("deposit_per_unit", &CreateProductPayload::deposit_per_unit).or_default(),       //
            records::field("notes", &CreateProductPayload::notes));
        return spec;
    }
};

}  // namespace fakton::db::models
