/*
 * Turns invoice data into verification links by joining text, with the host taken from the
 * environment. Both link builders get their host from the same lookup, so one setting changes the
 * two kinds of link together. For a stored invoice the path runs from the KSeF number to the NIP,
 * from the XML to its hash, and then into the link builder. Nothing is kept between calls, and bad
 * input comes back as an empty optional, false or an error text.
 */
#include "ksef/upo.hpp"

#include <cstdlib>
#include <vector>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"

namespace fakton::ksef {

std::string verification_host(records::KsefEnvironment environment) {
    // Production is the starting choice, so a value that matches no case also ends there.
    const char* variable = qr_host_production_env;
    std::string_view fallback = default_qr_host_production;
    switch (environment) {
        case records::KsefEnvironment::test:
            variable = qr_host_test_env;
            fallback = default_qr_host_test;
            break;
        case records::KsefEnvironment::demo:
            variable = qr_host_demo_env;
            fallback = default_qr_host_demo;
            break;
        case records::KsefEnvironment::production:
            break;
    }
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
    return std::string(fallback);
}

util::Result<std::string> build_qr_url(records::KsefEnvironment environment, std::string_view seller_nip,
                                       std::string_view issue_date, std::string_view verification_code) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = issue_date.find('-', start);
        // A part is stored before the end test, so even an empty date yields one part.
        // "2024-03-05" has dashes at 4 and 7 and gives "2024", "03", "05".
        parts.push_back(
            issue_date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // "2024-3-5" splits into sizes 4, 1 and 1 and is refused here, before the parts are indexed
    // further down.
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2)
        return std::unexpected("Invalid issue_date format '" + std::string(issue_date) +
                               "', expected YYYY-MM-DD with zero-padded values");
    std::string url = "https://" + verification_host(environment) + "/invoice/";
    url.append(seller_nip).append("/");
    // The parts go in reverse: 2024-03-05 becomes 05-03-2024.
    url.append(parts[2]).append("-").append(parts[1]).append("-").append(parts[0]).append("/");
    url += crypto::to_url_safe(verification_code);
    return url;
}

util::Result<std::string> build_certificate_qr_url(records::KsefEnvironment environment, std::string_view context_type,
                                                   std::string_view context_value, std::string_view seller_nip,
                                                   std::string_view certificate_serial, std::string_view invoice_digest,
                                                   std::span<const std::uint8_t> private_key_der) {
    // The scheme stays out because this exact text is what gets signed; it is put in front only
    // once the signature exists.
    std::string message = verification_host(environment) + "/certificate/";
    for (std::string_view piece : {context_type, context_value, seller_nip, certificate_serial}) {
        message.append(piece).append("/");
    }
    message.append(invoice_digest);
    auto signature = crypto::cert_qr_sign(
        private_key_der, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    if (!signature) return std::unexpected(signature.error());
    return "https://" + message + "/" + crypto::to_url_safe(crypto::base64_encode(*signature));
}

std::optional<std::string> seller_nip_from_ksef_number(std::string_view ksef_number) {
    // A missing dash gives npos, which also differs from 10, so past this line the text has at
    // least 11 characters.
    if (ksef_number.find('-') != 10) return std::nullopt;
    for (char c : ksef_number.substr(0, 10))
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(ksef_number.substr(0, 10));
}

bool has_ksef_number_form(std::string_view text) {
    // 'd' a decimal digit, 'h' an upper-case hex digit, '-' itself; the API also writes the
    // twelve hex digits as two groups of six.
    const std::string_view form = text.size() == 36 ? "dddddddddd-dddddddd-hhhhhh-hhhhhh-hh"
                                                    : "dddddddddd-dddddddd-hhhhhhhhhhhh-hh";
    // The grouped form has 36 characters and the plain one 35. Any other length was paired with
    // the plain form and fails here, which keeps the indexing below in range.
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool ok = form[i] == 'd' ? digit : form[i] == 'h' ? digit || (c >= 'A' && c <= 'F') : c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<LocalVerification> local_verification(records::KsefEnvironment environment, std::string_view ksef_number,
                                                    std::string_view issue_date, std::span<const std::uint8_t> xml) {
    const auto nip = seller_nip_from_ksef_number(ksef_number);
    if (!nip) return std::nullopt;
    std::string code = crypto::sha256_base64(xml);
    auto url = build_qr_url(environment, *nip, issue_date, code);
    if (!url) return std::nullopt;
    // The link already holds its own converted copy of the code, so the code can be moved out now.
    return LocalVerification{.verification_code = std::move(code), .url = std::move(*url)};
}

}  // namespace fakton::ksef
