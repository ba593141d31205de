/*
 * Turns selected received invoices into a bank transfer file and reports which were left out and
 * why. `export_payment_file` parses the arguments, has `build_payment_file` produce the bytes and
 * writes them to disk. The build settles the payer once, then asks `invoice_outcome` about each
 * distinct invoice and gets an instruction, a skip reason or an error. An error ends the build,
 * while a skip only leaves that invoice out. When asked to, the build also holds plain Elixir
 * transfers against the whitelist journal before the format encodes them. `transfer_target`
 * answers a similar question for a single invoice and writes nothing.
 */
#include "commands/payment_file.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "app_state/app_state.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/mappers.hpp"
#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "payment_file/account_numbers.hpp"
#include "util/money.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"
#include "whitelist/invoice_states.hpp"
#include "whitelist/store.hpp"

namespace fakton::commands::payment_file {

namespace pf = ::fakton::payment_file;
using db::models::BankAccountSnapshot;
using db::models::ContractorSnapshot;

namespace {

// The local calendar day, not the UTC one: at 00:30 in a zone two hours ahead, UTC still shows the
// previous date. The ten characters and the terminator fit the buffer.
std::string local_today_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

// "2024-05-07" becomes "20240507", the form passed to the formats for file names.
std::string without_hyphens(std::string_view date) {
    std::string out;
    for (const char c : date)
        if (c != '-') out += c;
    return out;
}

std::string trimmed(std::string_view text) { return std::string(util::text_util::trim(text)); }

// A text that is present and not blank, trimmed.
std::optional<std::string> given(const std::optional<std::string>& text) {
    // Blank text is treated as absent, so callers can fall back to another field with a single
    // test.
    if (!text || util::text_util::is_blank(*text)) return std::nullopt;
    return trimmed(*text);
}

// Empty parts are dropped together with their separator: "" and "Kraków" joined by ", " give
// "Kraków", not ", Kraków".
std::string joined(std::initializer_list<std::string_view> parts, std::string_view separator) {
    std::string out;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Number "12" with apartment " 3 " gives "12/3"; a blank apartment adds no slash.
std::string building_of(std::string_view number, const std::optional<std::string>& apartment) {
    std::string building(number);
    if (apartment && !util::text_util::is_blank(*apartment)) building += "/" + trimmed(*apartment);
    return building;
}

// The company's account for the format, from its active positions in the preferred order.
util::Result<std::optional<std::string>> payer_account(const db::Pool& pool, std::int64_t company_id,
                                                       pf::PaymentFormat format) {
    const bool sepa = format == pf::PaymentFormat::Sepa;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd odczytu konta firmy: " + conn.error());
    try {
        // The first row that converts wins, so this order is the preference. The currency
        // comparison is 1 or 0 in SQLite, and DESC puts matches first; then come default accounts,
        // and the lowest id breaks ties so that repeated runs choose the same account.
        auto st = (*conn)->prepare(
            "SELECT * FROM bank_accounts WHERE company_id = ? AND is_active = 1 "
            "ORDER BY (currency_code = ?) DESC, is_default DESC, id ASC");
        st->bind(1, company_id);
        st->bind(2, sepa ? "EUR" : "PLN");
        // An account whose numbers do not convert is passed over and the next one is tried, but a
        // row that cannot be read ends the search with an error.
        while (st->executeStep()) {
            auto account = db::models::row_to_bank_account(*st);
            if (!account) return std::unexpected("Błąd odczytu konta firmy: " + account.error());
            // For SEPA the currency affects only the order: an account in another currency is
            // still used when no EUR account yields an IBAN.
            if (sepa) {
                // The IBAN field is tried before the account number, and the latter still counts
                // when the former is blank or does not convert.
                for (const std::string& text : {account->iban, account->account_number}) {
                    if (util::text_util::is_blank(text)) continue;
                    if (auto iban = pf::to_iban(text)) return iban;
                }
            } else if (account->currency_code == "PLN") {
                // Domestic transfers, unlike SEPA ones, leave from PLN accounts only.
                if (auto nrb = pf::account_to_valid_nrb(account->account_number, account->iban)) return nrb;
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected("Błąd odczytu konta firmy: " + std::string(e.what()));
    }
    // Finding no usable account is not an error. The build goes on, and invoices that pass the
    // earlier checks are skipped with this as the reason.
    return std::optional<std::string>{};
}

// Shared by the invoices of one build. The account is an NRB or an IBAN depending on the format,
// and is empty when the company has no usable one.
struct Payer {
    std::string name;
    std::string address;
    std::optional<std::string> account;
};

// One selected invoice: its transfer, or why it cannot be paid.
struct Outcome {
    // `invoice_outcome` sets exactly one of the two fields.
    std::optional<pf::PaymentInstruction> instruction;
    std::optional<SkippedInvoice> skipped;
};

// Runs one column read and turns an exception into an error naming the column and the invoice. The
// result type follows the reader: a lambda returning std::int64_t gives a Result of std::int64_t.
template <class Read>
auto column(std::int64_t invoice_id, const char* name, Read&& read) -> util::Result<decltype(read())> {
    try {
        return read();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu {} faktury {}: {}", name, invoice_id, e.what()));
    }
}

// Separates two kinds of failure. Unreadable data, an unknown id or another company's invoice is
// an error and ends the build; an invoice that simply does not qualify is skipped with a reason.
// The first failed check supplies that reason, so moving the checks changes what the user reads.
util::Result<Outcome> invoice_outcome(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                      pf::PaymentFormat format, bool split, const Payer& payer,
                                      std::string_view today) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Błąd odczytu faktury {}: {}", id, conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM invoices WHERE id = ?");
        st->bind(1, id);
        if (!st->executeStep()) return std::unexpected(fmt::format("Faktura {} nie istnieje", id));
        auto& row = *st;

        auto owner = column(id, "company_id", [&] { return row.getColumn("company_id").getInt64(); });
        if (!owner) return std::unexpected(owner.error());
        // The row is selected by id alone, so ownership has to be tested here before anything else
        // about the invoice is reported.
        if (*owner != company_id) return std::unexpected(fmt::format("Faktura {} nie należy do aktywnej firmy", id));
        // Read ahead of the other checks because `skip` puts the number into its entry.
        auto number = column(id, "invoice_number", [&] { return row.getColumn("invoice_number").getString(); });
        if (!number) return std::unexpected(number.error());
        const auto skip = [&](std::string reason) {
            return Outcome{std::nullopt, SkippedInvoice{id, *number, std::move(reason)}};
        };
        auto direction = column(id, "direction", [&] { return row.getColumn("direction").getString(); });
        if (!direction) return std::unexpected(direction.error());
        if (*direction != "received") return skip("nie jest fakturą otrzymaną");
        auto currency = column(id, "currency_code", [&] { return row.getColumn("currency_code").getString(); });
        if (!currency) return std::unexpected(currency.error());
        const bool sepa = format == pf::PaymentFormat::Sepa;
        // The format fixes the currency: EUR for SEPA, PLN for the Elixir formats. Nothing is
        // converted.
        if (sepa && *currency != "EUR") return skip("waluta inna niż EUR");
        if (!sepa && *currency != "PLN") return skip("waluta inna niż PLN");
        auto paid = column(id, "internal_is_paid", [&] { return row.getColumn("internal_is_paid").getInt() != 0; });
        if (!paid) return std::unexpected(paid.error());
        if (*paid) return skip("faktura już opłacona");
        auto to_pay = db::payment_adjustments::amount_to_pay_from_row(row);
        if (!to_pay) return std::unexpected(fmt::format("Błąd odczytu kwoty faktury {}: {}", id, to_pay.error()));
        // From here the amount is a whole number of grosze, so the limit below is an exact integer
        // comparison.
        const std::int64_t grosze = util::to_grosze(to_pay->amount);
        // One grosz is the least that can be transferred: 0.01 passes, while zero and negative
        // amounts are skipped. The wording depends on whether the amount came from the invoice's
        // amount due.
        if (grosze < 1) return skip(to_pay->from_amount_due ? "brak kwoty do zapłaty" : "kwota nie jest dodatnia");
        const auto supplier = invoices::row_to_contractor_snapshot(row);
        if (!supplier) return skip("brak danych dostawcy");
        // Reads over the connection already held instead of taking a second one from the pool.
        auto snapshots = invoices::load_invoice_bank_accounts_conn(**conn, id);
        if (!snapshots) return std::unexpected(std::move(snapshots.error()));
        // Points into `snapshots`, which must stay alive until the account is resolved. Null means
        // there is no suitable account, and the resolvers below turn that into a failure.
        const BankAccountSnapshot* account = recipient_account(*snapshots);

        pf::AccountInfo accounts;
        if (!sepa) {
            // The payer's account is tested before the recipient's, so when both are unusable the
            // user reads about their own.
            if (!payer.account) return skip("brak poprawnego rachunku firmy (PLN)");
            auto nrb = resolve_recipient_nrb(account);
            if (!nrb) {
                switch (nrb.error()) {
                    case RecipientNrbError::missing: return skip("brak konta odbiorcy");
                    case RecipientNrbError::foreign: return skip("rachunek zagraniczny");
                    case RecipientNrbError::bad_checksum: return skip("niepoprawny numer rachunku odbiorcy");
                }
            }
            accounts = pf::NrbAccounts{*payer.account, *nrb};
        } else {
            if (!payer.account) return skip("brak poprawnego konta firmy (IBAN)");
            auto iban = resolve_recipient_iban(account);
            if (!iban) return skip(iban.error());
            // The BIC is optional: a blank one in the snapshot arrives here as absent, and the
            // transfer still goes ahead.
            accounts = pf::IbanAccounts{*payer.account, iban->iban, iban->bic};
        }

        std::optional<std::int64_t> vat_grosze;
        std::optional<std::string> supplier_nip;
        // A split payment also needs the VAT amount and the supplier's NIP. For an ordinary
        // transfer both fields stay empty and neither is checked.
        if (split) {
            auto vat = column(id, "vat_total", [&] { return row.getColumn("vat_total").getDouble(); });
            if (!vat) return std::unexpected(vat.error());
            vat_grosze = util::to_grosze(*vat);
            // VAT below one grosz leaves nothing to split, so the invoice is skipped rather than
            // sent as an ordinary transfer.
            if (*vat_grosze < 1) return skip("brak VAT — split payment nie dotyczy");
            const auto raw = supplier_nip_raw(*supplier);
            if (!raw) return skip("brak NIP dostawcy");
            // Normalised first, because the checksum is computed on the cleaned number. Failing
            // either step gives the same reason.
            supplier_nip = util::normalize_nip(*raw);
            if (!supplier_nip || !util::nip_checksum_valid(*supplier_nip))
                return skip("niepoprawny NIP dostawcy (suma kontrolna)");
        }
        // NULL is a legal due date here, and `payment_date` replaces it with today.
        auto due = column(id, "due_date", [&] {
            const auto c = row.getColumn("due_date");
            return c.isNull() ? std::optional<std::string>() : std::optional<std::string>(c.getString());
        });
        if (!due) return std::unexpected(due.error());

        // The invoice number doubles as the transfer title, and the whitelist step later reads it
        // back from there for its summary. Designated initialisers must keep the order in which
        // the fields are declared.
        return Outcome{pf::PaymentInstruction{
                           .vat_grosze = vat_grosze,
                           .payer_name = payer.name,
                           .payer_address = payer.address,
                           .recipient_name = supplier->name,
                           .recipient_address = snapshot_address(*supplier),
                           .title = *number,
                           .execution_date = payment_date(*due, today),
                           .accounts = std::move(accounts),
                           .supplier_nip = std::move(supplier_nip),
                           .amount_grosze = grosze,
                           .split_payment = split,
                       },
                       std::nullopt};
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu faktury {}: {}", id, e.what()));
    }
}

}  // namespace

// Takes entries in two shapes: [7, "pay_anyway"] and {"invoice_id": 7, "decision": "pay_anyway"}
// both map 7 to pay_anyway. One bad entry rejects the whole list, so a decision is not dropped
// silently.
util::Result<std::map<std::int64_t, WhitelistDecision>> decisions_from_json(const nlohmann::json& list) {
    if (!list.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    // Comparing a JSON value of another type with a string is simply false, so numbers and null
    // reach the error, where `dump` makes them printable.
    const auto decision_of = [](const nlohmann::json& value) -> util::Result<WhitelistDecision> {
        if (value == "pay_anyway") return WhitelistDecision::pay_anyway;
        if (value == "split_payment") return WhitelistDecision::split_payment;
        return std::unexpected("unknown variant `" + (value.is_string() ? value.get<std::string>() : value.dump()) +
                               "`, expected `pay_anyway` or `split_payment`");
    };
    std::map<std::int64_t, WhitelistDecision> out;
    for (const auto& entry : list) {
        const nlohmann::json* id = nullptr;
        const nlohmann::json* decision = nullptr;
        if (entry.is_array()) {
            if (entry.size() != 2) return std::unexpected(std::string("invalid length, expected 2 elements"));
            id = &entry[0];
            decision = &entry[1];
        } else if (entry.is_object()) {
            for (const auto& [key, value] : entry.items()) {
                // `slot` is the address of whichever pointer this key fills. Null marks an unknown
                // key, which is ignored.
                const nlohmann::json** slot = key == "invoice_id" ? &id : key == "decision" ? &decision : nullptr;
                if (slot == nullptr) continue;
                if (*slot != nullptr) return std::unexpected("duplicate field `" + key + "`");
                *slot = &value;
            }
            if (id == nullptr) return std::unexpected(std::string("missing field `invoice_id`"));
            if (decision == nullptr) return std::unexpected(std::string("missing field `decision`"));
        } else {
            return std::unexpected(std::string("invalid type: expected InvoiceWhitelistDecision"));
        }
        // Numbers with a fraction part are refused even when whole: 7 is accepted, 7.0 is not.
        if (!id->is_number_integer()) return std::unexpected(std::string("invalid type: expected i64 invoice_id"));
        auto value = decision_of(*decision);
        if (!value) return std::unexpected(std::move(value.error()));
        // When an id occurs twice, the later entry replaces the earlier one.
        out[id->get<std::int64_t>()] = *value;
    }
    return out;
}

// Uses the same amount, supplier and recipient rules as a PLN transfer in `invoice_outcome`, but
// gives none instead of a reason when the invoice cannot be paid. It does not look at the payer's
// account or the whitelist. Errors are kept for failed reads.
util::Result<std::optional<TransferTarget>> transfer_target(const db::Pool& pool, std::int64_t company_id,
                                                            std::int64_t invoice_id) {
    const std::int64_t id = invoice_id;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Błąd odczytu faktury {}: {}", id, conn.error()));
    try {
        // Ownership, direction, currency and the paid flag are filtered in SQL, so an unknown id
        // and an already paid invoice both end as none.
        auto st = (*conn)->prepare(
            "SELECT * FROM invoices WHERE id = ? AND company_id = ? AND direction = 'received' AND currency_code = "
            "'PLN' AND internal_is_paid = 0");
        st->bind(1, id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::optional<TransferTarget>{};
        auto& row = *st;
        auto to_pay = db::payment_adjustments::amount_to_pay_from_row(row);
        if (!to_pay) return std::unexpected(fmt::format("Błąd odczytu kwoty faktury {}: {}", id, to_pay.error()));
        if (util::to_grosze(to_pay->amount) < 1) return std::optional<TransferTarget>{};
        const auto supplier = invoices::row_to_contractor_snapshot(row);
        if (!supplier) return std::optional<TransferTarget>{};
        auto snapshots = invoices::load_invoice_bank_accounts_conn(**conn, id);
        if (!snapshots) return std::unexpected(std::move(snapshots.error()));
        auto nrb = resolve_recipient_nrb(recipient_account(*snapshots));
        // A missing, foreign or wrongly numbered account all become none here; the distinction
        // matters only for the skip reasons of the file.
        if (!nrb) return std::optional<TransferTarget>{};
        auto number = column(id, "invoice_number", [&] { return row.getColumn("invoice_number").getString(); });
        if (!number) return std::unexpected(number.error());
        auto contractor_nip = column(id, "contractor_nip", [&] {
            const auto c = row.getColumn("contractor_nip");
            return c.isNull() ? std::optional<std::string>() : std::optional<std::string>(c.getString());
        });
        if (!contractor_nip) return std::unexpected(contractor_nip.error());
        auto vat = column(id, "vat_total", [&] { return row.getColumn("vat_total").getDouble(); });
        if (!vat) return std::unexpected(vat.error());
        const auto raw = supplier_nip_raw(*supplier);
        const auto normalized = raw ? util::normalize_nip(*raw) : std::nullopt;
        // Split payment is offered when the NIP passes its checksum and VAT is at least one grosz.
        // Failing this only clears the flag, whereas in a split payment file the same conditions
        // leave the invoice out.
        const bool mpp = normalized && util::nip_checksum_valid(*normalized) && util::to_grosze(*vat) > 0;
        return std::optional<TransferTarget>{TransferTarget{.invoice_number = std::move(*number),
                                                            .payee_name = supplier->name,
                                                            .nrb = std::move(*nrb),
                                                            .amount = to_pay->amount,
                                                            .seller_nip = util::valid_nip(*contractor_nip),
                                                            .mpp_possible = mpp}};
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu faktury {}: {}", id, e.what()));
    }
}

// Keeps a due date of today or later and otherwise gives today. With today 2024-05-10, a due date
// of 2024-05-20 stays, while 2024-05-01, a missing date and "20.05.2024" all become 2024-05-10.
std::string payment_date(const std::optional<std::string>& due_date, std::string_view today) {
    // The length test also protects the loop below, which indexes ten characters.
    if (!due_date || due_date->size() != 10) return std::string(today);
    const std::string& d = *due_date;
    for (std::size_t i = 0; i < 10; ++i) {
        const bool hyphen = i == 4 || i == 7;
        if (hyphen ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return std::string(today);
    }
    // Dates written year first with fixed widths sort as text in calendar order, so no parsing is
    // needed; `today` must have the same form.
    return d < today ? std::string(today) : d;
}

// A place without street names puts its own name before the building number: no street, "5",
// "32-000", "Wola" give "Wola 5, 32-000 Wola". With the street "Polna" the result is "Polna 5,
// 32-000 Wola", and without street or building just "32-000 Wola".
std::string join_address(std::string_view street, std::string_view building, std::string_view postal_code,
                         std::string_view city) {
    const std::string s = trimmed(street);
    const std::string b = trimmed(building);
    const std::string p = trimmed(postal_code);
    const std::string c = trimmed(city);
    const std::string& leading = s.empty() && !b.empty() ? c : s;
    // The inner results are temporaries that the outer list only views. They last until the end of
    // this statement, so the views must not be stored for later.
    return joined({joined({leading, b}, " "), joined({p, c}, " ")}, ", ");
}

std::string company_address(const db::models::CompanyConfig& company) {
    return join_address(company.street, building_of(company.building_number, company.apartment_number),
                        company.postal_code, company.city);
}

// Free address lines, when the snapshot has them, take precedence over the separate fields and are
// used as they are.
std::string snapshot_address(const ContractorSnapshot& snapshot) {
    if (const auto lines = snapshot.free_address_lines())
        return lines->line2 ? std::string(lines->line1) + ", " + std::string(*lines->line2) : std::string(lines->line1);
    // Absent fields are passed as empty text, which `join_address` leaves out along with its
    // separators.
    return join_address(snapshot.street.value_or(""),
                        building_of(snapshot.building_number.value_or(""), snapshot.apartment_number),
                        snapshot.postal_code.value_or(""), snapshot.city.value_or(""));
}

// The NIP field comes first; the general tax id counts only when its type is "nip" in any letter
// case. The result is trimmed but neither normalised nor verified, which is left to the callers.
std::optional<std::string> supplier_nip_raw(const ContractorSnapshot& snapshot) {
    if (auto nip = given(snapshot.nip)) return nip;
    if (util::text_util::equals_ignore_ascii_case(snapshot.tax_id_type, "nip")) return given(snapshot.tax_id_value);
    return std::nullopt;
}

// Takes the first account whose kind is not "other", so the order of the list matters. Null for an
// empty list or one holding only such accounts; the pointer is valid as long as the list is.
const BankAccountSnapshot* recipient_account(std::span<const BankAccountSnapshot> snapshots) {
    for (const auto& snapshot : snapshots)
        if (snapshot.kind != "other") return &snapshot;
    return nullptr;
}

std::expected<std::string, RecipientNrbError> resolve_recipient_nrb(const BankAccountSnapshot* snapshot) {
    if (snapshot == nullptr) return std::unexpected(RecipientNrbError::missing);
    // Only one candidate: a malformed account number does not fall back to the IBAN text.
    auto candidate = given(snapshot->account_number);
    if (!candidate) candidate = given(snapshot->iban);
    if (!candidate) return std::unexpected(RecipientNrbError::missing);
    auto nrb = pf::to_nrb(*candidate);
    // A text that cannot be turned into an NRB counts as foreign. The checksum error is therefore
    // reserved for texts that do convert but whose check digits are wrong.
    if (!nrb) return std::unexpected(RecipientNrbError::foreign);
    if (!pf::nrb_checksum_valid(*nrb)) return std::unexpected(RecipientNrbError::bad_checksum);
    return std::move(*nrb);
}

// Unlike the NRB lookup, this one tries both fields: when the IBAN text does not convert, the
// account number gets its turn. Blank fields alone mean a missing account; text that does not
// convert means a bad IBAN.
util::Result<RecipientIban> resolve_recipient_iban(const BankAccountSnapshot* snapshot) {
    if (snapshot == nullptr) return std::unexpected(std::string("brak konta odbiorcy"));
    const auto iban_text = given(snapshot->iban);
    const auto account_text = given(snapshot->account_number);
    if (!iban_text && !account_text) return std::unexpected(std::string("brak konta odbiorcy"));
    std::optional<std::string> iban;
    if (iban_text) iban = pf::to_iban(*iban_text);
    if (!iban && account_text) iban = pf::to_iban(*account_text);
    if (!iban) return std::unexpected(std::string("brak/niepoprawny IBAN"));
    return RecipientIban{std::move(*iban), given(snapshot->swift)};
}

// `today` is passed in, so one date governs the file name and the execution dates, and a build
// does not depend on the clock. An empty selection, or one where nothing qualifies, is a success
// without bytes.
util::Result<PaymentFileBuild> build_payment_file(const db::Pool& pool, std::int64_t company_id,
                                                  std::span<const std::int64_t> invoice_ids, pf::PaymentFormat format,
                                                  const std::map<std::int64_t, WhitelistDecision>& decisions,
                                                  bool check_whitelist, std::string_view today) {
    const auto file_format = pf::format(format);
    PaymentFileBuild result;
    // Set before any invoice is looked at, so a result without transfers has a name as well.
    result.file_name = file_format->file_name(without_hyphens(today));

    // Only the company's name and address are used from this; the account to pay from is chosen by
    // `payer_account`, which knows the format.
    auto company = invoices::fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));
    Payer payer{company->first.company_name, company_address(company->first), std::nullopt};
    auto account = payer_account(pool, company_id, format);
    if (!account) return std::unexpected(std::move(account.error()));
    payer.account = std::move(*account);

    // Repeated ids are dropped, keeping the first position: 5, 3, 5 becomes 5, 3. Without this an
    // invoice selected twice would be paid twice in one file.
    std::vector<std::int64_t> ids;
    for (const std::int64_t id : invoice_ids)
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);

    std::vector<std::pair<std::int64_t, pf::PaymentInstruction>> instructions;
    for (const std::int64_t id : ids) {
        const auto decision = decisions.find(id);
        // The split payment format splits each transfer. Plain Elixir splits only where the user
        // decided so, and SEPA never does, whatever the decisions say.
        const bool split = format == pf::PaymentFormat::ElixirMpp ||
                           (format == pf::PaymentFormat::Elixir && decision != decisions.end() &&
                            decision->second == WhitelistDecision::split_payment);
        auto outcome = invoice_outcome(pool, company_id, id, format, split, payer, today);
        // One unreadable or foreign invoice ends the build, so no partial file comes out.
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        Outcome& found = *outcome;
        if (found.skipped) result.summary.skipped.push_back(std::move(*found.skipped));
        if (found.instruction) instructions.emplace_back(id, std::move(*found.instruction));
    }

    // Payees whose account the whitelist does not list go out only with the user's answer. A
    // failed read of the journal ends the call: paying without the check is not an option.
    if (format == pf::PaymentFormat::Elixir && check_whitelist && !instructions.empty()) {
        std::vector<std::int64_t> paid_ids;
        paid_ids.reserve(instructions.size());
        for (const auto& [id, instruction] : instructions) paid_ids.push_back(id);
        auto entries = whitelist::load_invoice_accounts(pool, company_id, paid_ids);
        if (!entries) return std::unexpected(std::move(entries.error()));
        // Suppliers can repeat across invoices; the set leaves each NIP once for the journal
        // lookup.
        std::set<std::string> nip_set;
        for (const auto& entry : *entries) nip_set.insert(entry.nip);
        const std::vector<std::string> nips(nip_set.begin(), nip_set.end());
        auto journal = whitelist::store::load_journal(pool, company_id, nips);
        if (!journal) return std::unexpected(std::move(journal.error()));
        const auto states = whitelist::states_from_journal(*entries, *journal);

        std::vector<std::pair<std::int64_t, pf::PaymentInstruction>> kept;
        for (auto& [id, instruction] : instructions) {
            const auto* nrb = std::get_if<pf::NrbAccounts>(&instruction.accounts);
            const auto found = states.find(id);
            // Only an account recorded as not listed needs an answer, and only when it is the one
            // being paid: another unlisted account on the same invoice does not hold the transfer
            // back.
            const bool not_listed =
                nrb != nullptr && found != states.end() &&
                std::ranges::any_of(found->second, [&](const whitelist::InvoiceAccountState& s) {
                    return s.nrb == nrb->recipient && s.state.state == whitelist::state::StateKind::not_listed;
                });
            if (not_listed) {
                const auto decision = decisions.find(id);
                // The three answers differ: with no decision the invoice is skipped, pay_anyway
                // keeps it and records it in the summary, and split_payment keeps it without a
                // record, since the instruction was already built as a split one.
                if (decision == decisions.end()) {
                    result.summary.skipped.push_back({id, instruction.title, "rachunek spoza białej listy VAT"});
                    continue;
                }
                if (decision->second == WhitelistDecision::pay_anyway)
                    result.summary.paid_despite_not_listed.push_back({id, instruction.title});
            }
            // The instruction is moved out here, so its title has to be read before this line.
            kept.emplace_back(id, std::move(instruction));
        }
        instructions = std::move(kept);
    }

    // The summary with its skipped invoices still reaches the caller, with a count of zero and no
    // bytes.
    if (instructions.empty()) return result;
    std::vector<pf::PaymentInstruction> list;
    list.reserve(instructions.size());
    for (auto& [id, instruction] : instructions) list.push_back(std::move(instruction));
    auto bytes = file_format->build(list);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    result.bytes = std::move(*bytes);
    // Counted after the format has accepted the list, so the number matches the transfers in the
    // bytes.
    result.summary.transfers_count = static_cast<std::int64_t>(list.size());
    return result;
}

util::Result<PaymentFileBuild> build_payment_file(const db::Pool& pool, std::int64_t company_id,
                                                  std::span<const std::int64_t> invoice_ids, pf::PaymentFormat format,
                                                  const std::map<std::int64_t, WhitelistDecision>& decisions,
                                                  bool check_whitelist) {
    // The clock is read once for the whole build, so a run across midnight does not mix two dates.
    return build_payment_file(pool, company_id, invoice_ids, format, decisions, check_whitelist, local_today_text());
}

// Gives the name that a build on the same day would put in its result.
std::string default_payment_file_name(pf::PaymentFormat format) {
    return pf::format(format)->file_name(without_hyphens(local_today_text()));
}

// The format is required: a missing key and an explicit null give the same error, and an unknown
// value gets a different one.
util::Result<pf::PaymentFormat> format_arg(const nlohmann::json& args, std::string_view command) {
    const auto found = args.find("format");
    if (found == args.end() || found->is_null())
        return std::unexpected(records::detail::missing_arg("format", command));
    auto format = pf::payment_format_from_json(*found);
    if (!format) return std::unexpected(records::detail::invalid_args("format", command, format.error()));
    return *format;
}

util::Result<std::map<std::int64_t, WhitelistDecision>> decisions_arg(const nlohmann::json& args,
                                                                      std::string_view command) {
    const auto found = args.find("decisions");
    // Decisions are optional. Without them the map is empty, and payees found not to be listed are
    // skipped.
    if (found == args.end() || found->is_null()) return std::map<std::int64_t, WhitelistDecision>{};
    auto decisions = decisions_from_json(*found);
    if (!decisions) return std::unexpected(records::detail::invalid_args("decisions", command, decisions.error()));
    return decisions;
}

// The arguments are parsed before the application state is consulted, so a malformed request gets
// its own error even when no company is active.
std::expected<PaymentFileSummary, util::AppError> export_payment_file(const app_state::AppState& state,
                                                                      const nlohmann::json& args) {
    constexpr std::string_view command = "export_payment_file";
    const auto ids = records::read_ipc_arg<std::vector<std::int64_t>>(args, "invoiceIds", command);
    if (!ids) return std::unexpected(util::AppError(ids.error()));
    const auto dest = records::read_ipc_arg<std::string>(args, "destPath", command);
    if (!dest) return std::unexpected(util::AppError(dest.error()));
    const auto format = format_arg(args, command);
    if (!format) return std::unexpected(util::AppError(format.error()));
    const auto decisions = decisions_arg(args, command);
    if (!decisions) return std::unexpected(util::AppError(decisions.error()));

    auto company = state.require_company_id();
    // This failure has a code of its own, separate from its message, so a caller can recognise it
    // without comparing text.
    if (!company) return std::unexpected(util::AppError("NO_ACTIVE_COMPANY", std::move(company.error())));
    const db::Pool pool = state.db();
    // The whitelist is consulted only in the production environment; elsewhere unlisted accounts
    // are neither skipped nor recorded.
    const bool check_whitelist = state.environment.get() == records::KsefEnvironment::production;

    auto built = build_payment_file(pool, *company, *ids, *format, *decisions, check_whitelist);
    if (!built) return std::unexpected(util::AppError(std::move(built.error())));
    // With no transfers nothing is written, and a file already at the destination stays as it was.
    // The call still succeeds, so the caller has to look at `transfers_count` to know whether a
    // file was made.
    if (built->summary.transfers_count > 0)
        if (auto written = util::write_atomic(*dest, built->bytes, false); !written)
            return std::unexpected(util::AppError("Nie udało się zapisać pliku: " + written.error().message()));
    return std::move(built->summary);
}

// The spec is built on the first call and then shared by reference. The quoted names are the JSON
// keys, so renaming a member leaves the output unchanged, while changing a quoted name changes
// what the page receives.
const records::RecordSpec<SkippedInvoice>& SkippedInvoice::json_spec() {
    using records::field;
    using S = SkippedInvoice;
    static const auto spec = records::record_spec<S>("SkippedInvoice", records::field("invoice_id", &S::invoice_id),
                                                     records::field("invoice_number", &S::invoice_number),
                                                     records::field("reason", &S::reason));
    return spec;
}

const records::RecordSpec<PaidDespiteNotListed>& PaidDespiteNotListed::json_spec() {
    using records::field;
    using P = PaidDespiteNotListed;
    static const auto spec =
        records::record_spec<P>("PaidDespiteNotListed", records::field("invoice_id", &P::invoice_id),
                                records::field("invoice_number", &P::invoice_number));
    return spec;
}

// The two lists are separate in the output because they mean opposite things: `skipped` invoices
// are not in the file, while those in `paid_despite_not_listed` are in it and counted in
// `transfers_count`.
const records::RecordSpec<PaymentFileSummary>& PaymentFileSummary::json_spec() {
    using records::field;
    using S = PaymentFileSummary;
    static const auto spec =
        records::record_spec<S>("PaymentFileSummary", records::field("transfers_count", &S::transfers_count),
                                records::field("skipped", &S::skipped),
                                records::field("paid_despite_not_listed", &S::paid_despite_not_listed));
    return spec;
}

}  // namespace fakton::commands::payment_file
