/*
 * Builds full invoice lines from the short form and writes them back into the request's JSON; a
 * separate pair of functions filters pro-forma rows by status. A request enters at
 * preprocess_invoice_line_items, which takes the currency and the invoice type from the payload
 * and reads the raw array through json_spec. expand_line_items then sends a line with a product_id
 * to from_product and one without to from_input. Errors come back as util::Result text, and one
 * caused by a single line starts with that line's index.
 */
#include "cli/line_items.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "cli/output.hpp"
#include "commands/products.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/invoice_payload_boundary.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::cli::line_items {

namespace {

using db::models::CreateInvoiceLinePayload;

// Gives the shortest decimal text that reads back as the same double, so a message shows 0.1 and
// not the 0.100000 of std::to_string, and -0.0 stays "-0". std::to_string is only the fallback for
// a failed conversion.
std::string shortest(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::to_string(value);
}

// The index counts from zero, as in the JSON array: the second line's errors start with
// "line_items[1]: ".
std::string at(std::size_t index) { return "line_items[" + std::to_string(index) + "]: "; }

// Presence alone decides: an empty string or a 0 sent on the line still wins over the product's
// value.
template <class T>
std::optional<T> given_or(const std::optional<T>& given, const std::optional<T>& fallback) {
    return given ? given : fallback;
}

// Merges a stored product with the line: what the line states wins, the product fills the rest.
// Quantity, calc_mode and the gross price come from the line alone. An inactive product, or one
// priced in another currency, is refused before anything is copied.
util::Result<CreateInvoiceLinePayload> from_product(const db::Pool& pool, std::int64_t company_id, std::size_t index,
                                                    std::int64_t product_id, const CliLineItemInput& in,
                                                    const std::string& currency) {
    auto product = commands::get_product_core(pool, company_id, product_id);
    if (!product) return std::unexpected(at(index) + product.error());
    if (!product->is_active)
        return std::unexpected(at(index) + "produkt id=" + std::to_string(product_id) + " jest nieaktywny");
    // Only the product's code is upper-cased here, so `currency` has to arrive in upper case: a
    // product in "eur" matches "EUR", but a caller passing "eur" would match nothing.
    if (util::text_util::to_upper_ascii(product->currency_code) != currency)
        return std::unexpected(at(index) + "waluta produktu id=" + std::to_string(product_id) + " (" +
                               product->currency_code + ") nie zgadza się z walutą faktury (" + currency + ")");
    CreateInvoiceLinePayload line;
    line.name = in.name.value_or(product->name);
    line.vat_rate = in.vat_rate.value_or(product->vat_rate);
    line.unit = given_or(in.unit, product->unit);
    line.pkwiu = given_or(in.pkwiu, product->pkwiu);
    line.gtu_code = given_or(in.gtu_code, product->gtu_code);
    line.cn_code = given_or(in.cn_code, product->cn_code);
    line.description = given_or(in.description, product->description);
    line.vat_exemption_reason_type = given_or(in.vat_exemption_reason_type, product->vat_exemption_reason_type);
    line.vat_exemption_reason = given_or(in.vat_exemption_reason, product->vat_exemption_reason);
    line.discount_percent = given_or(in.discount_percent, product->discount_percent);
    // The outer optional says whether the member was sent, the inner one whether it holds a
    // number. An explicit null therefore removes the product's deposit, while a missing member
    // keeps it; testing the inner value instead would merge the two cases.
    line.deposit_per_unit = in.deposit_per_unit ? *in.deposit_per_unit : product->deposit_per_unit;
    // A gross price puts the line in "w stu" mode: the net is derived later, never taken as given.
    if (in.unit_gross_price) {
        line.unit_gross_price = in.unit_gross_price;
        // Neither the product's net price nor a unit_net_price sent beside the gross one is
        // carried over. With a product at 100.0 net and a line at 61.5 gross, the result holds
        // gross 61.5 and net 0.0.
        line.unit_net_price = 0.0;
    } else {
        line.unit_net_price = in.unit_net_price.value_or(product->unit_net_price);
    }
    line.quantity = in.quantity;
    line.calc_mode = in.calc_mode;
    return line;
}

// Builds a line from the request alone. With no product to fall back on, the name, a price and the
// VAT rate are required; they are checked in that order and the first one missing is the one
// reported. The other optional members are passed on as sent.
util::Result<CreateInvoiceLinePayload> from_input(std::size_t index, const CliLineItemInput& in) {
    if (!in.name) return std::unexpected(at(index) + "brak pola 'name' (wymagane gdy brak product_id)");
    if (!in.unit_net_price && !in.unit_gross_price)
        return std::unexpected(at(index) +
                               "brak pola 'unit_net_price' lub 'unit_gross_price' (jedno z nich wymagane gdy brak "
                               "product_id)");
    if (!in.vat_rate) return std::unexpected(at(index) + "brak pola 'vat_rate' (wymagane gdy brak product_id)");
    CreateInvoiceLinePayload line;
    line.name = *in.name;
    line.pkwiu = in.pkwiu;
    line.gtu_code = in.gtu_code;
    line.unit = in.unit;
    line.quantity = in.quantity;
    // A line priced only in gross gets net 0.0, the same shape from_product gives it. When both
    // prices are sent, both are kept here.
    line.unit_net_price = in.unit_net_price.value_or(0.0);
    line.calc_mode = in.calc_mode;
    line.unit_gross_price = in.unit_gross_price;
    line.vat_rate = *in.vat_rate;
    line.discount_percent = in.discount_percent;
    line.cn_code = in.cn_code;
    line.description = in.description;
    line.vat_exemption_reason_type = in.vat_exemption_reason_type;
    line.vat_exemption_reason = in.vat_exemption_reason;
    // Without a product, a missing deposit and an explicit null mean the same: no deposit.
    line.deposit_per_unit = in.deposit_per_unit ? *in.deposit_per_unit : std::nullopt;
    return line;
}

}  // namespace

util::Result<std::vector<CreateInvoiceLinePayload>> expand_line_items(const db::Pool& pool, std::int64_t company_id,
                                                                      const std::vector<CliLineItemInput>& lines,
                                                                      const std::string& currency, bool correction) {
    // Warns once for each repeat, so an id on three lines prints two warnings. This pass runs
    // before the lines are checked, so the warnings appear even when a later line fails.
    std::set<std::int64_t> seen;
    for (const CliLineItemInput& line : lines) {
        if (!line.product_id) continue;
        if (!seen.insert(*line.product_id).second)
            std::cerr << "Uwaga: product_id=" << *line.product_id
                      << " pojawia się więcej niż raz w line_items — czy to zamierzone?\n";
    }
    std::vector<CreateInvoiceLinePayload> out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The quantity is checked before the product is looked up, so a refused line costs no
        // database read. Writing the test as !(quantity > 0.0) also refuses NaN, for which every
        // comparison is false; `quantity <= 0.0` would let it through.
        const CliLineItemInput& in = lines[i];
        // -0 is not above zero either; the text keeps its sign. A correction's line takes what the
        // creation takes on every way in: 0 for the after-state of a line it withdraws, below 0
        // for units taken back stated as a difference.
        if (!correction && !(in.quantity > 0.0))
            return std::unexpected(at(i) + "quantity musi być większa od zera (podano: " + shortest(in.quantity) +
                                   ")");
        auto line = in.product_id ? from_product(pool, company_id, i, *in.product_id, in, currency) : from_input(i, in);
        if (!line) return std::unexpected(std::move(line.error()));
        // Set here once for both builders, neither of which copies it.
        line->is_before_correction = in.is_before_correction;
        out.push_back(std::move(*line));
    }
    return out;
}

// Works on the payload in place. Once the lines have been taken out, a failure leaves `line_items`
// as null, so after an error the payload can't be used as a create request.
util::Result<void> preprocess_invoice_line_items(const db::Pool& pool, std::int64_t company_id,
                                                 nlohmann::json& payload, const db::models::PayloadReading& reading) {
    if (auto checked = db::models::check_tool_payload_value(payload); !checked)
        return std::unexpected(std::move(checked.error()));
    // A currency that is missing or not a string counts as PLN. The upper-casing is what
    // from_product's comparison relies on.
    std::string currency = "PLN";
    if (auto code = payload.find("currency_code"); code != payload.end() && code->is_string())
        currency = util::text_util::to_upper_ascii(code->get<std::string>());
    // Moves the array out instead of copying it. operator[] adds a missing key as null, so an
    // absent list and a null one are read the same way.
    nlohmann::json raw = std::exchange(payload["line_items"], nullptr);
    auto lines = records::read_json_value_traced<std::vector<CliLineItemInput>>(raw, reading.unknown);
    if (!lines) {
        records::JsonReadFailure failure = std::move(lines.error());
        // The place of the failure is named from the inside out: first the array, then whatever
        // the caller says encloses the payload.
        failure.under("line_items");
        failure.under(reading.within);
        return std::unexpected("Niepoprawne pozycje faktury. " + records::polish_read_failure(failure));
    }
    // A missing or unrecognised invoice_type leaves this false, so the stricter rule of a quantity
    // above zero applies.
    bool correction = false;
    if (auto type = payload.find("invoice_type"); type != payload.end() && type->is_string())
        if (const auto kind = records::from_code<records::InvoiceType>(type->get<std::string>()))
            correction = db::models::is_correcting(*kind);
    auto expanded = expand_line_items(pool, company_id, *lines, currency, correction);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    try {
        // The array is filled in a local and assigned only when complete, so an exception on the
        // third line can't leave two converted lines in the payload.
        nlohmann::json out = nlohmann::json::array();
        for (const CreateInvoiceLinePayload& line : *expanded) out.push_back(records::to_json_value(line));
        payload["line_items"] = std::move(out);
    } catch (const std::exception& e) {
        return std::unexpected("Błąd wewnętrzny — nie można serializować pozycji faktury: " + std::string(e.what()));
    }
    return {};
}

std::vector<std::int64_t> unreadable_proforma_status_ids(const std::vector<db::models::InvoiceListItem>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows)
        if (!row.proforma_status.is_known()) ids.push_back(row.id);
    return ids;
}

// The unreadable ids are collected before the erase, since the erase removes those very rows. Rows
// with ids 4 and 9 give one notice with the count 2 and "[4, 9]".
void retain_proformas_with_status(std::vector<db::models::InvoiceListItem>& rows, records::ProformaStatus status) {
    // The user's notice, not a log line: it says why the list is shorter than the data.
    if (const auto unreadable = unreadable_proforma_status_ids(rows); !unreadable.empty())
        write_stderr_line(fmt::format("Filtr statusu pominął {} pro-form(y), których statusu ta wersja nie odczytuje "
                                      "(id: [{}]). Pełną listę pokaże to samo wywołanie bez filtra statusu.",
                                      unreadable.size(), fmt::join(unreadable, ", ")));
    // is_known() is tested first, so known() is asked only of a status that could be read.
    std::erase_if(rows, [status](const db::models::InvoiceListItem& row) {
        return !row.proforma_status.is_known() || row.proforma_status.known() != status;
    });
}

// The spec is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new member needs an entry here and also a copy in both from_product and
// from_input, or its value won't reach the invoice line.
const records::RecordSpec<CliLineItemInput>& CliLineItemInput::json_spec() {
    using L = CliLineItemInput;
    using records::field;
    static const auto spec = records::record_spec<L>(
        "CliLineItemInput", field("product_id", &L::product_id), field("quantity", &L::quantity),
        field("name", &L::name), field("unit_net_price", &L::unit_net_price),
        field("unit_gross_price", &L::unit_gross_price), field("calc_mode", &L::calc_mode),
        field("vat_rate", &L::vat_rate), field("unit", &L::unit), field("pkwiu", &L::pkwiu),
        field("gtu_code", &L::gtu_code), field("cn_code", &L::cn_code),
        field("discount_percent", &L::discount_percent), field("description", &L::description),
        field("vat_exemption_reason_type", &L::vat_exemption_reason_type),
        field("vat_exemption_reason", &L::vat_exemption_reason),
        // Defaulted, so the array form may leave it off.
        field("deposit_per_unit", &L::deposit_per_unit).or_default(),
        field("is_before_correction", &L::is_before_correction).or_default());
    return spec;
}

}  // namespace fakton::cli::line_items
