/*
 * Turns what a user typed for an invoice into its database id. A text is tried as an id first and
 * as an invoice number second, and both queries are limited to one company. Failures travel back
 * as text in the result, including exceptions thrown while a statement runs.
 */
#include "cli/registry/invoice_ref.hpp"

#include <charconv>
#include <exception>

#include "cli/registry/registry.hpp"
#include "db/pool.hpp"

namespace fakton::cli::registry {

namespace {

// An optional sign and digits only, within 64 signed bits.
std::optional<std::int64_t> parse_id(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars takes no leading plus, so one is removed by hand: "+12" gives 12.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Without the last test "+-5" would reach from_chars as "-5" and pass; a plain "-5" still
    // parses.
    if (digits.empty() || digits.front() == '+' || (digits.size() < text.size() && digits.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed: "12/2024" stops at the slash with value 12 and no error, while a
    // number beyond 64 bits is consumed whole but sets ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string InvoiceRef::as_text() const {
    if (is_id()) return std::to_string(id());
    return std::get<std::string>(value_);
}

util::Result<std::int64_t> InvoiceRef::resolve(const Ctx& ctx) const {
    // Neither the existence of the id nor its company is checked on this path.
    if (is_id()) return id();
    return resolve_invoice_id(ctx.pool, std::get<std::string>(value_), ctx.company_id);
}

util::Result<std::vector<std::int64_t>> lookup_by_number(const db::Pool& pool, std::int64_t company_id,
                                                         std::string_view number) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT id FROM invoices WHERE invoice_number = ? AND company_id = ?");
        st->bind(1, std::string(number));
        st->bind(2, company_id);
        std::vector<std::int64_t> ids;
        while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
        return ids;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<std::int64_t> resolve_invoice_id(const db::Pool& pool, std::string_view text, std::int64_t company_id) {
    if (auto id = parse_id(text)) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare("SELECT id FROM invoices WHERE id = ? AND company_id = ?");
            st->bind(1, *id);
            st->bind(2, company_id);
            // No row is not an error: "2024" without an invoice of that id goes on to the number
            // lookup.
            if (st->executeStep()) return *id;
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    auto ids = lookup_by_number(pool, company_id, text);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->empty()) return std::unexpected("Nie znaleziono faktury o ID lub numerze '" + std::string(text) + "'");
    if (ids->size() == 1) return ids->front();
    // Lists the candidates so the user can pick one, for example "[3, 8]".
    std::string list = "[";
    for (std::size_t i = 0; i < ids->size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string((*ids)[i]);
    }
    list += "]";
    return std::unexpected("Znaleziono " + std::to_string(ids->size()) + " faktur o numerze '" + std::string(text) +
                           "' (ID: " + list + "). Użyj ID zamiast numeru.");
}

}  // namespace fakton::cli::registry
