/*
 * Checks, stores and reads a company's payment positions in the SQLite table bank_accounts. Create
 * and update first turn the request into column values and validate them without touching the
 * database, then write, and finish by reading the row back through get_account_by_id. Every
 * statement is limited by company_id, so an id of another company behaves like one that does not
 * exist. Removal clears is_active and keeps the row. Creating a default account and moving the
 * default mark each take two statements, which share a transaction; exceptions thrown while a
 * statement is prepared or run come back as error results.
 */
#include "commands/bank_accounts.hpp"

#include <SQLiteCpp/Statement.h>

#include <exception>

#include "db/bank_account_kinds.hpp"
#include "db/pool.hpp"
#include "payment_file/account_numbers.hpp"
#include "util/text_util.hpp"

namespace fakton::commands {

namespace {

// What the database layer says when a query that needs a row finds none.
constexpr const char* kNoRow = "no rows returned by a query that expected to return at least one row";

// These tests compare plain ASCII ranges, so the locale plays no part and the bytes of a Polish
// letter in UTF-8 match none of them, even where char is signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

}  // namespace

// The two kinds exclude each other's fields: a position either carries account numbers or an
// identifier. The first broken rule ends the check, so the user sees one message at a time.
util::Result<void> validate_bank_account_payload(std::string_view kind, std::string_view account_name,
                                                 std::string_view account_number, std::string_view iban,
                                                 std::string_view swift, std::string_view identifier,
                                                 bool skip_checksums) {
    using db::bank_account_kinds::KIND_BANK;
    using db::bank_account_kinds::KIND_OTHER;
    if (kind == KIND_OTHER) {
        if (util::text_util::is_blank(account_name))
            return std::unexpected(std::string("Nazwa metody płatności jest wymagana"));
        if (util::text_util::is_blank(identifier))
            return std::unexpected(std::string(
                "Identyfikator jest wymagany dla innej metody płatności (np. e-mail, tag, numer konta w systemie "
                "płatności)"));
        // Tested with empty() and not is_blank, so even a single space in one of these fields is
        // refused. The name and identifier above need visible text, while these must be truly
        // absent.
        if (!account_number.empty() || !iban.empty() || !swift.empty())
            return std::unexpected(std::string(
                "Inna metoda płatności nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu identyfikatora"));
        return {};
    }
    if (kind == KIND_BANK) {
        if (!identifier.empty())
            return std::unexpected(std::string("Identyfikator można podać tylko dla innej metody płatności"));
        return validate_bank_account_fields_with(account_name, account_number, iban, swift, skip_checksums);
    }
    return std::unexpected("Nieznany rodzaj pozycji '" + std::string(kind) + "'. Dozwolone: " + std::string(KIND_BANK) +
                           ", " + std::string(KIND_OTHER));
}

// The number and the IBAN are checked independently when given, and at least one of them must be
// present. The form comes before the checksum, so the checksum functions receive text of the
// expected length and characters.
util::Result<void> validate_bank_account_fields_with(std::string_view account_name, std::string_view account_number,
                                                     std::string_view iban, std::string_view swift,
                                                     bool skip_checksums) {
    if (util::text_util::is_blank(account_name)) return std::unexpected(std::string("Nazwa konta jest wymagana"));
    if (!account_number.empty()) {
        // Length is counted in bytes and separators are not skipped: 26 digits pass, while the
        // same number written in groups with spaces is longer than 26 and fails.
        bool digits = account_number.size() == 26;
        for (char c : account_number) digits = digits && is_ascii_digit(c);
        if (!digits) return std::unexpected(std::string("Numer konta musi składać się z 26 cyfr"));
        if (!skip_checksums && !payment_file::nrb_checksum_valid(account_number))
            return std::unexpected(
                std::string("Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach"));
    } else if (iban.empty()) {
        // Reached when the account number is empty, so an IBAN alone is enough and an account
        // number alone is too.
        return std::unexpected(std::string("Wymagany jest numer konta lub IBAN"));
    }
    if (!iban.empty()) {
        // The check works on an upper-case copy, so a lower-case IBAN passes; the caller's text is
        // left as it was and is what gets stored.
        const std::string upper = util::text_util::to_upper_ascii(iban);
        // The length test must stay first: it stops the evaluation before upper[0] to upper[3] are
        // read from a shorter text. The rest is two letters for the country and two check digits.
        bool form = upper.size() >= 15 && upper.size() <= 34 && is_ascii_upper(upper[0]) && is_ascii_upper(upper[1]) &&
                    is_ascii_digit(upper[2]) && is_ascii_digit(upper[3]);
        for (std::size_t i = 4; form && i < upper.size(); ++i) form = is_ascii_alnum(upper[i]);
        if (!form) return std::unexpected(std::string("Nieprawidłowy format IBAN"));
        if (!skip_checksums && !payment_file::iban_checksum_valid(upper))
            return std::unexpected(
                std::string("Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"));
    }
    if (!swift.empty()) {
        // The first six characters must be upper-case letters and the rest may be letters of
        // either case or digits. PKOPPLPW has 8 characters: PKOPPL passes the letter test and PW
        // the wider one. Unlike the IBAN, the text is not upper-cased first, so "pkopplpw" fails.
        bool form = swift.size() == 8 || swift.size() == 11;
        for (std::size_t i = 0; form && i < swift.size(); ++i)
            form = i < 6 ? is_ascii_upper(swift[i]) : is_ascii_alnum(swift[i]);
        if (!form)
            return std::unexpected(
                std::string("Nieprawidłowy format SWIFT/BIC (wymagane 8 lub 11 znaków, np. PKOPPLPW)"));
    }
    return {};
}

util::Result<db::models::BankAccount> get_account_by_id(const db::Pool& pool, std::int64_t id,
                                                        std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM bank_accounts WHERE id = ? AND company_id = ? AND is_active = 1");
        st->bind(1, id);
        st->bind(2, company_id);
        // No matching row is reported as an error and not as an empty result, so callers can
        // return this result unchanged.
        if (!st->executeStep()) return std::unexpected(std::string(kNoRow));
        return db::models::row_to_bank_account(*st);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// Shown when an update or removal changed no row; it does not tell a missing id from one of
// another company.
constexpr const char* kNotInCompany = "Konto bankowe nie istnieje lub nie należy do aktywnej firmy";

// The column values of a request, absent texts as the table keeps them.
struct AccountColumns {
    std::string kind;
    std::string account_number;
    std::string iban;
    std::string swift;
    std::string currency_code;
};

AccountColumns columns_of(const db::models::CreateBankAccountPayload& p) {
    // Defaults apply only to absent values. An empty text that was sent stays empty, so an empty
    // kind is refused by the validation and does not become "bank".
    return {.kind = p.kind.value_or("bank"),
            .account_number = p.account_number.value_or(""),
            .iban = p.iban.value_or(""),
            .swift = p.swift.value_or(""),
            .currency_code = p.currency_code.value_or("PLN")};
}

// The shared entry step of create and update. Validation sees the same defaulted values that are
// later bound, and checksums are always tested here.
util::Result<AccountColumns> checked(const db::models::CreateBankAccountPayload& p) {
    AccountColumns c = columns_of(p);
    auto valid = validate_bank_account_payload(c.kind, p.account_name, c.account_number, c.iban, c.swift,
                                               p.identifier.value_or(""), false);
    if (!valid) return std::unexpected(std::move(valid.error()));
    return c;
}

// An absent value is bound as NULL, since SQLiteCpp's bind with an index alone stores NULL, while
// a present empty text stays an empty text.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The first nine columns, in the order of the insert and the update.
void bind_columns(SQLite::Statement& st, const AccountColumns& c, const db::models::CreateBankAccountPayload& p) {
    // Both statements that use this must list these nine columns first and in this order, and bind
    // their own parameters from 10 on. Adding a column here shifts the later indexes in both
    // callers.
    st.bind(1, c.kind);
    st.bind(2, p.account_name);
    st.bind(3, c.account_number);
    st.bind(4, c.iban);
    st.bind(5, c.swift);
    bind_optional(st, 6, p.bank_name);
    bind_optional(st, 7, p.identifier);
    bind_optional(st, 8, p.description);
    st.bind(9, c.currency_code);
}

// The statement that takes the default mark from every account of a currency.
void clear_defaults(db::Connection& conn, std::string_view currency, std::int64_t company_id) {
    // Run this before the new default is written, on the connection that holds the transaction;
    // afterwards it would clear the new mark as well.
    auto st = conn.prepare(
        "UPDATE bank_accounts SET is_default = 0 WHERE currency_code = ? AND is_default = 1 AND "
        "company_id = ?");
    st->bind(1, std::string(currency));
    st->bind(2, company_id);
    st->exec();
}

// One statement of the id and company; the rows it changed.
util::Result<int> change_row(const db::Pool& pool, const char* sql, std::int64_t id, std::int64_t company_id) {
    // The SQL must take the id as its first parameter and the company as its second. Zero changed
    // rows is a success here, so each caller decides what that means.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, id);
        st->bind(2, company_id);
        return st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

util::Result<std::vector<db::models::BankAccount>> list_bank_accounts(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(
            "SELECT * FROM bank_accounts WHERE is_active = 1 AND company_id = ? ORDER BY currency_code, account_name");
        st->bind(1, company_id);
        std::vector<db::models::BankAccount> out;
        while (st->executeStep()) {
            auto account = db::models::row_to_bank_account(*st);
            // One row that cannot be converted fails the whole list; a shortened list is never
            // returned.
            if (!account) return std::unexpected(std::move(account.error()));
            out.push_back(std::move(*account));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<db::models::BankAccount> create_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                          const db::models::CreateBankAccountPayload& p) {
    auto c = checked(p);
    if (!c) return std::unexpected(std::move(c.error()));
    // Declared outside the block because the id is needed after the connection handle is gone. The
    // block ends before get_account_by_id acquires a connection, so the command does not hold two
    // at once.
    std::int64_t id = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        try {
            const bool is_default = p.is_default.value_or(false);
            // The cleared marks are committed together with the insert: a failing insert returns
            // before the commit below.
            if (is_default) clear_defaults(**conn, c->currency_code, company_id);
            auto st = (*conn)->prepare(
                "INSERT INTO bank_accounts (kind, account_name, account_number, iban, swift, bank_name, identifier, "
                "description, currency_code, is_default, send_opis_rachunku, company_id) VALUES (?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?)");
            bind_columns(*st, *c, p);
            st->bind(10, is_default ? 1 : 0);
            st->bind(11, p.send_opis_rachunku.value_or(false) ? 1 : 0);
            st->bind(12, company_id);
            st->exec();
            // SQLite keeps the last row id per connection, so it must be read on the connection
            // that ran the insert, before another insert uses it.
            id = (*conn)->db().getLastInsertRowid();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    }
    // Reading the row back gives the caller the stored state, including columns the insert did not
    // set.
    return get_account_by_id(pool, id, company_id);
}

util::Result<db::models::BankAccount> update_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                          std::int64_t id,
                                                          const db::models::CreateBankAccountPayload& p) {
    auto c = checked(p);
    if (!c) return std::unexpected(std::move(c.error()));
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // A removed account stays as it was; a new currency may have a default of its own,
            // so the mark does not travel with the account.
            auto st = (*conn)->prepare(
                "UPDATE bank_accounts SET kind=?, account_name=?, account_number=?, iban=?, swift=?, bank_name=?, "
                "identifier=?, description=?, currency_code=?, send_opis_rachunku=?, is_default = CASE WHEN "
                "currency_code = ? THEN is_default ELSE 0 END, updated_at=datetime('now') WHERE id=? AND "
                "company_id=? AND is_active = 1");
            bind_columns(*st, *c, p);
            st->bind(10, p.send_opis_rachunku.value_or(false) ? 1 : 0);
            // The currency is bound a second time, for the CASE. SQLite evaluates the right-hand
            // sides of SET against the old row, so this compares the old currency with the new
            // one: a default PLN account saved as PLN keeps its mark, saved as EUR it gets 0.
            st->bind(11, c->currency_code);
            st->bind(12, id);
            st->bind(13, company_id);
            // SQLite counts matched rows even if no value differs, so saving an unchanged form is
            // not mistaken for a missing account.
            if (st->exec() == 0) return std::unexpected(std::string(kNotInCompany));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return get_account_by_id(pool, id, company_id);
}

util::Result<void> delete_bank_account(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    // The statement does not test is_active, so removing an already removed position still matches
    // its row and succeeds.
    auto changed = change_row(
        pool, "UPDATE bank_accounts SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?",
        id, company_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(std::string(kNotInCompany));
    return {};
}

util::Result<db::models::BankAccount> set_default_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t id) {
    // Read first to learn the currency whose marks must be cleared, and to refuse a removed or
    // foreign account before anything is written.
    auto account = get_account_by_id(pool, id, company_id);
    if (!account) return account;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        try {
            // This may also clear the mark of the chosen account if it was already the default;
            // the next statement sets it again, so repeating the command gives the same result.
            clear_defaults(**conn, account->currency_code, company_id);
            auto st = (*conn)->prepare(
                "UPDATE bank_accounts SET is_default = 1, updated_at = datetime('now') WHERE id = ? AND company_id = "
                "?");
            st->bind(1, id);
            st->bind(2, company_id);
            // Returning here skips the commit, so the marks cleared above are not committed
            // without a new default in their place.
            if (st->exec() == 0) return std::unexpected(std::string(kNotInCompany));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    }
    return get_account_by_id(pool, id, company_id);
}

util::Result<db::models::BankAccount> unset_default_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                                 std::int64_t id) {
    // The condition is_default = 1 makes the row count answer two questions at once: zero means
    // the account is not an active one of this company or does not hold the mark. No other account
    // receives the mark, so the currency may be left without a default.
    auto changed = change_row(pool,
                              "UPDATE bank_accounts SET is_default = 0, updated_at = datetime('now') WHERE id = ? AND "
                              "company_id = ? AND is_active = 1 AND is_default = 1",
                              id, company_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0)
        return std::unexpected(std::string("Konto nie jest aktualnie ustawione jako domyślne lub nie istnieje"));
    return get_account_by_id(pool, id, company_id);
}

}  // namespace fakton::commands
