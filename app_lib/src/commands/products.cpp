/*
 * Keeps one company's product list in SQLite: create, read, update, list and deactivate. Create
 * and update first check and round the payload, then bind the values through one shared helper,
 * and finally read the row back with get_product_core, so the caller receives what the database
 * holds. Each statement carries the company id, which keeps one company's calls away from
 * another's rows. Failures come back as text in the Result, including exceptions thrown while a
 * statement runs.
 */
#include "commands/products.hpp"

#include <cmath>
#include <exception>

#include <SQLiteCpp/Statement.h>

#include "commands/search_text.hpp"
#include "db/pool.hpp"
#include "db/vat_rates.hpp"
#include "db/payment_adjustments.hpp"
#include "util/text_util.hpp"
#include "util/money.hpp"

namespace fakton::commands {

namespace {

using db::models::CreateProductPayload;
using db::models::Product;

// Used both for an unknown id and for a product of another company, because the WHERE clauses
// match on both ids together and cannot tell the two cases apart.
constexpr const char* kNotFound = "Produkt nie istnieje lub nie należy do aktywnej firmy";

// The match is exact and case-sensitive. The error text in validate_vat_exemption_reason_type
// repeats these three values, so change both together.
bool is_exemption_type(std::string_view type) {
    return type == "statute" || type == "directive" || type == "other";
}

// An absent value is bound as SQL NULL, while a present but empty string is stored as an empty
// string.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}
void bind_optional(SQLite::Statement& st, int index, std::optional<double> value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The values both cores store, checked and rounded.
struct StoredValues {
    double price = 0.0;
    std::optional<double> quantity;
    std::optional<double> discount;
};

// Checks run before rounding, so round_money gets a price already known to be finite and a
// discount already known to lie within 0–100. The first failing check decides the error text.
util::Result<StoredValues> checked_values(const CreateProductPayload& p) {
    if (auto valid = validate_payload(p); !valid) return std::unexpected(std::move(valid.error()));
    auto quantity = validate_quantity(p.quantity);
    if (!quantity) return std::unexpected(std::move(quantity.error()));
    return StoredValues{.price = util::round_money(p.unit_net_price),
                        .quantity = *quantity,
                        .discount = p.discount_percent ? std::optional(util::round_money(*p.discount_percent)) : std::nullopt};
}

// Binds the fifteen product values from index `first` on, in the order of both statements.
void bind_product(SQLite::Statement& st, int first, const CreateProductPayload& p, const StoredValues& v) {
    // The sequence below must match the column order of the INSERT and the UPDATE. The INSERT
    // starts at 2, after company_id, and fills 2 to 16; the UPDATE starts at 1 and fills 1 to 15,
    // leaving 16 and 17 for the two ids in its WHERE clause. A new column means changing both
    // statements and those indexes.
    int i = first;
    st.bind(i++, p.name);
    bind_optional(st, i++, p.unit);
    st.bind(i++, v.price);
    bind_optional(st, i++, v.quantity);
    st.bind(i++, p.vat_rate);
    bind_optional(st, i++, p.pkwiu);
    bind_optional(st, i++, p.gtu_code);
    bind_optional(st, i++, p.cn_code);
    // Only an absent currency becomes PLN; a present code is stored as given.
    st.bind(i++, p.currency_code.value_or("PLN"));
    bind_optional(st, i++, v.discount);
    bind_optional(st, i++, p.description);
    bind_optional(st, i++, p.vat_exemption_reason_type);
    bind_optional(st, i++, p.vat_exemption_reason);
    bind_optional(st, i++, p.deposit_per_unit);
    bind_optional(st, i, p.notes);
}

}  // namespace

util::Result<void> validate_payload(const CreateProductPayload& p) {
    if (util::text_util::is_blank(p.name)) return std::unexpected(std::string("Nazwa produktu nie może być pusta"));
    if (auto rate = db::vat_rates::validate_vat_rate(p.vat_rate); !rate) return std::unexpected(std::move(rate.error()));
    if (!std::isfinite(p.unit_net_price)) return std::unexpected(std::string("Cena netto musi być poprawną liczbą"));
    // Written as a negated range so that NaN is refused too: every comparison with NaN is false.
    // Both 0 and 100 are accepted.
    if (p.discount_percent && !(*p.discount_percent >= 0.0 && *p.discount_percent <= 100.0))
        return std::unexpected(std::string("Rabat musi być w zakresie 0–100%"));
    if (auto type = validate_vat_exemption_reason_type(p.vat_exemption_reason_type); !type)
        return std::unexpected(std::move(type.error()));
    return db::payment_adjustments::validate_deposit_per_unit("Produkt", p.deposit_per_unit);
}

util::Result<std::optional<double>> validate_quantity(std::optional<double> quantity) {
    // No quantity is a valid answer and ends up as NULL in the row.
    if (!quantity) return std::optional<double>{};
    // The finite check is needed besides the sign check, since positive infinity would pass "> 0".
    if (!std::isfinite(*quantity) || !(*quantity > 0.0))
        return std::unexpected(std::string("Ilość musi być liczbą dodatnią"));
    return std::optional<double>(util::round_money(*quantity));
}

// An absent type passes, but a present one must be one of the three known values, so an empty
// string is refused.
util::Result<void> validate_vat_exemption_reason_type(const std::optional<std::string>& type) {
    if (!type || is_exemption_type(*type)) return {};
    return std::unexpected("Nieznany typ podstawy zwolnienia z VAT: '" + *type +
                           "'. Dozwolone wartości: statute, directive, other.");
}

// Returns either both values or neither. For the rate "zw", the type "abc" and the reason " art.
// 43 " the result is "statute" and "art. 43"; with the rate "23", or with a blank reason, both are
// empty whatever the type says.
std::pair<std::optional<std::string>, std::optional<std::string>> normalize_vat_exemption(
    std::string_view vat_rate, const std::optional<std::string>& type, const std::optional<std::string>& reason) {
    std::optional<std::string> trimmed;
    if (reason && !util::text_util::is_blank(*reason)) trimmed = std::string(util::text_util::trim(*reason));
    if (vat_rate != "zw" || !trimmed) return {std::nullopt, std::nullopt};
    return {(type && is_exemption_type(*type)) ? *type : std::string("statute"), std::move(trimmed)};
}

// Does not filter on is_active, so a deactivated product can still be read by its id.
util::Result<Product> get_product_core(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM products WHERE id = ? AND company_id = ?");
        st->bind(1, product_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kNotFound));
        return db::models::row_to_product(*st);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<Product> create_product_core(const db::Pool& pool, std::int64_t company_id,
                                          const CreateProductPayload& p) {
    auto values = checked_values(p);
    if (!values) return std::unexpected(std::move(values.error()));
    std::int64_t id = 0;
    {
        // This block ends before the read-back below, so the connection is released first and the
        // call never holds two from the pool at once.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare(
                "INSERT INTO products (company_id, name, unit, unit_net_price, quantity, vat_rate, pkwiu, gtu_code, "
                "cn_code, currency_code, discount_percent, description, vat_exemption_reason_type, "
                "vat_exemption_reason, deposit_per_unit, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            st->bind(1, company_id);
            bind_product(*st, 2, p, *values);
            st->exec();
            // SQLite keeps the last row id per connection, so it must be read from the connection
            // that ran the INSERT, before that one is released.
            id = conn->db().getLastInsertRowid();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return get_product_core(pool, company_id, id);
}

util::Result<Product> update_product_core(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id,
                                          const CreateProductPayload& p) {
    auto values = checked_values(p);
    if (!values) return std::unexpected(std::move(values.error()));
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // Replaces all the product values: an optional field absent from the payload clears
            // its column, apart from the currency, which falls back to PLN. is_active is left
            // alone, so editing a deactivated product does not bring it back.
            auto st = (*conn)->prepare(
                "UPDATE products SET name=?, unit=?, unit_net_price=?, quantity=?, vat_rate=?, pkwiu=?, gtu_code=?, "
                "cn_code=?, currency_code=?, discount_percent=?, description=?, vat_exemption_reason_type=?, "
                "vat_exemption_reason=?, deposit_per_unit=?, notes=?, updated_at=datetime('now') "
                "WHERE id=? AND company_id=?");
            bind_product(*st, 1, p, *values);
            st->bind(16, product_id);
            st->bind(17, company_id);
            // exec returns the number of rows matched and written. SQLite also counts a row whose
            // values stay the same, so zero means that no such product exists for this company.
            if (st->exec() == 0) return std::unexpected(std::string(kNotFound));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return get_product_core(pool, company_id, product_id);
}

util::Result<std::vector<Product>> list_products_core(const db::Pool& pool, std::int64_t company_id,
                                                      const std::optional<std::string>& search, bool active_only) {
    if (search)
        if (auto bounded = check_search_text(*search); !bounded) return std::unexpected(std::move(bounded.error()));
    // The first index selects active products only, the second adds the text filter. The filter is
    // in parentheses because AND binds tighter than OR; without them a pkwiu match would bring in
    // other companies' products.
    static constexpr const char* kSql[2][2] = {
        {"SELECT * FROM products WHERE company_id = ? ORDER BY name",
         "SELECT * FROM products WHERE company_id = ? AND (name LIKE ? OR pkwiu LIKE ?) ORDER BY name"},
        {"SELECT * FROM products WHERE is_active = 1 AND company_id = ? ORDER BY name",
         "SELECT * FROM products WHERE is_active = 1 AND company_id = ? AND (name LIKE ? OR pkwiu LIKE ?) ORDER BY "
         "name"}};
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(kSql[active_only ? 1 : 0][search ? 1 : 0]);
        st->bind(1, company_id);
        if (search) {
            // The text may stand anywhere in the field: "abc" becomes "%abc%". A product with no
            // pkwiu can still be found by its name.
            const std::string pattern = "%" + *search + "%";
            st->bind(2, pattern);
            st->bind(3, pattern);
        }
        std::vector<Product> out;
        while (st->executeStep()) {
            auto product = db::models::row_to_product(*st);
            // One row that cannot be converted fails the whole list instead of being left out.
            if (!product) return std::unexpected(std::move(product.error()));
            out.push_back(std::move(*product));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The row stays in the table and is only marked inactive, so listing without active_only still
// shows it. Repeating the call succeeds, because the WHERE clause does not look at is_active, and
// it renews updated_at.
util::Result<void> delete_product_core(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(
            "UPDATE products SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?");
        st->bind(1, product_id);
        st->bind(2, company_id);
        if (st->exec() == 0) return std::unexpected(std::string(kNotFound));
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::commands
