/*
 * Builds the payment QR code for a received, unpaid invoice in złoty. read_facts loads the row and
 * rejects invoices that do not qualify, then get_payment_qr_core converts the amount, looks for a
 * usable Polish account, builds the payload text and draws it as a PNG. Nothing is written to the
 * database. Invoices that do not qualify and invoices without a usable account have their own
 * error codes, so the caller can tell them from read failures.
 */
#include "commands/zbp_qr.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mappers.hpp"
#include "commands/payment_file.hpp"
#include "crypto/base64.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/qr.hpp"
#include "payment_file/account_numbers.hpp"
#include "payment_file/zbp_qr.hpp"
#include "util/money.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::zbp_qr {

namespace {

// For invoices that were read correctly but do not qualify; read failures use a plain AppError
// without this code.
std::unexpected<util::AppError> not_eligible(std::string_view why) {
    return std::unexpected(util::AppError(util::error_codes::not_eligible, std::string(why)));
}

// What the invoice row tells about the payment, read column by column in the order the
// eligibility checks use them.
struct InvoiceFacts {
    std::string direction;
    std::string currency;
    bool paid = false;
    db::payment_adjustments::AmountToPay amount;
    std::string number;
    std::optional<db::models::ContractorSnapshot> contractor;
};

// Each column is read in its own try block so that the message can name the one that failed. The
// checks sit between the reads, so the first obstacle decides: an issued invoice is reported as
// not eligible even if its amount could not be read.
std::expected<InvoiceFacts, util::AppError> read_facts(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    const auto failed = [id](std::string_view what, std::string_view cause) {
        return std::unexpected(util::AppError(fmt::format("Błąd odczytu {} faktury {}: {}", what, id, cause)));
    };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::AppError(fmt::format("Błąd odczytu faktury {}: {}", id, conn.error())));
    // Optional because it is constructed inside the try block but read after it. It is declared
    // after conn, so it is destroyed first, while the connection still exists.
    std::optional<SQLite::Statement> query;
    try {
        // The company is left out of the condition on purpose of the messages: a missing invoice
        // and one of another company are reported differently.
        query.emplace((*conn).db(), "SELECT * FROM invoices WHERE id = ?");
        query->bind(1, id);
        if (!query->executeStep()) return std::unexpected(util::AppError(fmt::format("Faktura {} nie istnieje", id)));
    } catch (const std::exception& e) {
        return std::unexpected(util::AppError(fmt::format("Błąd odczytu faktury {}: {}", id, e.what())));
    }
    InvoiceFacts facts;
    try {
        if (query->getColumn("company_id").getInt64() != company_id)
            return std::unexpected(util::AppError(fmt::format("Faktura {} nie należy do aktywnej firmy", id)));
    } catch (const std::exception& e) {
        return failed("company_id", e.what());
    }
    try {
        facts.direction = query->getColumn("direction").getString();
    } catch (const std::exception& e) {
        return failed("direction", e.what());
    }
    if (facts.direction != "received") return not_eligible("nie jest fakturą otrzymaną");
    try {
        facts.currency = query->getColumn("currency_code").getString();
    } catch (const std::exception& e) {
        return failed("currency_code", e.what());
    }
    // The code must be exactly "PLN"; an empty or lower-case value is refused. The currency of a
    // bank account is treated more loosely further down.
    if (facts.currency != "PLN") return not_eligible("waluta inna niż PLN");
    try {
        facts.paid = query->getColumn("internal_is_paid").getInt() != 0;
    } catch (const std::exception& e) {
        return failed("internal_is_paid", e.what());
    }
    if (facts.paid) return not_eligible("faktura już opłacona");
    auto amount = db::payment_adjustments::amount_to_pay_from_row(*query);
    if (!amount) return failed("kwoty", amount.error());
    facts.amount = *amount;
    try {
        facts.number = query->getColumn("invoice_number").getString();
    } catch (const std::exception& e) {
        return failed("invoice_number", e.what());
    }
    facts.contractor = invoices::row_to_contractor_snapshot(*query);
    return facts;
}

// Why none of the invoice's accounts can go into the payment code, which carries only a Polish
// account number (NRB) for a transfer in złoty: the first account that has a number says it.
std::string no_nrb_reason(const std::vector<db::models::BankAccountSnapshot>& accounts) {
    for (const auto& account : accounts) {
        const std::string number = account.account_number.value_or("");
        const std::string iban = account.iban.value_or("");
        // The IBAN is preferred when both fields are filled, and the plain number is used when the
        // IBAN is blank. An account with neither is passed over.
        const std::string text(util::text_util::trim(util::text_util::is_blank(iban) ? number : iban));
        if (text.empty()) continue;
        const std::string code = account.currency_code.value_or("");
        // Currency is tested before the country, so a EUR account with a German IBAN is explained
        // by its currency.
        if (const std::string_view currency = util::text_util::trim(code); !currency.empty() && currency != "PLN")
            return fmt::format(
                "Kodu QR płatności nie można utworzyć: rachunek {} jest rachunkiem w walucie {}, a kod QR służy do "
                "przelewu w złotych na polski rachunek.",
                text, currency);
        const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        // Two leading letters other than PL, in either case, mark a foreign IBAN: "DE89..."
        // qualifies, while "pl61..." and a number of digits alone fall through to the message
        // about an invalid number.
        const bool foreign_iban = text.size() > 2 && letter(text[0]) && letter(text[1]) &&
                                  util::text_util::to_upper_ascii(text.substr(0, 2)) != "PL";
        if (foreign_iban)
            return fmt::format(
                "Kodu QR płatności nie można utworzyć: rachunek {} jest zagranicznym numerem IBAN, a kod QR przyjmuje "
                "tylko polski numer rachunku (NRB).",
                text);
        return fmt::format(
            "Kodu QR płatności nie można utworzyć: rachunek {} nie jest poprawnym polskim numerem rachunku (NRB) — "
            "ma błędne cyfry kontrolne albo niepełną postać; sprawdź go z fakturą dostawcy.",
            text);
    }
    // Reached when the list is empty or when no account in it has any text in either field.
    return "Faktura nie zawiera numeru rachunku bankowego.";
}

}  // namespace

std::expected<PaymentQr, util::AppError> get_payment_qr_core(const db::Pool& pool, std::int64_t company_id,
                                                             std::int64_t invoice_id) {
    auto facts = read_facts(pool, company_id, invoice_id);
    if (!facts) return std::unexpected(std::move(facts.error()));
    // Half away from zero on the decimal value; not a number counts as 0, the rest saturates.
    const std::int64_t grosze = util::to_grosze(facts->amount.amount);
    // Amounts that round to less than one grosz are refused: 0.004 becomes 0 and stops here, while
    // 0.01 becomes 1 and passes. The flag from_amount_due selects which reason is given.
    if (grosze < 1)
        return not_eligible(facts->amount.from_amount_due ? "brak kwoty do zapłaty" : "kwota nie jest dodatnia");

    auto accounts = invoices::load_invoice_bank_accounts(pool, invoice_id);
    if (!accounts) return std::unexpected(util::AppError(std::move(accounts.error())));
    std::optional<std::string> nrb;
    // Takes the first account that converts to a valid NRB. A blank currency passes as złoty, any
    // other currency is skipped even if the number itself is valid. Given a EUR account, then one
    // with a wrong number, then a valid PLN one, the third is used.
    for (const auto& account : *accounts) {
        // The view is of this string: value_or's own would end with the statement.
        const std::string code = account.currency_code.value_or("");
        const std::string_view currency = util::text_util::trim(code);
        if (!currency.empty() && currency != "PLN") continue;
        nrb = ::fakton::payment_file::account_to_valid_nrb(account.account_number.value_or(""),
                                                           account.iban.value_or(""));
        if (nrb) break;
    }
    // no_nrb_reason runs only once the loop has found nothing, so it can treat the first account
    // with a number as unusable without testing it again.
    if (!nrb)
        return std::unexpected(util::AppError(util::error_codes::no_bank_account, no_nrb_reason(*accounts)));

    const auto& contractor = facts->contractor;
    const std::string recipient = contractor ? contractor->name : std::string();
    const std::string title = ::fakton::payment_file::compose_zbp_title(facts->number);
    std::optional<std::string> nip;
    // The NIP is optional in the payload. One that is missing, cannot be normalized or fails its
    // checksum is left out, and the code is still made.
    if (contractor)
        if (auto raw = payment_file::supplier_nip_raw(*contractor))
            if (auto normal = util::normalize_nip(*raw); normal && util::nip_checksum_valid(*normal)) nip = normal;

    auto payload = ::fakton::payment_file::build_zbp_payload(nip, *nrb, grosze, recipient, title);
    if (!payload)
        return std::unexpected(util::AppError(fmt::format("Błąd budowy payloadu ZBP faktury {}: {}", invoice_id,
                                                          ::fakton::payment_file::to_string(payload.error()))));
    // The image is drawn from the payload text before that text is moved into the result below.
    auto png = invoice_pdf::generate_qr_png(payload->payload, invoice_pdf::QrEcLevel::L);
    if (!png) return std::unexpected(util::AppError(std::move(png.error())));
    return PaymentQr{.qr = {.png_base64 = crypto::base64_encode(*png),
                            .payload = std::move(payload->payload),
                            .manual_amount = payload->manual_amount},
                     .nrb = std::move(*nrb),
                     .amount_grosze = grosze,
                     .recipient = recipient,
                     .title = title};
}

// Supplies the active company to the core and gives its absence the NO_ACTIVE_COMPANY code.
std::expected<PaymentQr, util::AppError> get_payment_qr(const app_state::AppState& state, std::int64_t invoice_id) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(util::AppError("NO_ACTIVE_COMPANY", std::move(company.error())));
    return get_payment_qr_core(state.db(), *company, invoice_id);
}

const records::RecordSpec<PaymentQrCode>& PaymentQrCode::json_spec() {
    using records::field;
    using C = PaymentQrCode;
    // The image travels as base64 text because JSON has no form for raw bytes.
    static const auto spec =
        records::record_spec<C>("PaymentQrCode", field("png_base64", &C::png_base64), field("payload", &C::payload),
                                field("manual_amount", &C::manual_amount));
    return spec;
}

const records::RecordSpec<PaymentQr>& PaymentQr::json_spec() {
    using records::field;
    using Q = PaymentQr;
    // The amount goes out as a whole number of grosze, so 12.34 zł is sent as 1234.
    static const auto spec = records::record_spec<Q>("PaymentQr", field("qr", &Q::qr), field("nrb", &Q::nrb),
                                                     field("amount_grosze", &Q::amount_grosze),
                                                     field("recipient", &Q::recipient), field("title", &Q::title));
    return spec;
}

}  // namespace fakton::commands::zbp_qr
