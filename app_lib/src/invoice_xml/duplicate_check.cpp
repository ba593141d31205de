/*
 * Decides what a duplicate refusal by KSeF means for an invoice, by fetching the document KSeF
 * holds and comparing it with what was sent. fetch_original supplies the text, match_original
 * classifies it by hash, and another_document_text words the message for a foreign document. The
 * steps share no state, so the caller passes results from one to the next.
 */
#include "invoice_xml/duplicate_check.hpp"

#include <algorithm>
#include <span>

#include <spdlog/spdlog.h>

#include "crypto/aes.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef/client.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"

namespace fakton::invoice_xml {
namespace {

std::shared_ptr<fakton::util::log::Logger> duplicate_check_logger() { return util::log::get("ksef::duplicate_check"); }

// Hashes the exact bytes without any XML normalisation. The hashes given to match_original must be
// base64 SHA-256 as well, or they never match.
std::string sha256_of(std::string_view bytes) {
    return crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// Formats grosze with a decimal comma and no thousands separator: -123456 gives "-1234,56" and 5
// gives "0,05".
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
    // Handled before the general error path so that the caller gets the waiting time and the rate
    // group.
    if (response->status == 429)
        return std::unexpected(
            ksef::KsefError::rate_limited(ksef::retry_after_secs(*response), ksef::RateGroup::InvoiceDownload));
    if (response->status >= 200 && response->status <= 299) {
        // A body that failed to arrive must be reported before the hash check, which would
        // otherwise call it a damaged document instead of a network error.
        if (const auto& body_error = response->body_error) return std::unexpected(ksef::KsefError::network(*body_error));
        if (auto mismatch = ksef::document_hash_mismatch(*response)) {
            duplicate_check_logger()->warn("Faktura {} pobrana z KSeF uszkodzona: {}", ksef_number, *mismatch);
            return std::unexpected(ksef::KsefError::parse("pobrana faktura " + std::string(ksef_number) +
                                                          " nie zgadza się ze skrótem podanym przez KSeF"));
        }
        return std::move(response->body);
    }
    const std::string reason = util::http_status_text(response->status);
    // Keeps only the words after the status code, as in "Not Found" from "404 Not Found", since
    // the number is passed separately.
    const auto blank = reason.find(' ');
    return std::unexpected(ksef::KsefError::http(static_cast<std::uint16_t>(response->status),
                                                 blank == std::string::npos ? "brak opisu" : reason.substr(blank + 1)));
}

// The hashes are compared first, so a document matching by its bytes is recognised without being
// parsed. Any byte of difference, even a blank, rules out a match.
OriginalMatch match_original(std::string_view sent_xml, std::string_view held_xml,
                             std::span<const std::string> sent_hashes) {
    const std::string held = sha256_of(held_xml);
    if (sha256_of(sent_xml) == held) return OriginalMatch::ours;
    if (std::find(sent_hashes.begin(), sent_hashes.end(), held) != sent_hashes.end())
        return OriginalMatch::earlier_send;
    // The parsed content isn't used; parsing only separates a readable foreign invoice from a text
    // that can't be judged.
    if (auto parsed = parse_fa3_xml(held_xml); !parsed) {
        duplicate_check_logger()->warn("Faktura pobrana z KSeF do porównania nie daje się odczytać: {}",
                                       parsed.error());
        return OriginalMatch::unreadable;
    }
    return OriginalMatch::another_document;
}

// Does no comparison itself, so it fits only after match_original has returned another_document.
std::string another_document_text(std::string_view invoice_number, std::string_view ksef_number) {
    return "KSeF ma już inną fakturę o numerze " + std::string(invoice_number) + " (numer KSeF " +
           std::string(ksef_number) +
           "): jej treść różni się od tej faktury, więc nie została z nią powiązana. Jeśli to osobny dokument, nadaj "
           "tej fakturze nowy numer.";
}

}  // namespace fakton::invoice_xml
