/*
 * Turns the bank accounts of an invoice request into snapshots, stores them as ordered
 * invoice_bank_accounts rows, loads them back and checks the account numbers they hold. A create
 * resolves its entries against the bank_accounts table or from their own typed fields; an update
 * first reads the stored rows, so that a position still naming the same account keeps its earlier
 * copy. The insert numbers rows by their place in the list, and that number is both the load order
 * and the index by which an update compares old with new. Functions ending in _conn run on the
 * caller's connection, while the other database functions acquire one from the pool. The checks at
 * the end touch no database and work on snapshots alone.
 */
#include "commands/invoices/bank_accounts.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <cctype>
#include <exception>

#include "commands/invoices/mappers.hpp"
#include "db/bank_account_kinds.hpp"
#include "db/models/bank_account.hpp"
#include "db/models/column_read.hpp"
#include "db/models/contractor.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/pool.hpp"
#include "payment_file/account_numbers.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::BankAccountSnapshot;

constexpr const char* kLogTarget = "app_lib::commands::invoices::bank_accounts";

// Rows are read by column name, so each column that row_to_invoice_bank_account_snapshot asks for
// has to be selected here; the order of the columns does not matter. The source account id is left
// out because only an update needs it, and that has its own query.
constexpr const char* kLoadSql =
    "SELECT kind, account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code, identifier "
    "FROM invoice_bank_accounts WHERE invoice_id = ? ORDER BY display_order ASC";

// The column order is tied to the bind indexes 1 to 12 in insert_invoice_bank_accounts_conn: a
// column put in the middle shifts every index after it there.
constexpr const char* kInsertSql =
    "INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, account_name, "
    "account_number, iban, swift, bank_name, opis_rachunku, currency_code, identifier) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Binding an index without a value stores NULL. An empty string that is present is stored as an
// empty string, so the two stay distinct in the table.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& text) {
    if (text)
        st.bind(index, *text);
    else
        st.bind(index);
}

std::string limit_error() {
    return fmt::format("Faktura może mieć maksymalnie {} rachunków bankowych (limit FA(3))", kMaxInvoiceBankAccounts);
}

bool absent_or_blank(const std::optional<std::string>& text) { return !text || util::text_util::is_blank(*text); }

// A stored snapshot row of the edited invoice with the account it was taken from.
struct StoredPosition {
    // Kept as a result rather than unwrapped on reading: an unreadable id then affects just the
    // comparison of its own position, not the loading of all the rows.
    util::Result<std::optional<std::int64_t>> bank_account_id;
    BankAccountSnapshot snapshot;
};

// The stored source id, or none after an error line when it cannot be read.
std::optional<std::int64_t> stored_source_id(const StoredPosition& position, std::int64_t invoice_id,
                                             std::size_t display_order) {
    if (position.bank_account_id) return *position.bank_account_id;
    util::log::get(kLogTarget)
        ->error("Failed to read bank_account_id from invoice_bank_accounts (invoice_id={}, display_order={}): {}",
                invoice_id, display_order, position.bank_account_id.error());
    // With no id the position cannot match the request, so the update resolves that entry afresh
    // instead of failing.
    return std::nullopt;
}

}  // namespace

// The company is part of the lookup, so an account belonging to another company is answered
// exactly like one that does not exist. Database failures come back under the general context
// text, a missing row under its own message with both ids.
util::Result<BankAccountSnapshot> fetch_bank_account_snapshot(const db::Pool& pool, std::int64_t bank_account_id,
                                                              std::int64_t company_id) {
    constexpr const char* context = "Nie udało się załadować konta bankowego";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM bank_accounts WHERE id = ? AND company_id = ?");
        st->bind(1, bank_account_id);
        st->bind(2, company_id);
        // No row is an expected outcome (a wrong id, or another company's), so it is logged as a
        // warning and not passed through log_and_err like the failures.
        if (!st->executeStep()) {
            auto message =
                fmt::format("Konto bankowe o ID {} nie istnieje (company_id={})", bank_account_id, company_id);
            util::log::get(kLogTarget)->warn("{}", message);
            return std::unexpected(std::move(message));
        }
        auto account = db::models::row_to_bank_account(*st);
        if (!account) return std::unexpected(util::log_and_err(context, account.error()));
        return BankAccountSnapshot::from_bank_account(*account);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// Works like the bank account lookup, except that a contractor whose company_id is NULL is found
// for any company.
util::Result<db::models::ContractorSnapshot> fetch_contractor_snapshot(const db::Pool& pool, std::int64_t contractor_id,
                                                                       std::int64_t company_id) {
    constexpr const char* context = "Nie udało się załadować kontrahenta";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL)");
        st->bind(1, contractor_id);
        st->bind(2, company_id);
        if (!st->executeStep()) {
            auto message = fmt::format("Kontrahent o ID {} nie istnieje (company_id={})", contractor_id, company_id);
            util::log::get(kLogTarget)->warn("{}", message);
            return std::unexpected(std::move(message));
        }
        auto contractor = db::models::row_to_contractor(*st);
        if (!contractor) return std::unexpected(util::log_and_err(context, contractor.error()));
        return db::models::ContractorSnapshot::from_contractor(*contractor);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// Two sources, never mixed apart from the description: an entry with an account id takes the data
// of that account, and its own typed number, IBAN or SWIFT is not looked at; an entry without an
// id is built wholly from its typed fields.
util::Result<BankAccountSnapshot> snapshot_for_payload_entry(const db::Pool& pool, std::int64_t company_id,
                                                             const db::models::CreateInvoiceBankAccountPayload& entry) {
    if (entry.bank_account_id) {
        auto snapshot = fetch_bank_account_snapshot(pool, *entry.bank_account_id, company_id);
        if (!snapshot) return snapshot;
        // An absent description leaves the one from the account snapshot. A present one replaces
        // it even when empty, which lets a request clear it for this invoice.
        if (entry.opis_rachunku) snapshot->opis_rachunku = entry.opis_rachunku;
        return snapshot;
    }
    // The default applies only to an absent kind. One that is present is compared exactly as sent,
    // so a different letter case ends in the refusal of unknown kinds below.
    const std::string kind = entry.kind.value_or(std::string(db::bank_account_kinds::KIND_BANK));
    if (kind == db::bank_account_kinds::KIND_OTHER) {
        // Blank text counts as missing in both tests: an identifier of spaces is refused, while an
        // account number, IBAN or SWIFT of spaces does not block the entry.
        if (absent_or_blank(entry.identifier))
            return std::unexpected(std::string("Pozycja rodzaju 'other' wymaga identyfikatora (np. e-mail, tag)"));
        if (!absent_or_blank(entry.account_number) || !absent_or_blank(entry.iban) || !absent_or_blank(entry.swift))
            return std::unexpected(std::string(
                "Pozycja rodzaju 'other' nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu identifier"));
    } else if (kind != db::bank_account_kinds::KIND_BANK) {
        return std::unexpected(fmt::format("Nieznany rodzaj pozycji '{}'. Dozwolone: {}, {}", kind,
                                           db::bank_account_kinds::KIND_BANK, db::bank_account_kinds::KIND_OTHER));
    }
    // The texts are copied as typed. Whether a number has valid check digits is not decided here
    // but in check_account_numbers, which also needs the direction and currency of the invoice.
    return BankAccountSnapshot{
        .kind = kind,
        .account_name = entry.account_name.value_or(std::string()),
        .account_number = entry.account_number,
        .iban = entry.iban,
        .swift = entry.swift,
        .bank_name = entry.bank_name,
        .opis_rachunku = entry.opis_rachunku,
        .currency_code = entry.currency_code,
        .identifier = entry.identifier,
    };
}

// The list takes precedence: the single bank_account_id counts only when the list is empty. With
// neither, the result is an empty vector and not an error. The first entry that fails ends the
// call, so a partial list is never returned.
util::Result<std::vector<BankAccountSnapshot>> resolve_bank_accounts_for_create(
    const db::Pool& pool, std::int64_t company_id, const db::models::CreateInvoicePayload& request) {
    // Tested before any lookup, so an oversized request costs no database work.
    if (request.bank_accounts.size() > kMaxInvoiceBankAccounts) return std::unexpected(limit_error());
    std::vector<BankAccountSnapshot> snapshots;
    if (!request.bank_accounts.empty()) {
        snapshots.reserve(request.bank_accounts.size());
        for (const auto& entry : request.bank_accounts) {
            auto snapshot = snapshot_for_payload_entry(pool, company_id, entry);
            if (!snapshot) return std::unexpected(std::move(snapshot.error()));
            snapshots.push_back(std::move(*snapshot));
        }
    } else if (request.bank_account_id) {
        auto snapshot = fetch_bank_account_snapshot(pool, *request.bank_account_id, company_id);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        snapshots.push_back(std::move(*snapshot));
    }
    return snapshots;
}

// Entries are matched to stored rows by position, not by searching for the id. With stored ids 5
// and 9, a request for 5, 9, 12 keeps the first two copies and fetches 12, whereas a request for
// 9, 5 matches at neither position and fetches both again.
util::Result<ResolvedBankAccounts> resolve_bank_accounts_for_update(const db::Pool& pool, std::int64_t company_id,
                                                                    std::int64_t invoice_id,
                                                                    const db::models::CreateInvoicePayload& request) {
    if (request.bank_accounts.size() > kMaxInvoiceBankAccounts) return std::unexpected(limit_error());

    std::vector<StoredPosition> stored;
    {
        const std::string context = fmt::format("Nie udało się odczytać rachunków faktury id={}", invoice_id);
        // This connection lives only inside the block: the lookups further down acquire their own,
        // so one call does not need two at the same time.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        try {
            // Sorting by display_order makes the index in the vector the position of the row,
            // which the comparisons below depend on.
            auto st = (*conn)->prepare(
                "SELECT bank_account_id, kind, account_name, account_number, iban, swift, bank_name, opis_rachunku, "
                "currency_code, identifier FROM invoice_bank_accounts WHERE invoice_id = ? ORDER BY display_order ASC");
            st->bind(1, invoice_id);
            while (st->executeStep())
                stored.push_back({db::models::read_integer_column(*st, "bank_account_id"),
                                  row_to_invoice_bank_account_snapshot(*st)});
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
    }

    ResolvedBankAccounts resolved;
    if (!request.bank_accounts.empty()) {
        for (std::size_t i = 0; i < request.bank_accounts.size(); ++i) {
            const auto& entry = request.bank_accounts[i];
            std::optional<std::int64_t> previous;
            // A position past the end of the stored rows keeps no previous id and is therefore
            // resolved as new.
            if (i < stored.size()) previous = stored_source_id(stored[i], invoice_id, i);
            // Both ids must be present. An entry typed in without an account id is rebuilt from
            // its own fields on every update, even when nothing in it changed.
            if (entry.bank_account_id && previous && *previous == *entry.bank_account_id) {
                // The copy stays as it was stored, even if the account has since been edited or
                // deleted; only the description can be changed by the request.
                BankAccountSnapshot kept = stored[i].snapshot;
                if (entry.opis_rachunku) kept.opis_rachunku = entry.opis_rachunku;
                resolved.snapshots.push_back(std::move(kept));
            } else {
                auto snapshot = snapshot_for_payload_entry(pool, company_id, entry);
                if (!snapshot) return std::unexpected(std::move(snapshot.error()));
                resolved.snapshots.push_back(std::move(*snapshot));
            }
            // Pushed for kept and new entries alike, so both vectors have the same length and
            // index i describes one position in each. A typed-in entry adds an empty id.
            resolved.source_ids.push_back(entry.bank_account_id);
        }
    } else if (request.bank_account_id) {
        std::optional<std::int64_t> previous;
        // A single account id is compared with the first stored row alone; further stored rows do
        // not reach the result.
        if (!stored.empty()) previous = stored_source_id(stored.front(), invoice_id, 0);
        // A value in previous implies that stored is not empty, which the call to front() in this
        // branch needs.
        if (previous && *previous == *request.bank_account_id) {
            resolved.snapshots.push_back(stored.front().snapshot);
        } else {
            auto snapshot = fetch_bank_account_snapshot(pool, *request.bank_account_id, company_id);
            if (!snapshot) return std::unexpected(std::move(snapshot.error()));
            resolved.snapshots.push_back(std::move(*snapshot));
        }
        resolved.source_ids.push_back(request.bank_account_id);
    }
    return resolved;
}

// Only inserts: rows the invoice already has are not deleted, and no transaction is opened here.
// If the third insert fails, the first two have already run on this connection, and what becomes
// of them is up to the caller.
util::Result<void> insert_invoice_bank_accounts_conn(db::Connection& conn, std::int64_t invoice_id,
                                                     std::span<const BankAccountSnapshot> snapshots,
                                                     std::span<const std::optional<std::int64_t>> source_ids) {
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const BankAccountSnapshot& s = snapshots[i];
        try {
            auto st = conn.prepare(kInsertSql);
            st->bind(1, invoice_id);
            // Positions start at 0 and have no gaps, so after reading back in this order the index
            // equals the stored display_order.
            st->bind(2, static_cast<std::int64_t>(i));
            // The id list may be shorter than the snapshots, or empty: with three snapshots and
            // one id, positions 1 and 2 are stored with a NULL source.
            const std::optional<std::int64_t> source_id = i < source_ids.size() ? source_ids[i] : std::nullopt;
            if (source_id)
                st->bind(3, *source_id);
            else
                st->bind(3);
            // Below, an empty account name is written as NULL; the row reader turns NULL back into
            // an empty string, so the name survives the round trip.
            st->bind(4, s.kind);
            if (s.account_name.empty())
                st->bind(5);
            else
                st->bind(5, s.account_name);
            bind_optional(*st, 6, s.account_number);
            bind_optional(*st, 7, s.iban);
            bind_optional(*st, 8, s.swift);
            bind_optional(*st, 9, s.bank_name);
            bind_optional(*st, 10, s.opis_rachunku);
            bind_optional(*st, 11, s.currency_code);
            bind_optional(*st, 12, s.identifier);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(
                fmt::format("Nie udało się zapisać rachunku bankowego faktury id={} (display_order={})", invoice_id, i),
                e.what()));
        }
    }
    return {};
}

// An invoice without rows gives an empty vector. An exception at any row discards those already
// read and is returned as an error.
util::Result<std::vector<BankAccountSnapshot>> load_invoice_bank_accounts_conn(db::Connection& conn,
                                                                               std::int64_t invoice_id) {
    try {
        auto st = conn.prepare(kLoadSql);
        st->bind(1, invoice_id);
        std::vector<BankAccountSnapshot> accounts;
        while (st->executeStep()) accounts.push_back(row_to_invoice_bank_account_snapshot(*st));
        return accounts;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(
            fmt::format("Nie udało się pobrać rachunków bankowych faktury id={}", invoice_id), e.what()));
    }
}

util::Result<std::vector<BankAccountSnapshot>> load_invoice_bank_accounts(const db::Pool& pool,
                                                                          std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(util::log_and_err(
            fmt::format("Nie udało się pobrać połączenia z bazą (rachunki faktury id={})", invoice_id), conn.error()));
    return load_invoice_bank_accounts_conn(**conn, invoice_id);
}

// A name that cannot be read is logged and left empty instead of failing the row, so the rest of
// the account still loads. The row must already be on a result, after a successful executeStep.
BankAccountSnapshot row_to_invoice_bank_account_snapshot(SQLite::Statement& row) {
    BankAccountSnapshot snapshot;
    if (auto name = db::models::read_text_column(row, "account_name")) {
        snapshot.account_name = name->value_or(std::string());
    } else {
        util::log::get(kLogTarget)
            ->error("Failed to read account_name from invoice_bank_accounts row: {}", name.error());
    }
    // A row that yields no kind is treated as the default kind, as a request entry without one is.
    snapshot.kind = try_get_optional_warn(row, "kind").value_or(db::models::default_bank_account_kind());
    snapshot.account_number = try_get_optional_warn(row, "account_number");
    snapshot.iban = try_get_optional_warn(row, "iban");
    snapshot.swift = try_get_optional_warn(row, "swift");
    snapshot.bank_name = try_get_optional_warn(row, "bank_name");
    snapshot.opis_rachunku = try_get_optional_warn(row, "opis_rachunku");
    snapshot.currency_code = try_get_optional_warn(row, "currency_code");
    snapshot.identifier = try_get_optional_warn(row, "identifier");
    return snapshot;
}

namespace {

// What an account text is: a number a transfer reaches (an NRB or an IBAN with its check
// digits holding), the shape of one with a slip in it, or some other form (a foreign domestic
// number, which only its bank's SWIFT makes payable).
enum class AccountForm { valid, nrb_digits_wrong, iban_digits_wrong, other };

// The order of the tests carries the meaning: to_nrb is asked only after to_iban has refused the
// text, so its success means the shape of an NRB whose check digits fail. Only then is the shape
// of an IBAN tried.
AccountForm account_form(std::string_view text) {
    if (payment_file::to_iban(text)) return AccountForm::valid;
    if (payment_file::to_nrb(text)) return AccountForm::nrb_digits_wrong;
    const std::string compact = util::text_util::compact_upper(text, false);
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Two letters, two digits, then letters or digits, 15 to 34 characters in all. A 22-character
    // text starting "DE89" and continuing in digits has the shape, so it is reported as a mistyped
    // IBAN; "12345678" does not and becomes other. The length is tested first, which keeps the
    // four index reads within the string.
    bool iban_shape = compact.size() >= 15 && compact.size() <= 34 && upper(compact[0]) && upper(compact[1]) &&
                      digit(compact[2]) && digit(compact[3]);
    for (std::size_t i = 4; iban_shape && i < compact.size(); ++i) iban_shape = upper(compact[i]) || digit(compact[i]);
    return iban_shape ? AccountForm::iban_digits_wrong : AccountForm::other;
}

// Tests the form only, not whether such a bank exists: 8 or 11 characters, the first six letters,
// the rest letters or digits. "ABCDGB2X" passes; "ABC1GB2X" fails at index 3.
bool swift_shaped(const std::optional<std::string>& swift) {
    if (!swift) return false;
    const std::string code = util::text_util::compact_upper(*swift, false);
    if (code.size() != 8 && code.size() != 11) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        const bool letter = c >= 'A' && c <= 'Z';
        if (i < 6 ? !letter : !(letter || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string account_label(const BankAccountSnapshot& account) {
    return util::text_util::is_blank(account.account_name) ? std::string("bez nazwy") : account.account_name;
}

// The account texts of a bank position that say something: its number and its IBAN.
template <class Visit>
util::Result<void> for_each_account_text(const BankAccountSnapshot& account, Visit visit) {
    // The flag passed to the visitor is true for the IBAN field, told by comparing addresses, so
    // equal texts in both fields are still distinguished. The first error ends the walk; an
    // account with neither text succeeds without a visit.
    for (const auto* text : {&account.account_number, &account.iban})
        if (*text && !util::text_util::is_blank(**text))
            if (auto ok = visit(**text, text == &account.iban); !ok) return ok;
    return {};
}

}  // namespace

// Stops at the first bad text and returns its message, so a request with several mistakes reports
// them one at a time. A bank position with no number and no IBAN passes.
util::Result<void> check_account_numbers(std::span<const db::models::BankAccountSnapshot> accounts,
                                         records::Direction direction, std::string_view currency_code) {
    // A received invoice keeps the supplier's account as printed; see received_account_warnings.
    if (direction != records::Direction::issued) return {};
    // Trimmed and upper-cased first, so " pln " is not taken for a foreign currency.
    const bool foreign = util::text_util::to_upper_ascii(util::text_util::trim(currency_code)) != "PLN";
    for (const auto& account : accounts) {
        if (account.kind != "bank") continue;
        const std::string name = account_label(account);
        auto ok = for_each_account_text(account, [&](const std::string& text, bool iban) -> util::Result<void> {
            // Wrong check digits are refused whatever the currency, since a SWIFT code does not
            // mend a mistyped NRB or IBAN. Only a text of neither shape can be excused by a
            // foreign currency.
            switch (account_form(text)) {
                case AccountForm::valid:
                    return {};
                case AccountForm::nrb_digits_wrong:
                    return std::unexpected(fmt::format(
                        "Rachunek \"{}\": numer konta {} ma błędne cyfry kontrolne — sprawdź, czy nie ma pomyłki w "
                        "cyfrach",
                        name, text));
                case AccountForm::iban_digits_wrong:
                    return std::unexpected(fmt::format(
                        "Rachunek \"{}\": IBAN {} ma błędne cyfry kontrolne albo niepoprawną postać — sprawdź, czy "
                        "nie ma pomyłki",
                        name, text));
                case AccountForm::other:
                    // On a EUR invoice the number "12345678" with SWIFT "ABCDGB2X" is accepted; on
                    // a PLN one, or without the SWIFT, it falls through to the message after the
                    // switch.
                    if (foreign && swift_shaped(account.swift)) return {};
                    break;
            }
            return std::unexpected(fmt::format(
                "Rachunek \"{}\": {} {} nie jest poprawnym numerem NRB ani IBAN. Rachunek w innej postaci (np. "
                "zagraniczny numer konta) można podać tylko na fakturze w walucie obcej, razem z kodem SWIFT/BIC banku",
                name, iban ? "IBAN" : "numer konta", text));
        });
        if (!ok) return ok;
    }
    return {};
}

// Reports instead of refusing, and collects everything: an account whose number and IBAN are both
// invalid yields two warnings. For any direction but received the list is empty.
std::vector<std::string> received_account_warnings(std::span<const db::models::BankAccountSnapshot> accounts,
                                                   records::Direction direction) {
    std::vector<std::string> warnings;
    if (direction != records::Direction::received) return warnings;
    for (const auto& account : accounts) {
        if (account.kind != "bank") continue;
        (void)for_each_account_text(account, [&](const std::string& text, bool) -> util::Result<void> {
            // Every form except valid is reported, including a foreign number with a proper SWIFT,
            // which check_account_numbers would let pass on an issued invoice.
            if (account_form(text) != AccountForm::valid)
                warnings.push_back(fmt::format(
                    "Rachunek dostawcy \"{}\": {} nie jest poprawnym numerem NRB ani IBAN. Zapisano go tak, jak jest "
                    "na fakturze — sprawdź go przed zapłatą; plik przelewów go pominie.",
                    account_label(account), text));
            // Success is returned even after a warning, because an error would end the walk before
            // the IBAN is looked at. That is also why the overall result can be discarded.
            return {};
        });
    }
    return warnings;
}

// Picks the accounts a payer abroad would see only as a Polish domestic number. For "EUR" and
// "DE", an account with a valid NRB and a blank IBAN is listed; once its IBAN is filled in, it is
// not. Two accounts of the same name appear twice.
std::vector<std::string> accounts_without_iban_for_buyer_abroad(std::string_view currency_code,
                                                                std::string_view buyer_country_code,
                                                                std::span<const db::models::BankAccountSnapshot> accounts) {
    const auto upper = [](std::string_view text) {
        std::string out(util::text_util::trim(text));
        // The cast to unsigned char is required: std::toupper is undefined for negative values,
        // which the bytes of non-ASCII text can be where char is signed.
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string currency = upper(currency_code);
    const std::string country = upper(buyer_country_code);
    // An unknown currency or country gives no names, just like PLN or a buyer in Poland: both must
    // be known and foreign.
    if (currency.empty() || currency == "PLN" || country.empty() || country == "PL") return {};
    const auto blank = [](const std::optional<std::string>& text) {
        return !text || util::text_util::trim(*text).empty();
    };
    std::vector<std::string> names;
    for (const auto& account : accounts) {
        const std::optional<std::string>& account_number = account.account_number;
        if (account.kind == "other" || !blank(account.iban) || !account_number) continue;
        const std::string_view number = util::text_util::trim(*account_number);
        if (number.empty()) continue;
        // Only a Polish account given as its domestic number needs its IBAN form for a payer
        // abroad; an account of a country without IBAN (with its SWIFT) is paid as it is.
        const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
        // Two leading letters mean the number field already holds an IBAN form, such as "PL"
        // followed by the digits, so nothing needs to be added.
        if (number.size() >= 2 && letter(number[0]) && letter(number[1])) continue;
        // A number whose check digits fail is passed over too; this list covers only numbers that
        // are correct but lack their IBAN form.
        if (!::fakton::payment_file::account_to_valid_nrb(number, "")) continue;
        const std::string_view name = util::text_util::trim(account.account_name);
        // An unnamed account is listed by its number, so each entry still tells which account is
        // meant.
        names.emplace_back(name.empty() ? number : name);
    }
    return names;
}

}  // namespace fakton::commands::invoices
