#include "db/models/product.hpp"

#include <exception>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

util::Result<Product> row_to_product(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        Product p;
        p.id = r.i64("id");
        p.company_id = r.opt_i64("company_id");
        p.name = r.text("name");
        p.unit = r.opt_text("unit");
        p.unit_net_price = r.f64("unit_net_price");
        p.quantity = r.opt_f64("quantity");
        p.vat_rate = r.text("vat_rate");
        p.pkwiu = r.opt_text("pkwiu");
        p.gtu_code = r.opt_text("gtu_code");
        p.cn_code = r.opt_text("cn_code");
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

}  // namespace fakton::db::models
