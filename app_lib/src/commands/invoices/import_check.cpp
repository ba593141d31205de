/*
 * Imports an invoice from XML and warns where its amounts differ from those the application would
 * compute when saving it. The text is parsed, prepared for the company and turned into a result
 * with a payload; that payload is then priced again and compared with the parsed document.
 * Differences are added to the result's warnings and never fail the import, whereas parsing and
 * preparation errors do.
 */
#include "commands/invoices/import_check.hpp"

#include <array>
#include <optional>

#include <spdlog/fmt/fmt.h>

#include "app_state/app_state.hpp"
#include "commands/invoices/pricing.hpp"
#include "records/json_record.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_xml/duplicate_check.hpp"
#include "invoice_xml/xml_import.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "util/money.hpp"

namespace fakton::commands::invoices {

namespace {

using invoice_xml::polish_amount;

// Sizes both group arrays. add() indexes them without a bounds check, so every index
// vat_rate_to_field_index returns must be below this number.
constexpr std::size_t kRateGroups = 11;

struct GroupSums {
    bool used = false;
    std::int64_t net = 0;
    std::int64_t vat = 0;
};

// Several rate codes may share an index, and their amounts then add up in one group. Each amount
// is converted to whole grosze before adding, so the sums are exact integers. A code without an
// index is left out.
void add(std::array<GroupSums, kRateGroups>& groups, std::string_view code, double net, double vat) {
    const auto index = invoice_xml::vat_rate_to_field_index(code);
    if (!index) return;
    auto& g = groups[*index];
    g.used = true;
    g.net += util::to_grosze(net);
    g.vat += util::to_grosze(vat);
}

std::string difference(std::string_view field, std::int64_t in_document, std::int64_t computed) {
    return fmt::format(
        "Kwota {} w pliku XML ({}) różni się od wyliczonej przy zapisie faktury ({}) — sprawdź pozycje przed "
        "zapisem.",
        field, polish_amount(in_document), polish_amount(computed));
}

}  // namespace

std::vector<std::string> import_amount_warnings(const invoice_xml::ParsedInvoice& parsed,
                                                const db::models::CreateInvoicePayload& request) {
    std::vector<std::string> out;
    auto priced = price_lines(request.line_items, is_margin_request(request));
    // Without computed amounts there is nothing to compare, so the pricing error becomes the
    // single warning.
    if (!priced) {
        out.push_back(fmt::format("Pozycji z pliku XML nie da się wyliczyć tak jak przy zapisie faktury ({}).",
                                  priced.error()));
        return out;
    }
    // Lines are paired by position and the loop stops at the shorter list; the warning counts
    // positions from 1. Comparing integers avoids false differences from floating point: 10.00
    // against 10.01 is 1000 against 1001.
    for (std::size_t i = 0; i < parsed.line_items.size() && i < priced->amounts.size(); ++i) {
        const std::int64_t in_document = util::to_grosze(parsed.line_items[i].net_amount);
        const std::int64_t computed = util::to_grosze(priced->amounts[i].net);
        if (in_document != computed)
            out.push_back(difference(fmt::format("netto pozycji {} (P_11)", i + 1), in_document, computed));
    }

    std::array<GroupSums, kRateGroups> document{};
    std::array<GroupSums, kRateGroups> created{};
    for (const auto& row : parsed.vat_summary) add(document, row.vat_rate, row.net_amount, row.vat_amount);
    for (const auto& [code, sums] : priced->vat_summary) add(created, code, sums.net, sums.vat);
    for (std::size_t i = 0; i < kRateGroups; ++i) {
        // A group used on one side only is still compared, against zeros on the other. A document
        // with 100.00 net in a group the computed lines never reach gives a warning of 100.00
        // against 0.00.
        if (!document[i].used && !created[i].used) continue;
        if (document[i].net != created[i].net)
            out.push_back(difference(invoice_xml::rate_group_net_field(i), document[i].net, created[i].net));
        const auto vat_field = invoice_xml::rate_group_vat_field(i);
        // An empty field name marks a group with no VAT field to report, so only its net is
        // compared.
        if (!vat_field.empty() && document[i].vat != created[i].vat)
            out.push_back(difference(vat_field, document[i].vat, created[i].vat));
    }
    const std::int64_t gross_in_document = util::to_grosze(parsed.gross_total);
    const std::int64_t gross_computed = util::to_grosze(priced->gross_total);
    if (gross_in_document != gross_computed) out.push_back(difference("P_15", gross_in_document, gross_computed));
    return out;
}

util::Result<invoice_xml::ParseInvoiceXmlResult> import_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                                    std::string_view xml) {
    auto parsed = invoice_xml::parse_fa3_xml(xml);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return import_invoice_xml(pool, company_id, std::move(*parsed));
}

util::Result<invoice_xml::ParseInvoiceXmlResult> import_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                                    invoice_xml::ParsedInvoice parsed) {
    auto prepared = invoice_xml::prepare_xml_import(pool, company_id, std::move(parsed));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto result = invoice_xml::import_result(*prepared);
    // The warnings are appended to those the result already holds. They compare prepared->parsed
    // with the payload built from it, so prepared must still be intact after import_result.
    for (auto& warning : import_amount_warnings(prepared->parsed, result.payload))
        result.warnings.push_back(std::move(warning));
    return result;
}

util::Result<nlohmann::ordered_json> parse_invoice_xml(const app_state::AppState& state, const nlohmann::json& args) {
    auto xml = records::read_ipc_arg<std::string>(args, "xmlContent", "parse_invoice_xml");
    if (!xml) return std::unexpected(std::move(xml.error()));
    // Parsing comes before the company check, so unreadable XML is reported even when no company
    // is active. The parsed invoice is then moved into the overload that takes one, which saves a
    // second parse.
    auto parsed = invoice_xml::parse_fa3_xml(*xml);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto result = import_invoice_xml(state.db(), *company_id, std::move(*parsed));
    if (!result) return std::unexpected(std::move(result.error()));
    return records::to_ordered_json(*result);
}

}  // namespace fakton::commands::invoices
