/*
 * Exports one company's data as JSON text and merges such a text back into a company. An import
 * works in two phases: the text is read, normalised and checked in memory, and then a single
 * transaction updates the company, merges bank accounts, adds receipt (UPO) data and inserts
 * contractors. Problems with a single account or receipt are mostly skipped and logged, while
 * problems with the company or a contractor end the import. Receipt data must also agree with an
 * invoice document already stored, and verification links must lead to the expected host.
 */
#include "commands/config.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>
#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "commands/bank_accounts.hpp"
#include "commands/companies.hpp"
#include "commands/config_file.hpp"
#include "commands/restore_rows.hpp"
#include "db/models/address.hpp"
#include "db/models/config_export.hpp"
#include "db/pool.hpp"
#include "ksef/upo.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/nip.hpp"
#include "util/rfc3339.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::config {

namespace {

constexpr const char* kLogTarget = "app_lib::commands::config";

using commands::RestoreStatement;
using commands::RestoreValue;
using db::models::BankAccount;
using db::models::ConfigExport;
using db::models::Contractor;
using db::models::InvoiceUpoExport;

using commands::value_of;

// The rows of one query through a row mapper, in the order the database gives them.
template <class T, class Map>
util::Result<std::vector<T>> read_rows(const db::Pool& pool, const char* sql, std::int64_t company_id, Map map) {
    // The query must take the company id as its first parameter and return the columns the mapper
    // reads. A connection is held for the length of this call. One row that the mapper refuses
    // fails the whole read, so the caller does not get a shortened list.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto statement = (*conn)->prepare(sql);
        statement->bind(1, company_id);
        std::vector<T> rows;
        while (statement->executeStep()) {
            auto row = map(*statement);
            if (!row) return std::unexpected(std::move(row.error()));
            rows.push_back(std::move(*row));
        }
        return rows;
    } catch (const std::exception& e) {
        // SQLiteCpp reports errors by throwing; they are turned into a Result here so that callers
        // deal with one kind of failure.
        return std::unexpected(std::string(e.what()));
    }
}

// The first row's id of a lookup, if any.
std::optional<std::int64_t> first_id(db::Connection& conn, const RestoreStatement& lookup) {
    // No value means that no row matched. A database error is thrown instead, so it cannot be
    // mistaken for "not stored yet" and lead to an insert.
    auto statement = lookup.bind(conn);
    if (!statement->executeStep()) return std::nullopt;
    return statement->getColumn(0).getInt64();
}

// Decides whether merge_account updates a stored account or inserts a new one. Only active
// accounts of this company are considered, so a deactivated account with the same number does not
// stop a new row from being added.
std::optional<std::int64_t> matching_account(db::Connection& conn, const BankAccount& a, std::int64_t company_id) {
    if (a.kind == "other") {
        // Accounts of this kind are recognised by identifier and name together. Without an
        // identifier there is nothing to compare, and the account is inserted.
        if (!a.identifier) return std::nullopt;
        return first_id(conn, {"SELECT id FROM bank_accounts WHERE kind = 'other' AND identifier = ? AND "
                               "account_name = ? AND company_id = ? AND is_active = 1",
                               {*a.identifier, a.account_name, company_id}});
    }
    // When the file gives both numbers, both must agree. A stored row with the same account number
    // but another IBAN is left alone, and the imported account becomes a row of its own.
    if (!a.account_number.empty() && !a.iban.empty())
        return first_id(conn, {"SELECT id FROM bank_accounts WHERE account_number = ? AND iban = ? AND company_id = ? "
                               "AND is_active = 1",
                               {a.account_number, a.iban, company_id}});
    // With at most one number in the file, either may match. The != '' tests keep two missing
    // values from counting as equal: for a file account without an IBAN, a stored row with an
    // empty IBAN is not matched on that ground.
    return first_id(conn, {"SELECT id FROM bank_accounts WHERE ((account_number != '' AND account_number = ?) OR "
                           "(iban != '' AND iban = ?)) AND company_id = ? AND is_active = 1",
                           {a.account_number, a.iban, company_id}});
}

void merge_account(db::Connection& conn, const BankAccount& a, std::int64_t company_id) {
    // An account that breaks the rules is logged and left out, and the import goes on with the
    // next one.
    if (auto valid = validate_bank_account_payload(a.kind, a.account_name, a.account_number, a.iban,
                                                   a.swift.value_or(""), a.identifier.value_or(""), true);
        !valid) {
        util::log::get(kLogTarget)
            ->warn("Skipping imported bank account '{}': {}", util::excerpt_for_log(a.account_name, 120),
                   valid.error());
        return;
    }
    // The update does not touch is_default, so an import leaves the default mark of a stored
    // account as it is. A new account takes the mark from the file.
    if (auto id = matching_account(conn, a, company_id)) {
        RestoreStatement{
            "UPDATE bank_accounts SET kind=?, account_name=?, account_number=?, iban=?, swift=?, "
            "bank_name=?, identifier=?, description=?, currency_code=?, send_opis_rachunku=?, "
            "updated_at=datetime('now') WHERE id=? AND company_id=?",
            {a.kind, a.account_name, a.account_number, a.iban, value_of(a.swift), value_of(a.bank_name),
             value_of(a.identifier), value_of(a.description), a.currency_code, value_of(a.send_opis_rachunku), *id,
             company_id}}
            .bind(conn)
            ->exec();
        // getChanges tells of the latest write, so it must be read before another statement runs
        // on this connection. Zero rows is only logged here and does not end the import.
        if (conn.db().getChanges() == 0)
            util::log::get(kLogTarget)
                ->warn("Import: bank account id={} update matched 0 rows (company_id={})", *id, company_id);
        // Without this return the account just updated would be inserted a second time.
        return;
    }
    RestoreStatement{
        "INSERT INTO bank_accounts (kind, account_name, account_number, iban, swift, bank_name, "
        "identifier, description, currency_code, is_default, send_opis_rachunku, company_id) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.kind, a.account_name, a.account_number, a.iban, value_of(a.swift), value_of(a.bank_name),
         value_of(a.identifier), value_of(a.description), a.currency_code, value_of(a.is_default),
         value_of(a.send_opis_rachunku), company_id}}
        .bind(conn)
        ->exec();
}

// A link that is refused comes back empty and costs the receipt only its link; the other fields
// are still imported. The KSeF number is passed along for the log line.
std::optional<std::string> trusted_qr_url(const InvoiceUpoExport& upo, records::KsefEnvironment environment) {
    return trusted_verification_link(upo.qr_code_url, environment, upo.ksef_number);
}

// The file's receipt data is taken only for an invoice of the company whose stored FA(3)
// document it belongs to: the verification code is the hash of that document, so a code the
// document does not give (made up, or of another invoice) never reaches an invoice or the
// receipt cache that later synchronised invoices draw from.
util::Result<bool> vouched(db::Connection& conn, const InvoiceUpoExport& upo, std::int64_t company_id,
                           records::KsefEnvironment environment) {
    try {
        // Invoices without a stored document cannot confirm anything and are filtered out here.
        // Should several rows carry the number, one that confirms the code is enough.
        auto st = conn.prepare(
            "SELECT issue_date, xml_content FROM invoices WHERE company_id = ? AND ksef_number = ? AND "
            "xml_content IS NOT NULL");
        st->bind(1, company_id);
        st->bind(2, upo.ksef_number);
        while (st->executeStep()) {
            const std::string issue_date = st->getColumn(0).getString();
            const std::string xml = st->getColumn(1).getString();
            // The code is computed afresh from the stored document's bytes, so nothing from the
            // file except the number takes part in it. The span does not copy: `xml` has to stay
            // alive during the call.
            const auto local = ksef::local_verification(
                environment, upo.ksef_number, issue_date,
                std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
            // A row for which no code can be computed is passed over, and the search goes on.
            if (local && local->verification_code == upo.verification_code) return true;
        }
        // False says that the documents do not confirm the entry, which the caller skips; an error
        // says that the question could not be answered, which ends the import.
        return false;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A failure of one entry is logged and skipped, unless it ended the transaction itself. An
// entry the company's documents do not vouch for is skipped and named in `unconfirmed`.
util::Result<void> add_upo(db::Connection& conn, const InvoiceUpoExport& upo, std::int64_t company_id,
                           records::KsefEnvironment environment, std::vector<std::string>& unconfirmed) {
    // Such an entry is mentioned in the log alone; it is not added to `unconfirmed`, so the user's
    // message does not count it.
    if (util::text_util::is_blank(upo.ksef_number) || util::text_util::is_blank(upo.verification_code) ||
        util::text_util::is_blank(upo.upo_timestamp)) {
        util::log::get(kLogTarget)
            ->warn("Skipping UPO import with empty required field (ksef_number={})",
                   util::excerpt_for_log(upo.ksef_number, 120));
        return {};
    }
    auto confirmed = vouched(conn, upo, company_id, environment);
    // Unlike the two writes below, a failed lookup is passed on: without an answer the entry can
    // be neither accepted nor reported as unconfirmed.
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed) {
        util::log::get(kLogTarget)
            ->warn("Skipping UPO import not matching a stored invoice document (ksef_number={})",
                   util::excerpt_for_log(upo.ksef_number, 120));
        // Cut shorter than in the log, because these numbers end up in a sentence shown to the
        // user.
        unconfirmed.push_back(util::excerpt_for_log(upo.ksef_number, 64));
        return {};
    }
    const auto qr_code_url = trusted_qr_url(upo, environment);
    // Some SQLite errors, a full disk for example, can roll back the whole transaction by
    // themselves. The connection is then in autocommit mode, and each later write would be saved
    // on its own, with the earlier ones lost. A non-zero autocommit flag therefore ends the
    // import, while any other error here costs just this entry.
    const auto still_in_transaction = [&](const std::string& error) -> util::Result<void> {
        if (sqlite3_get_autocommit(conn.db().getHandle()) != 0) return std::unexpected(error);
        return {};
    };
    // OR IGNORE keeps a stored row that conflicts with this one and does not count as a failure,
    // so importing the same receipt again goes on to the invoice update.
    auto inserted =
        RestoreStatement{
            "INSERT OR IGNORE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
            "verification_code, upo_timestamp, qr_code_url) VALUES (?, ?, ?, ?, ?, ?)",
            {upo.ksef_number, company_id, value_of(upo.ksef_reference_number), upo.verification_code, upo.upo_timestamp,
             value_of(qr_code_url)}}
            .execute(conn);
    if (!inserted) {
        util::log::get(kLogTarget)
            ->error("Non-fatal: failed to import UPO for {}: {}", util::excerpt_for_log(upo.ksef_number, 120),
                    inserted.error());
        return still_in_transaction(inserted.error());
    }
    // COALESCE fills the gaps without replacing what is stored: an invoice that has a verification
    // code but no link keeps its code and gains the link. This runs even when the insert above was
    // ignored.
    auto applied = RestoreStatement{
        "UPDATE invoices SET ksef_reference_number = COALESCE(ksef_reference_number, ?), "
        "verification_code = COALESCE(verification_code, ?), upo_timestamp = "
        "COALESCE(upo_timestamp, ?), qr_code_url = COALESCE(qr_code_url, ?), updated_at = "
        "datetime('now') WHERE ksef_number = ? AND company_id = ?",
        {value_of(upo.ksef_reference_number), upo.verification_code, upo.upo_timestamp, value_of(qr_code_url),
         upo.ksef_number,
         company_id}}.execute(conn);
    if (!applied) {
        util::log::get(kLogTarget)
            ->error("Non-fatal: failed to apply UPO to invoice {}: {}", util::excerpt_for_log(upo.ksef_number, 120),
                    applied.error());
        // The receipt row inserted just before stays in the transaction when only this update
        // failed.
        return still_in_transaction(applied.error());
    }
    return {};
}

// Pairs the statement with its values by position. Of the 21 placeholders, contractor_values must
// supply the first 17, name to notes, in the column order written here; the last four are appended
// below. A column added in one place has to be added in the other.
RestoreStatement contractor_insert(const Contractor& c, std::int64_t company_id) {
    RestoreStatement st{
        "INSERT INTO contractors (name, short_name, nip, tax_id_type, tax_id_value, regon, street, "
        "building_number, apartment_number, postal_code, city, country_code, address_line1, "
        "address_line2, email, phone, notes, is_jst, is_gv, email_language, company_id) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        commands::contractor_values(c)};
    // The company id is that of the importing company, so a contractor exported without a company
    // becomes this company's own.
    st.values.insert(st.values.end(), {value_of(c.is_jst), value_of(c.is_gv),
                                       std::string(records::to_code(c.email_language)), company_id});
    return st;
}

// Steps after the file was read: everything in one transaction, so a failure leaves nothing.
util::Result<void> apply_file(const db::Pool& pool, std::int64_t company_id, const ConfigExport& file,
                              records::KsefEnvironment environment, std::vector<std::string>& unconfirmed) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The write lock is taken at the start, so the checks and the writes that follow see the same
    // state. The transaction is declared after the connection and is therefore destroyed first,
    // while the connection is still held.
    auto transaction = db::Transaction::immediate(**conn);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    try {
        const auto& c = file.company;
        // Comes before the first write: a file from another taxpayer must not overwrite this
        // company. The file's NIP was already brought to its normal form by import_config_core.
        auto other = other_taxpayer(**conn, company_id, c.nip);
        if (!other) return std::unexpected(std::move(other.error()));
        // The outer Result tells whether the check could run; the inner value is present only when
        // the two numbers differ.
        if (const auto& mismatch = *other)
            return std::unexpected(fmt::format(
                "Plik konfiguracji pochodzi z firmy o NIP {}, a aktywna firma ma NIP {}, więc aplikacja go nie "
                "zaimportowała. Wybierz firmę o NIP {} (albo dodaj ją w ustawieniach) i zaimportuj plik jeszcze raz.",
                mismatch->file_nip, mismatch->company_nip, mismatch->file_nip));
        RestoreStatement{
            "UPDATE company_config SET company_name=?, nip=?, regon=?, krs=?, street=?, "
            "building_number=?, apartment_number=?, postal_code=?, city=?, country_code=?, "
            "address_line1=?, address_line2=?, email=?, phone=?, invoice_number_pattern=?, "
            "updated_at=datetime('now') WHERE id=? AND is_active = 1",
            {c.company_name, c.nip, value_of(c.regon), value_of(c.krs), c.street, c.building_number,
             value_of(c.apartment_number), c.postal_code, c.city, c.country_code, value_of(c.address_line1),
             value_of(c.address_line2), value_of(c.email), value_of(c.phone), c.invoice_number_pattern, company_id}}
            .bind(**conn)
            ->exec();
        // Read straight after the update, before the account writes change the count. Zero means
        // that no active company has this id, and returning here leaves the transaction
        // uncommitted.
        if ((*conn).db().getChanges() == 0)
            return std::unexpected(std::string("Import nieudany: firma docelowa nie istnieje lub została usunięta"));
        // Accounts report a bad entry through the log, receipts through their return value, and
        // contractors by throwing, so a contractor the database refuses undoes the accounts and
        // receipts written before it.
        for (const auto& account : file.bank_accounts) merge_account(**conn, account, company_id);
        if (file.invoice_upo_data)
            for (const auto& upo : *file.invoice_upo_data)
                if (auto added = add_upo(**conn, upo, company_id, environment, unconfirmed); !added) return added;
        for (const auto& contractor : file.contractors) contractor_insert(contractor, company_id).bind(**conn)->exec();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Reached only when no step returned or threw, and a failure of the commit itself is handed to
    // the caller.
    return transaction->commit();
}

}  // namespace

// Collects the company, its active accounts, its contractors and its receipts in turn, and gives
// up at the first failure, so there is no partial export.
util::Result<std::string> export_config(const app_state::AppState& state) {
    auto company = get_company_config(state);
    if (!company) return std::unexpected(std::move(company.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    ConfigExport file;
    file.exported_at = util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
    file.company = std::move(*company);
    auto accounts = read_rows<BankAccount>(
        state.db(),
        "SELECT id, kind, account_name, account_number, iban, swift, bank_name, identifier, description, "
        "currency_code, is_default, is_active, send_opis_rachunku, company_id, created_at, updated_at FROM "
        "bank_accounts WHERE is_active = 1 AND company_id = ?",
        *company_id, db::models::row_to_bank_account);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    file.bank_accounts = std::move(*accounts);
    // Contractors that belong to no company are exported too, together with the company's own.
    auto contractors = read_rows<Contractor>(
        state.db(), "SELECT * FROM contractors WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL)",
        *company_id, db::models::row_to_contractor);
    if (!contractors) return std::unexpected(std::move(contractors.error()));
    file.contractors = std::move(*contractors);
    auto upo = read_rows<InvoiceUpoExport>(state.db(),
                                           "SELECT ksef_number, ksef_reference_number, verification_code, "
                                           "upo_timestamp, qr_code_url FROM invoice_upo_data WHERE company_id = ?",
                                           *company_id, db::models::row_to_upo_export);
    if (!upo) return std::unexpected(std::move(upo.error()));
    // The field stays unset when there are no receipts, and apply_file skips the receipt step for
    // such a file.
    if (!upo->empty()) file.invoice_upo_data = std::move(*upo);
    return records::write_json_indented(file);
}

// Everything that can be judged from the text alone is done before the database is touched. The
// result is a list of remarks for the user about a successful import; an empty list means there is
// nothing to report.
util::Result<std::vector<std::string>> import_config_core(const db::Pool& pool, std::int64_t company_id,
                                                          std::string_view text, records::KsefEnvironment environment) {
    commands::RestoreWarnings warnings;
    auto file = read_config_file(text, warnings);
    if (!file) return std::unexpected(std::move(file.error()));
    // The first contractor whose address lines cannot be normalised refuses the whole file, and
    // the message names that contractor so the user can find the entry.
    for (auto& contractor : file->contractors) {
        auto lines = db::models::normalize_free_address_lines(contractor.country_code, contractor.address_line1,
                                                              contractor.address_line2);
        if (!lines) return std::unexpected("Kontrahent \"" + contractor.name + "\": " + lines.error());
        contractor.address_line1 = std::move(lines->line1);
        contractor.address_line2 = std::move(lines->line2);
    }
    auto& company = file->company;
    auto lines =
        db::models::normalize_free_address_lines(company.country_code, company.address_line1, company.address_line2);
    if (!lines) return std::unexpected("Firma: " + lines.error());
    company.address_line1 = std::move(lines->line1);
    company.address_line2 = std::move(lines->line2);
    // Has to precede apply_file, which compares this number with the stored company's and then
    // saves it.
    auto nip = util::valid_nip(company.nip);
    if (!nip)
        return std::unexpected("Firma: NIP \"" + util::excerpt_for_log(company.nip, 32) +
                               "\" nie jest poprawnym numerem NIP");
    // Kept in its one form, as every other writer of the company's NIP keeps it.
    company.nip = std::move(*nip);
    std::vector<std::string> unconfirmed;
    if (auto applied = apply_file(pool, company_id, *file, environment, unconfirmed); !applied)
        return std::unexpected(std::move(applied.error()));
    // The reader's remarks are handed over only after the import was committed; on a failure the
    // caller gets the error alone.
    auto messages = std::move(warnings).into_messages();
    if (!unconfirmed.empty()) {
        std::string listed;
        // At most five numbers are written out. With seven unconfirmed entries the text lists
        // five, adds " i jeszcze 2", and gives the full count of 7 in the brackets.
        for (std::size_t i = 0; i < unconfirmed.size() && i < 5; ++i)
            listed += (i > 0 ? ", " : "") + unconfirmed[i];
        if (unconfirmed.size() > 5) listed += " i jeszcze " + std::to_string(unconfirmed.size() - 5);
        messages.push_back("Aplikacja pominęła dane UPO, których nie potwierdza zapisany w firmie dokument faktury (" +
                           std::to_string(unconfirmed.size()) + "): " + listed + ".");
    }
    return messages;
}

util::Result<ImportConfigReport> import_config(const app_state::AppState& state, std::string_view text) {
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    // Held until the reply, so an environment switch waits for the import.
    const auto hold = state.db_hold();
    // Refers to the pool that `hold` keeps, so `hold` must outlive every use of it below.
    const db::Pool& pool = *hold;
    // Read while the hold is in place, so the pool and the environment belong together; the
    // environment decides which verification codes and links are accepted.
    const auto environment = state.environment.get();
    auto warnings = import_config_core(pool, *company_id, text, environment);
    if (!warnings) return std::unexpected(std::move(warnings.error()));
    // Read back from the database, so the report shows the company as stored rather than as
    // written in the file. The import is committed by then, and a failure of this read does not
    // undo it.
    auto config = get_company_config_core(pool, *company_id);
    if (!config) return std::unexpected(std::move(config.error()));
    return ImportConfigReport{.config = std::move(*config), .warnings = std::move(*warnings)};
}

// Returns the link unchanged or nothing at all. `owner` is used only to say in the log whose link
// was dropped.
std::optional<std::string> trusted_verification_link(const std::optional<std::string>& url,
                                                     records::KsefEnvironment environment, std::string_view owner) {
    if (!url) return std::nullopt;
    // The closing slash is part of the test: without it, a longer host name that merely begins
    // with the expected one would pass. The comparison is exact, so plain http or a host in
    // capitals is refused too.
    const std::string prefix = "https://" + ksef::verification_host(environment) + "/";
    if (url->starts_with(prefix)) return url;
    util::log::get(kLogTarget)
        ->warn("Import: verification link of {} left out, it does not lead to {}", util::excerpt_for_log(owner, 120),
               prefix);
    return std::nullopt;
}

const records::RecordSpec<ImportConfigReport>& ImportConfigReport::json_spec() {
    using records::field;
    // Built on the first call and kept for the life of the program, which is why a reference can
    // be returned. The quoted names are the JSON keys, so changing one changes what readers of the
    // report receive.
    static const auto spec =
        records::record_spec<ImportConfigReport>("ImportConfigReport", field("config", &ImportConfigReport::config),
                                                 field("warnings", &ImportConfigReport::warnings));
    return spec;
}

}  // namespace fakton::commands::config
