/*
 * Reads a catalogue product from its database row and defines the JSON keys of both the product
 * and the payload that creates or replaces one. A product's columns, members and keys share their
 * names, so a new column has to be added to the struct, the row reader and the spec together.
 */
#include "db/models/product.hpp"

#include <exception>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// Starts from a default product and assigns each member in turn. If a read throws, the half-filled
// product is discarded and the caller gets only the exception's text.
util::Result<Product> row_to_product(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        Product p;
        p.id = r.i64("id");
        // The opt_ readers fill the optional members, here and below; the plain ones fill members
        // that have no way to express an absent value. Changing a member to or from optional means
        // changing its reader as well.
        p.company_id = r.opt_i64("company_id");
        p.name = r.text("name");
        p.unit = r.opt_text("unit");
        p.unit_net_price = r.f64("unit_net_price");
        p.quantity = r.opt_f64("quantity");
        p.vat_rate = r.text("vat_rate");
        p.pkwiu = r.opt_text("pkwiu");
        p.gtu_code = r.opt_text("gtu_code");
        p.cn_code = r.opt_text("cn_code");
        // Replaces the "PLN" the struct starts with, so the currency comes from the row and the
        // default plays no part for stored products. The same holds for `is_active`, which starts
        // as true.
        p.currency_code = r.text("currency_code");
        p.discount_percent = r.opt_f64("discount_percent");
        p.description = r.opt_text("description");
        p.vat_exemption_reason_type = r.opt_text("vat_exemption_reason_type");
        p.vat_exemption_reason = r.opt_text("vat_exemption_reason");
        p.deposit_per_unit = r.opt_f64("deposit_per_unit");
        p.notes = r.opt_text("notes");
        p.is_active = r.flag("is_active");
        p.created_at = r.text("created_at");
        p.updated_at = r.text("updated_at");
        return p;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Covers every member of the struct, including `is_active` and the two timestamps, which the
// payload below does not have.
const records::RecordSpec<Product>& Product::json_spec() {
    static const auto spec = records::record_spec<Product>(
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

// The payload carries no id, company, active flag or timestamps, so a request cannot set them
// through this spec; code that stores a product has to get them elsewhere. `currency_code` is
// optional here but a plain string in Product: the spec supplies no "PLN" itself and leaves that
// choice to the code that handles the payload. `deposit_per_unit` is the one field marked
// or_default(), and the default of its type is an empty optional, not a deposit of 0.0.
const records::RecordSpec<CreateProductPayload>& CreateProductPayload::json_spec() {
    static const auto spec = records::record_spec<CreateProductPayload>(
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

}  // namespace fakton::db::models
