/*
 * Turns SQLite's refusal of a repeated unique key into a Polish sentence for the user, and
 * recognises such a sentence later. key_clash filters the exception by its extended code, cuts the
 * key out of SQLite's message, has table_of reduce it to a table name and picks a clause from a
 * fixed list. The sentence is logged together with the database's own text. is_damaged_archive
 * tests for the prefix key_clash puts first, so the two must keep sharing one constant.
 */
#include "backup/key_clash.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>
#include <sqlite3.h>

#include <array>

#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::backup {

namespace {

constexpr std::string_view kKeyClashLogTarget = "app_lib::commands::backup";
constexpr std::string_view kDamaged = "Kopia jest uszkodzona: ";
constexpr std::string_view kUniqueFailed = "UNIQUE constraint failed: ";

// The unique keys of the tables a restore writes (db/migrations), by table and, where a table
// has two, a column of the key; "{}" is the record the row belongs to.
struct KeyWords {
    std::string_view table;
    std::string_view column;  // empty: any key of the table
    std::string_view clause;
};

// Searched from the top and the first fitting row wins, so a row with a column must stand before
// the row of the same table without one, which would otherwise hide it.
constexpr std::array kKeys{
    KeyWords{"invoices", "ksef_number", "faktura {} ma w niej ten sam numer KSeF co inna faktura"},
    KeyWords{"invoices", "", "faktura {} ma w niej ten sam numer co inna faktura wystawiona w tym samym roku"},
    KeyWords{"invoice_line_items", "", "faktura {} ma w niej dwie pozycje o tym samym numerze"},
    KeyWords{"invoice_vat_summary", "", "faktura {} ma w niej dwa podsumowania tej samej stawki VAT"},
    KeyWords{"invoice_attachments", "", "faktura {} ma w niej dwa załączniki tego samego rodzaju"},
    KeyWords{"invoice_bank_accounts", "", "faktura {} ma w niej dwa rachunki bankowe na tym samym miejscu listy"},
    KeyWords{"invoice_payment_adjustments", "",
             "faktura {} ma w niej dwa rozliczenia tego samego rodzaju na tym samym miejscu listy"},
    KeyWords{"invoice_advance_links", "",
             "faktura zaliczkowa {} jest w niej dwa razy powiązana z tą samą fakturą rozliczającą"},
    KeyWords{"invoice_correction_links", "",
             "korekta wskazuje w niej dwa razy fakturę korygowaną {} z tą samą datą wystawienia"},
    KeyWords{"invoice_templates", "", "szablon {} ma w niej tę samą nazwę co inny szablon"},
    KeyWords{"template_bank_accounts", "", "szablon {} ma w niej dwa rachunki bankowe na tym samym miejscu listy"},
    KeyWords{"ksef_sync_state", "",
             "stan pobierania faktur z KSeF jest w niej dwa razy dla tych samych faktur (wystawionych albo "
             "otrzymanych)"},
};

constexpr std::string_view kAnyKey = "dwa jej zapisy mają tę samą wartość, którą baza danych przyjmuje tylko raz";

// The table of the key SQLite names: "t.a, t.b" for columns, "index 'name'" for a key on
// expressions.
std::string table_of(db::Connection& conn, std::string_view key) {
    constexpr std::string_view kIndex = "index '";
    if (key.starts_with(kIndex) && key.ends_with('\'')) {
        // Keeps what stands between the quotes: "index 'ab'" has 10 characters, and 10 - 7 - 1
        // leaves the 2 of the name.
        const std::string index(key.substr(kIndex.size(), key.size() - kIndex.size() - 1));
        try {
            SQLite::Statement query(conn.db(), "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?");
            query.bind(1, index);
            if (query.executeStep()) return query.getColumn(0).getString();
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the key is then worded as any key
        }
        return {};
    }
    // "t.a, t.b" gives "t". Without a dot the whole key comes back, so an empty key gives an empty
    // table name, which fits no row.
    return std::string(key.substr(0, key.find('.')));
}

}  // namespace

std::optional<std::string> key_clash(db::Connection& conn, const std::exception& error, std::string_view who) {
    const auto* refused = dynamic_cast<const SQLite::Exception*>(&error);
    if (refused == nullptr || refused->getExtendedErrorCode() != SQLITE_CONSTRAINT_UNIQUE) return std::nullopt;
    const std::string_view text = refused->what();
    const auto at = text.find(kUniqueFailed);
    const std::string_view key = at == std::string_view::npos ? std::string_view{} : text.substr(at + kUniqueFailed.size());
    const std::string table = table_of(conn, key);
    std::string clause(kAnyKey);
    for (const auto& words : kKeys) {
        // An empty who would leave a gap in the clause, so it gets the general wording, as a table
        // without a row does.
        if (words.table != table || who.empty()) continue;
        if (!words.column.empty() && key.find(fmt::format("{}.{}", table, words.column)) == std::string_view::npos)
            continue;
        // The clause is known only at run time, hence fmt::runtime. fmt ignores a surplus
        // argument, so a clause without "{}", such as that of ksef_sync_state, may stand in the
        // list.
        clause = fmt::format(fmt::runtime(words.clause), who);
        break;
    }
    std::string sentence = fmt::format("{}{}, więc aplikacja jej nie przywróciła.", kDamaged, clause);
    util::log::get(kKeyClashLogTarget)->error("Import kopii: {} (baza danych: {})", sentence, text);
    return sentence;
}

bool is_damaged_archive(std::string_view error) { return error.starts_with(kDamaged); }

}  // namespace fakton::backup
