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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<void> validate_bank_account_payload(std::string_view kind, std::string_view account_name,
                                           std::string_view account_number, std::string_view iban,
                                           std::string_view swift, std::string_view identifier, bool skip_checksums) {
    using db::bank_account_kinds::KIND_BANK;
    using db::bank_account_kinds::KIND_OTHER;
    if (kind == KIND_OTHER) {
        if (text_util::is_blank(account_name))
            return std::unexpected(std::string("Nazwa metody płatności jest wymagana"));
        if (text_util::is_blank(identifier))
            return std::unexpected(std::string(
                "Identyfikator jest wymagany dla innej metody płatności (np. e-mail, tag, numer konta w systemie "
                "płatności)"));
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

Result<void> validate_bank_account_fields_with(std::string_view account_name, std::string_view account_number,
                                               std::string_view iban, std::string_view swift, bool skip_checksums) {
    if (text_util::is_blank(account_name)) return std::unexpected(std::string("Nazwa konta jest wymagana"));
    if (!account_number.empty()) {
        bool digits = account_number.size() == 26;
        for (char c : account_number) digits = digits && is_ascii_digit(c);
        if (!digits) return std::unexpected(std::string("Numer konta musi składać się z 26 cyfr"));
        if (!skip_checksums && !payment_file::nrb_checksum_valid(account_number))
            return std::unexpected(
                std::string("Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach"));
    } else if (iban.empty()) {
        return std::unexpected(std::string("Wymagany jest numer konta lub IBAN"));
    }
    if (!iban.empty()) {
        const std::string upper = text_util::to_upper_ascii(iban);
        bool form = upper.size() >= 15 && upper.size() <= 34 && is_ascii_upper(upper[0]) && is_ascii_upper(upper[1]) &&
                    is_ascii_digit(upper[2]) && is_ascii_digit(upper[3]);
        for (std::size_t i = 4; form && i < upper.size(); ++i) form = is_ascii_alnum(upper[i]);
        if (!form) return std::unexpected(std::string("Nieprawidłowy format IBAN"));
        if (!skip_checksums && !payment_file::iban_checksum_valid(upper))
            return std::unexpected(
                std::string("Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"));
    }
    if (!swift.empty()) {
        bool form = swift.size() == 8 || swift.size() == 11;
        for (std::size_t i = 0; form && i < swift.size(); ++i)
            form = i < 6 ? is_ascii_upper(swift[i]) : is_ascii_alnum(swift[i]);
        if (!form)
            return std::unexpected(
                std::string("Nieprawidłowy format SWIFT/BIC (wymagane 8 lub 11 znaków, np. PKOPPLPW)"));
    }
    return {};
}

Result<db::models::BankAccount> get_account_by_id(const db::Pool& pool, std::int64_t id, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM bank_accounts WHERE id = ? AND company_id = ? AND is_active = 1");
        st->bind(1, id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kNoRow));
        return db::models::row_to_bank_account(*st);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::commands
