/*
 * Decides whether an invoice gets a payment QR code and makes its image. The invoice's own state
 * is tested first, then the amount, then the bank accounts, so the payload and the PNG are made
 * last, for an invoice that passed all of those tests. A rejected invoice returns nullopt without
 * a log line, while a failed payload or image is logged as an error.
 */
#include "invoice_pdf/payment_qr.hpp"

#include <string>

#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "db/models/snapshots.hpp"
#include "invoice_pdf/qr.hpp"
#include "payment_file/account_numbers.hpp"
#include "util/nip.hpp"
#include "payment_file/zbp_qr.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace fakton::invoice_pdf {

namespace {

// A missing or blank method counts as a transfer. Otherwise the trimmed text must equal the
// lowercase code, so "Transfer" is refused.
bool paid_by_transfer(const std::optional<std::string>& method) {
    if (!method) return true;
    const std::string_view trimmed = util::text_util::trim(*method);
    return trimmed.empty() || trimmed == "transfer";
}

std::optional<std::string> first_pln_nrb(std::span<const db::models::BankAccountSnapshot> accounts) {
    for (const auto& account : accounts) {
        // A missing or blank currency is taken as PLN, so such a snapshot is still tried.
        if (account.currency_code) {
            const std::string_view currency = util::text_util::trim(*account.currency_code);
            if (!currency.empty() && currency != "PLN") continue;
        }
        if (auto nrb =
                payment_file::account_to_valid_nrb(account.account_number.value_or(""), account.iban.value_or("")))
            return nrb;
    }
    return std::nullopt;
}

}  // namespace

std::optional<PaymentQr> resolve_payment_qr(const db::models::Invoice& invoice,
                                            const db::models::CompanyConfig& company,
                                            std::span<const db::models::BankAccountSnapshot> bank_accounts) {
    if (invoice.direction != records::Direction::issued || invoice.currency_code != "PLN" || invoice.is_paid ||
        invoice.internal_is_paid || !paid_by_transfer(invoice.payment_method))
        return std::nullopt;
    // A stored amount due wins over the gross total even at 0 or below, and the next test then
    // ends the search.
    const std::int64_t grosze = util::to_grosze(invoice.amount_due.value_or(invoice.gross_total));
    if (grosze <= 0) return std::nullopt;
    const auto nrb = first_pln_nrb(bank_accounts);
    if (!nrb) return std::nullopt;

    const std::optional<std::string> nip = util::valid_nip(company.nip);

    const auto log = fakton::util::log::get("app_lib::invoice_pdf::payment_qr");
    auto payload = payment_file::build_zbp_payload(nip, *nrb, grosze, company.company_name,
                                                   payment_file::compose_zbp_title(invoice.invoice_number));
    if (!payload) {
        log->error("Dokument {}: nie udało się zbudować payloadu QR płatności: {}; PDF powstanie bez kodu QR",
                   invoice.id, payment_file::to_string(payload.error()));
        return std::nullopt;
    }
    auto png = generate_qr_png(payload->payload, QrEcLevel::M);
    if (!png) {
        log->error("Dokument {}: nie udało się wyrenderować QR płatności: {}; PDF powstanie bez kodu QR", invoice.id,
                   png.error());
        return std::nullopt;
    }
    return PaymentQr{.png = std::move(*png), .manual_amount = payload->manual_amount};
}

}  // namespace fakton::invoice_pdf
