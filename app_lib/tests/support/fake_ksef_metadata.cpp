/*
 * Answers the invoice metadata query from the documents in the shared state. A request passes its
 * checks first (access, content type, paging, body shape); then the stored invoices are filtered
 * into one full list, from which a single page is cut and sent. The fields of an item are read
 * from the stored XML at answer time, so nothing has to be kept in step when an invoice is added,
 * and fixed values fill in what the XML does not give.
 */
#include "support/fake_ksef_state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/rfc3339.hpp"

namespace fakton::test {

using namespace fake_ksef_detail;

namespace {

// A whole number within [low, high] from a query parameter; `fallback` when it is absent.
std::optional<std::size_t> bounded(const std::string& text, std::size_t fallback, std::size_t low, std::size_t high) {
    // An absent parameter and an empty one both arrive as empty text; the fallback is returned
    // without a range check, so it must itself be a fitting value.
    if (text.empty()) return fallback;
    // These checks come before stoul, which would throw on letters and on overflow. "-5" and "1e3"
    // fail on their characters, "0000010" on its length.
    if (text.size() > 6 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const std::size_t value = std::stoul(text);
    // Both ends are allowed: with 10 and 250, the text "250" gives 250 and "9" gives no value,
    // which the caller turns into a 400.
    if (value < low || value > high) return std::nullopt;
    return value;
}

// The date part of an ISO-8601 time ("2025-03-12T00:00:00+01:00" → "2025-03-12").
std::string day_of(const std::string& time) { return time.substr(0, std::min<std::size_t>(time.size(), 10)); }

// A missing element counts as zero; text that is there must start with a number, because stod
// throws otherwise.
double amount(const std::string& text) { return text.empty() ? 0.0 : std::stod(text); }

}  // namespace

// The metadata of the invoices KSeF stores (accepted ones only: one in processing or refused is
// not stored), filtered as the request asks; a query by permanent-storage date carries the mark
// up to which they are complete. Only the seller's view (Subject1) is served; the
// issue date is the only date filter told apart, the others take every stored invoice.
void FakeKsef::State::query_metadata(const httplib::Request& req, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    if (req.get_header_value("Content-Type") != "application/json")
        return bad_request(res, "invoices/query/metadata: Content-Type is not application/json");
    const auto size = bounded(req.get_param_value("pageSize"), 10, 10, 250);
    // The offset counts pages, not items; it is multiplied by the page size below.
    const auto offset = bounded(req.get_param_value("pageOffset"), 0, 0, 100000);
    if (!size || !offset) return bad_request(res, "invoices/query/metadata: pageSize or pageOffset out of range");
    // With exceptions turned off, malformed JSON becomes a discarded value, which is not an
    // object, so it ends in the same 400 as a missing member.
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("subjectType") || !body.contains("dateRange") ||
        !body["dateRange"].is_object() || !body["dateRange"].contains("dateType") ||
        !body["dateRange"].contains("from"))
        return bad_request(res, "invoices/query/metadata: subjectType or dateRange missing");
    const std::string subject = body.value("subjectType", "");
    const Json& range = body["dateRange"];
    const std::string date_type = range.value("dateType", "");
    if (date_type != "Issue" && date_type != "Invoicing" && date_type != "PermanentStorage")
        return bad_request(res, "invoices/query/metadata: unknown dateType " + date_type);
    // Dates are compared as text, which follows the calendar because both sides have the fixed
    // YYYY-MM-DD form.
    const std::string from = day_of(range.value("from", ""));
    const std::string to = range.contains("to") && range["to"].is_string() ? day_of(range["to"].get<std::string>())
                                                                           : std::string("9999-12-31");
    // Empty text means "no filter" here and for the seller below, so an absent member, one that is
    // not a string and an empty one all behave alike.
    const std::string number = body.contains("invoiceNumber") && body["invoiceNumber"].is_string()
                                   ? body["invoiceNumber"].get<std::string>()
                                   : std::string();
    const std::string seller = body.contains("sellerNip") && body["sellerNip"].is_string()
                                   ? body["sellerNip"].get<std::string>()
                                   : std::string();

    std::vector<Json> items;
    // Another subject type, or an index set behind, is no error: the answer is a 200 with an empty
    // page.
    if (subject == "Subject1" && !metadata_behind_since) {
        for (const auto& invoice : invoices) {
            if (!accepted_now(invoice)) continue;
            // The first NIP in the document is taken as the seller's; the buyer's is looked for
            // further down, from its own element on.
            std::string nip = first_element(invoice.xml, "NIP");
            // The same fallback is used when a document is filed, so a query by seller and the
            // duplicate test agree on a document without a NIP.
            if (nip.empty()) nip = "5260250274";
            const std::string invoice_number = first_element(invoice.xml, "P_2");
            const std::string issue_date = first_element(invoice.xml, "P_1");
            if (!seller.empty() && nip != seller) continue;
            if (!number.empty() && invoice_number != number) continue;
            // Both days are included. An invoice without an issue date has empty text here, which
            // sorts before a given start day and so falls out of the range.
            if (date_type == "Issue" && (issue_date < from || issue_date > to)) continue;
            std::string currency = first_element(invoice.xml, "KodWaluty");
            if (currency.empty()) currency = "PLN";
            const double gross = amount(first_element(invoice.xml, "P_15"));
            Json buyer = {{"identifier", {{"type", "None"}}}};
            // The search starts at this tag so that the seller's NIP is not taken for the buyer's.
            // Without the tag, or without a NIP after it, the buyer keeps the type None.
            if (const std::size_t at = invoice.xml.find("<Podmiot2>"); at != std::string::npos) {
                const std::string buyer_nip = first_element(invoice.xml.substr(at), "NIP");
                if (!buyer_nip.empty()) buyer = {{"identifier", {{"type", "Nip"}, {"value", buyer_nip}}}};
            }
            items.push_back(Json{{"ksefNumber", invoice.ksef_number},
                                 {"invoiceNumber", invoice_number},
                                 {"issueDate", issue_date.empty() ? std::string("2025-06-26") : issue_date},
                                 {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                                 {"acquisitionDate", "2025-06-26T10:15:31.456+00:00"},
                                 {"permanentStorageDate", "2025-06-26T10:15:32.789+00:00"},
                                 {"seller", {{"nip", nip}}},
                                 {"buyer", buyer},
                                 {"netAmount", gross},
                                 {"grossAmount", gross},
                                 {"vatAmount", 0.0},
                                 {"currency", currency},
                                 {"invoicingMode", "Online"},
                                 {"invoiceType", "Vat"},
                                 {"formCode", {{"systemCode", "FA (3)"}, {"schemaVersion", "1-0E"}, {"value", "FA"}}},
                                 {"isSelfInvoicing", false},
                                 {"hasAttachment", false},
                                 {"invoiceHash", sha256_b64(invoice.xml)}});
        }
    }
    // With 23 items and a size of 10, offset 2 gives items 20 to 22 and hasMore false; offset 5
    // would start at 50, is cut to 23 and gives an empty page.
    const std::size_t start = std::min(items.size(), *offset * *size);
    const std::size_t end = std::min(items.size(), start + *size);
    Json page = Json::array();
    for (std::size_t i = start; i < end; ++i) page.push_back(items[i]);
    Json answer{{"hasMore", end < items.size()}, {"isTruncated", false}, {"invoices", page}};
    // What KSeF stored is complete up to now (a document it still processes is stored later),
    // or, with its index behind, up to when it fell behind.
    if (date_type == "PermanentStorage")
        answer["permanentStorageHwmDate"] =
            util::format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(metadata_behind_since.value_or(now())));
    reply_json(res, 200, answer);
}

}  // namespace fakton::test
