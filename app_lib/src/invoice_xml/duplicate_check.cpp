#include "invoice_xml/duplicate_check.hpp"

#include <cmath>
#include <vector>

#include <spdlog/spdlog.h>

#include "invoice_xml/xml_parser.hpp"
#include "ksef/client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/money.hpp"

namespace fakton::invoice_xml {
namespace {

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("ksef::duplicate_check"); }

std::string buyer_id(const ParsedInvoice& invoice) {
    if (invoice.buyer && invoice.buyer->tax_id_value) return *invoice.buyer->tax_id_value;
    return "brak";
}

std::vector<std::string> differences(const ParsedInvoice& sent, const ParsedInvoice& held) {
    std::vector<std::string> out;
    if (buyer_id(sent) != buyer_id(held))
        out.push_back("identyfikator nabywcy " + buyer_id(sent) + " (w KSeF " + buyer_id(held) + ")");
    const bool comparable = std::isfinite(sent.gross_total) && std::isfinite(held.gross_total);
    if (!comparable || util::to_grosze(sent.gross_total) != util::to_grosze(held.gross_total)) {
        out.push_back("kwota brutto " + polish_amount(util::to_grosze(sent.gross_total)) + " (w KSeF " +
                      polish_amount(util::to_grosze(held.gross_total)) + ")");
    }
    if (sent.currency_code != held.currency_code)
        out.push_back("waluta " + sent.currency_code + " (w KSeF " + held.currency_code + ")");
    if (sent.issue_date != held.issue_date)
        out.push_back("data wystawienia " + sent.issue_date + " (w KSeF " + held.issue_date + ")");
    return out;
}

}  // namespace

std::string polish_amount(std::int64_t grosze) {
    const bool negative = grosze < 0;
    // Through unsigned so the most negative value has a magnitude too.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(grosze) : static_cast<std::uint64_t>(grosze);
    const std::uint64_t cents = magnitude % 100;
    return (negative ? "-" : "") + std::to_string(magnitude / 100) + "," + (cents < 10 ? "0" : "") +
           std::to_string(cents);
}

ksef::KsefResult<std::string> fetch_original(ksef::KsefClient& client, std::string_view access_token,
                                             std::string_view ksef_number) {
    // The number comes from KSeF's own refusal; it still goes into the path escaped.
    auto response = client.raw_get("/invoices/ksef/" + ksef::path_segment(ksef_number), access_token);
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->status == 429)
        return std::unexpected(
            ksef::KsefError::rate_limited(ksef::retry_after_secs(*response), ksef::RateGroup::InvoiceDownload));
    if (response->status >= 200 && response->status <= 299) {
        if (const auto& body_error = response->body_error) return std::unexpected(ksef::KsefError::network(*body_error));
        return std::move(response->body);
    }
    const std::string reason = util::http_status_text(response->status);
    const auto blank = reason.find(' ');
    return std::unexpected(ksef::KsefError::http(static_cast<std::uint16_t>(response->status),
                                                 blank == std::string::npos ? "brak opisu" : reason.substr(blank + 1)));
}

std::optional<std::string> confirm_duplicate(std::string_view sent_xml, const util::Result<std::string>& held,
                                             std::string_view invoice_number) {
    const std::string number(invoice_number);
    if (!held) {
        logger()->error("Duplikat {}: nie udało się pobrać pierwotnej faktury: {}", number, held.error());
        return "KSeF ma już fakturę o tym numerze (" + number + "), ale aplikacja nie mogła jej pobrać do porównania (" +
               held.error() + "). Sprawdź fakturę w KSeF.";
    }
    auto unreadable = [&number](const char* which, const std::string& error) {
        logger()->error("Duplikat {}: nie da się odczytać {} faktury: {}", number, which, error);
        return "KSeF ma już fakturę o tym numerze (" + number +
               "), ale aplikacja nie mogła porównać jej treści z tą fakturą (" + which + ": " + error +
               "). Sprawdź fakturę w KSeF.";
    };
    auto sent = parse_fa3_xml(sent_xml);
    if (!sent) return unreadable("wysłanej", sent.error());
    auto original = parse_fa3_xml(*held);
    if (!original) return unreadable("pierwotnej", original.error());
    const auto found = differences(*sent, *original);
    if (found.empty()) return std::nullopt;
    logger()->warn("Duplikat {}: treść różni się od pierwotnej faktury: {}", number,
                   util::text_util::join(found, "; "));
    return "KSeF ma już inną fakturę o numerze " + number + ": " + util::text_util::join(found, ", ") +
           ". Jeśli to osobny dokument, nadaj tej fakturze nowy numer.";
}

}  // namespace fakton::invoice_xml
