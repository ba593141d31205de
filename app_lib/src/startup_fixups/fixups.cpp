/*
 * Opens an environment's database and brings its stored data up to date before the caller gets the
 * pool. open_environment_pool creates the pool, run_startup_fixups asks startup_fixups_pending in
 * one statement whether there is work, and if so calls the seven fix-ups in a fixed order. The
 * fix-ups share no state in memory: they meet in the database, through the rows they repair and
 * the marks they leave in app_preferences and _migrations. The four XML passes give run_pass a
 * query and a callback that receives an invoice id and its parsed document, and answers true for
 * written, false for nothing to change, or an error text. Failures are logged and end the fix-up
 * or skip the row, so they do not stop the opening.
 */
#include "startup_fixups/fixups.hpp"

#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/interrupted.hpp"
#include "commands/files.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/recurring_schedules.hpp"
#include "db/payment_adjustments.hpp"
#include "ksef/upo.hpp"
#include "startup_fixups/xml_backfill.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::startup_fixups {

namespace {

// Logger names. The first serves the numbering periods, the second the recurring normalisation,
// the verification codes and the pending check.
constexpr const char* kMigrationsTarget = "app_lib::db::migrations";
constexpr const char* kMaintenanceTarget = "app_lib::db::maintenance";

// The marks the fix-ups leave when done: the numbering periods' preference, the XML passes'
// and the recurring normalisation's rows in _migrations.
constexpr const char* kSequencePeriodsDone = "init_sequence_periods_done";
// These texts are stored in users' databases. Changing one makes startup_fixups_pending miss the
// existing row, count fewer than five names and report work again.
constexpr const char* kXmlFieldsKey = "026_backfill_xml_fields";
constexpr const char* kGrossLinesKey = "backfill_gross_line_items";
constexpr const char* kPaymentMethodKey = "064_backfill_payment_method";
constexpr const char* kAdjustmentsKey = "082_backfill_payment_adjustments";
constexpr const char* kRecurringOtherKey = "068_normalize_recurring_other";

// Binds NULL for an absent value. The COALESCE updates rely on this: COALESCE(column, NULL) leaves
// the column as it was. Indexes start at 1, as in SQLite.
template <class T>
void bind_optional(SQLite::Statement& st, int index, const std::optional<T>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The statement's text, or the pool's when no connection could be borrowed.
template <class F>
util::Result<void> on_connection(const db::Pool& pool, F&& body) {
    // The connection is borrowed for this one call, so two calls in a row may run on different
    // connections and cannot share a transaction. Work that must be atomic over several statements
    // acquires its own connection, as replace_line_items does.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        body(**conn);
        return {};
    } catch (const std::exception& e) {
        // SQLiteCpp reports failed statements by throwing, and a body may throw on its own
        // account, as the company lookup below does with "brak firmy". Both reach the caller as
        // plain text.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

// ------------------------------------------------------------------ numbering periods

void init_sequence_periods_at(const db::Pool& pool, std::chrono::year_month_day today) {
    // Gives active companies without a recorded period their next invoice number and the period it
    // belongs to. The steps are separate borrowings with no transaction around them. If the run
    // repeats, a company that got a non-empty period is no longer selected, and one with an empty
    // period has its own number written back unchanged.
    auto log = util::log::get(kMigrationsTarget);
    bool done = false;
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            auto st = c.prepare("SELECT value FROM app_preferences WHERE key = ?");
            st->bind(1, kSequencePeriodsDone);
            // The row's presence is the mark; its value is not read.
            done = st->executeStep();
        });
        !ok) {
        // An unread mark leaves done false and the work goes on. That is harmless to companies
        // already set, because the selection below takes those whose last_sequence_period is still
        // empty.
        log->warn("init_sequence_periods: nie udało się sprawdzić flagi — kontynuuję: {}", ok.error());
    }
    if (done) return;

    struct Company {
        std::int64_t id;
        std::string pattern;
    };
    // The rows are copied out first, so the reading statement is finished before the loop updates
    // the same table.
    std::vector<Company> companies;
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            auto st = c.prepare(
                "SELECT id, invoice_number_pattern FROM company_config WHERE last_sequence_period = '' AND "
                "is_active = 1");
            while (st->executeStep())
                companies.push_back({st->getColumn(0).getInt64(), st->getColumn(1).getString()});
        });
        !ok) {
        log->error("init_sequence_periods: nie udało się pobrać firm: {}", ok.error());
        // Returning here skips the mark at the end, so the next start tries again.
        return;
    }

    for (const auto& company : companies) {
        // The period and the LIKE pattern below come from the same company pattern and the same
        // date, so the invoices counted are those of the period that gets stored.
        const std::string period = commands::invoices::current_period(company.pattern, today);
        std::int64_t next = 0;
        if (!period.empty()) {
            const std::string like = commands::invoices::period_like_pattern(company.pattern, today);
            auto counted = on_connection(pool, [&](db::Connection& c) {
                // COUNT gives one row even when nothing matches, so the step's result needs no
                // check. With 7 issued invoices in the period next becomes 8; with none it becomes
                // 1.
                auto st = c.prepare(
                    "SELECT COUNT(*) as cnt FROM invoices WHERE company_id = ? AND direction = 'issued' AND "
                    "issue_date LIKE ? AND document_kind = 'invoice'");
                st->bind(1, company.id);
                st->bind(2, like);
                st->executeStep();
                next = st->getColumn(0).getInt64() + 1;
            });
            if (!counted) {
                log->error("init_sequence_periods: nie udało się policzyć faktur dla firmy {}: {}", company.id,
                           util::log_and_err("Nie udało się policzyć wystawionych faktur", counted.error()));
                // One company's failure is logged and the loop moves on to the next; its row keeps
                // its old number and period.
                continue;
            }
        } else {
            // A pattern without a period has nothing to count by, so the stored number is read and
            // written back as it is, together with the empty period.
            auto read = on_connection(pool, [&](db::Connection& c) {
                auto st = c.prepare("SELECT next_invoice_sequence FROM company_config WHERE id = ?");
                st->bind(1, company.id);
                // Without a row there is no column to read. The exception turns into
                // on_connection's error and the company is skipped.
                if (!st->executeStep()) throw std::runtime_error("brak firmy");
                next = st->getColumn(0).getInt64();
            });
            if (!read) {
                log->error("init_sequence_periods: nie udało się pobrać next_invoice_sequence dla firmy {}: {}",
                           company.id, read.error());
                continue;
            }
        }
        // Number and period go into one UPDATE, because a number means something only together
        // with its period: a failure leaves both old values.
        auto written = on_connection(pool, [&](db::Connection& c) {
            auto st = c.prepare("UPDATE company_config SET next_invoice_sequence = ?, last_sequence_period = ? WHERE id = ?");
            st->bind(1, next);
            st->bind(2, period);
            st->bind(3, company.id);
            st->exec();
        });
        if (!written) {
            log->error("init_sequence_periods: nie udało się zaktualizować firmy {}: {}", company.id, written.error());
            continue;
        }
        log->info("init_sequence_periods: firma {}: next_invoice_sequence={}, last_sequence_period={}", company.id,
                  next, period);
    }

    // OR REPLACE covers the run where the mark existed but could not be read at the top. The key
    // is spelled out inside the SQL and must stay equal to kSequencePeriodsDone, which the check
    // above and startup_fixups_pending look up.
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            c.db().exec(
                "INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('init_sequence_periods_done', '1')");
        });
        !ok) {
        log->error(
            "init_sequence_periods: nie udało się zapisać flagi — inicjalizacja powtórzy się przy następnym "
            "uruchomieniu: {}",
            ok.error());
    }
}

// ------------------------------------------------------------------ XML passes

void backfill_parsed_xml_fields(const db::Pool& pool, std::optional<std::int64_t> version) {
    // Picks invoices with a stored document where all seven listed columns are NULL; a single
    // filled one takes the invoice out of the pass. payment_method is also filled by the update
    // but does not take part in the choice.
    const PassSpec spec{
        .key = kXmlFieldsKey,
        .label = "Backfill",
        .base_query = "SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND system_info IS NULL "
                      "AND payment_description IS NULL AND client_number IS NULL AND additional_descriptions IS "
                      "NULL AND order_number IS NULL AND order_date IS NULL AND payment_date IS NULL",
        .id_column = "id",
        .rows_error_text = "{}: nie udało się pobrać faktur do uzupełnienia: {}",
        .start_text = "{}: uzupełnianie {} faktur z xml_content ({})",
        .end_text = "{}: uzupełniono {}/{} faktur",
    };
    run_pass(pool, spec, version, [&](std::int64_t id, const invoice_xml::ParsedInvoice& parsed) -> util::Result<bool> {
        // Stays empty when the document has no descriptions, so the column remains NULL instead of
        // holding an empty JSON array. Otherwise the pairs become an array of objects in document
        // order: a pair A, 1 is stored as [{"key":"A","value":"1"}].
        std::optional<std::string> descriptions;
        if (!parsed.additional_descriptions.empty()) {
            auto list = nlohmann::ordered_json::array();
            for (const auto& [key, value] : parsed.additional_descriptions)
                list.push_back(nlohmann::ordered_json{{"key", key}, {"value", value}});
            descriptions = list.dump();
        }
        auto ok = on_connection(pool, [&](db::Connection& c) {
            // COALESCE(column, ?) lets a stored value win over the document's. The query
            // guarantees NULL for seven of the columns, but payment_method may already hold
            // something that must survive.
            auto st = c.prepare(
                "UPDATE invoices SET payment_date = COALESCE(payment_date, ?), payment_description = "
                "COALESCE(payment_description, ?), payment_method = COALESCE(payment_method, ?), system_info = "
                "COALESCE(system_info, ?), client_number = COALESCE(client_number, ?), additional_descriptions = "
                "COALESCE(additional_descriptions, ?), order_number = COALESCE(order_number, ?), order_date = "
                "COALESCE(order_date, ?) WHERE id = ?");
            bind_optional(*st, 1, parsed.payment_date);
            bind_optional(*st, 2, parsed.payment_description);
            bind_optional(*st, 3, parsed.payment_method);
            bind_optional(*st, 4, parsed.system_info);
            bind_optional(*st, 5, parsed.client_number);
            bind_optional(*st, 6, descriptions);
            bind_optional(*st, 7, parsed.order_number);
            bind_optional(*st, 8, parsed.order_date);
            st->bind(9, id);
            st->exec();
        });
        if (!ok) return std::unexpected(fmt::format("błąd aktualizacji faktury id={}: {}", id, ok.error()));
        return true;
    });
}

namespace {

// The columns the document does not hold, kept from the stored line they belong to.
struct KeptLineColumns {
    // Each of these goes back into the rebuilt line unchanged. The optionals keep a NULL column
    // NULL through the delete and insert.
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    // The value for a document line that has no stored counterpart; for the others the stored mode
    // replaces it.
    std::string calc_mode = "od_stu";
    // Not a column: true when the stored net and gross are both 0, which makes the line a
    // candidate for repair.
    bool zero_amounts = false;
};

// SQLite reads a NULL column as 0.0, so without this test a missing discount would come back as a
// discount of 0.
std::optional<double> optional_double(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getDouble();
}
// The same for text: NULL and an empty string stay distinct.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Rebuilds the invoice's lines from the document when a stored line without amounts meets a
// line of the document (same number and before-correction mark) that has them. Lines that
// are legitimately zero in the document are left as they are.
util::Result<bool> replace_line_items(const db::Pool& pool, std::int64_t id, const invoice_xml::ParsedInvoice& parsed) {
    // Reading, deleting and inserting share this one connection and transaction, so an error
    // return on the way leaves the old lines in place. The connection is declared before the
    // transaction and therefore outlives it, which the rollback needs.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("błąd transakcji id={}: {}", id, conn.error()));
    auto& c = **conn;
    // An immediate transaction takes the write lock at once, so no other connection can change the
    // lines between the read and the delete.
    auto tx = db::Transaction::immediate(c);
    if (!tx) return std::unexpected(fmt::format("błąd transakcji id={}: {}", id, tx.error()));

    // The mark belongs to the key because a correction can hold the same line number twice, before
    // and after: {1, true} and {1, false} are different lines.
    std::map<std::pair<std::int64_t, bool>, KeptLineColumns> stored;
    try {
        auto st = c.prepare(
            "SELECT line_number, is_before_correction, net_amount, gross_amount, discount_percent, description, "
            "vat_exemption_reason_type, vat_exemption_reason, deposit_per_unit, calc_mode FROM "
            "invoice_line_items WHERE invoice_id = ? ORDER BY id");
        st->bind(1, id);
        while (st->executeStep()) {
            KeptLineColumns kept{
                .discount_percent = optional_double(st->getColumn(4)),
                .description = optional_text(st->getColumn(5)),
                .vat_exemption_reason_type = optional_text(st->getColumn(6)),
                .vat_exemption_reason = optional_text(st->getColumn(7)),
                .deposit_per_unit = optional_double(st->getColumn(8)),
                .calc_mode = st->getColumn(9).getString(),
                .zero_amounts = st->getColumn(2).getDouble() == 0 && st->getColumn(3).getDouble() == 0,
            };
            // When two stored lines share a key, try_emplace keeps the first, and ORDER BY id
            // makes that the one with the lowest id.
            stored.try_emplace({st->getColumn(0).getInt64(), st->getColumn(1).getInt() != 0}, std::move(kept));
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("błąd transakcji id={}: {}", id, e.what()));
    }

    bool mends_something = false;
    for (const auto& line : parsed.line_items) {
        auto it = stored.find({line.line_number, line.is_before_correction});
        if (it != stored.end() && it->second.zero_amounts && (line.net_amount != 0 || line.gross_amount != 0))
            mends_something = true;
    }
    if (!mends_something) return false;  // the transaction rolls back; nothing was written

    try {
        // Removes all the invoice's lines, the intact ones too. From here on the columns the
        // document lacks exist just in the map read above.
        auto del = c.prepare("DELETE FROM invoice_line_items WHERE invoice_id = ?");
        del->bind(1, id);
        del->exec();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("błąd usuwania pozycji id={}: {}", id, e.what()));
    }
    try {
        auto ins = c.prepare(
            "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, "
            "unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, cn_code, calc_mode, "
            "discount_percent, description, vat_exemption_reason_type, vat_exemption_reason, deposit_per_unit) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& line : parsed.line_items) {
            const auto it = stored.find({line.line_number, line.is_before_correction});
            // Copied, not moved, so that a second document line with the same key still finds the
            // values. A line unknown to the map gets the defaults: NULLs and the default
            // calc_mode.
            const KeptLineColumns kept = it != stored.end() ? it->second : KeptLineColumns{};
            // The indexes follow the INSERT's column list: 1 is the invoice, 2 to 14 come from the
            // document, 15 to 20 from the stored line. A column added to the list shifts the ones
            // after it.
            ins->bind(1, id);
            ins->bind(2, static_cast<std::int64_t>(line.line_number));
            ins->bind(3, line.is_before_correction ? 1 : 0);
            ins->bind(4, line.name);
            bind_optional(*ins, 5, line.pkwiu);
            bind_optional(*ins, 6, line.gtu_code);
            bind_optional(*ins, 7, line.unit);
            ins->bind(8, line.quantity);
            ins->bind(9, line.unit_net_price);
            ins->bind(10, line.net_amount);
            ins->bind(11, line.vat_rate);
            ins->bind(12, line.vat_amount);
            ins->bind(13, line.gross_amount);
            bind_optional(*ins, 14, line.cn_code);
            ins->bind(15, kept.calc_mode);
            bind_optional(*ins, 16, kept.discount_percent);
            bind_optional(*ins, 17, kept.description);
            bind_optional(*ins, 18, kept.vat_exemption_reason_type);
            bind_optional(*ins, 19, kept.vat_exemption_reason);
            bind_optional(*ins, 20, kept.deposit_per_unit);
            ins->exec();
            // The statement is prepared once and reused. SQLite refuses new bindings on a
            // statement that has been stepped and not reset, and a reset alone would keep the
            // previous line's values.
            ins->reset();
            ins->clearBindings();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("błąd zapisu pozycji id={}: {}", id, e.what()));
    }
    // The new lines become permanent here; a failed commit is reported as an error and not as a
    // repair.
    if (auto ok = tx->commit(); !ok) return std::unexpected(fmt::format("błąd zatwierdzania id={}: {}", id, ok.error()));
    return true;
}

}  // namespace

void backfill_gross_only_line_items(const db::Pool& pool, std::optional<std::int64_t> version) {
    // Looks for invoices whose total is not zero although some line has neither net nor gross.
    // DISTINCT is needed because the join yields an invoice once per such line, so three zero
    // lines would bring it three times. The id column is qualified because both joined tables have
    // an id.
    const PassSpec spec{
        .key = kGrossLinesKey,
        .label = "Backfill gross line items",
        .base_query = "SELECT DISTINCT i.id, i.xml_content FROM invoices i JOIN invoice_line_items li ON "
                      "li.invoice_id = i.id WHERE i.xml_content IS NOT NULL AND li.net_amount = 0 AND "
                      "li.gross_amount = 0 AND i.net_total != 0",
        .id_column = "i.id",
        .rows_error_text = "{}: błąd zapytania: {}",
        .start_text = "{}: naprawianie pozycji {} faktur ({})",
        .end_text = "{}: naprawiono {}/{} faktur",
        .log_only_with_rows = true,
    };
    // The query merely finds candidates. replace_line_items compares them with the document and
    // answers false where its lines are zero too.
    run_pass(pool, spec, version, [&](std::int64_t id, const invoice_xml::ParsedInvoice& parsed) {
        return replace_line_items(pool, id, parsed);
    });
}

void backfill_payment_method_from_xml(const db::Pool& pool, std::optional<std::int64_t> version) {
    // Takes invoices with method 'other' whose description is missing or says 'kompensata',
    // whatever its ASCII letter case and surrounding spaces. Another description, even an empty
    // one, keeps the invoice out.
    const PassSpec spec{
        .key = kPaymentMethodKey,
        .label = "Backfill payment_method",
        .base_query = "SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND payment_method = "
                      "'other' AND (payment_description IS NULL OR lower(trim(payment_description)) = "
                      "'kompensata')",
        .id_column = "id",
        .rows_error_text = "{}: nie udało się pobrać faktur: {}",
        .start_text = "{}: sprawdzanie {} faktur z xml_content ({})",
        .end_text = "{}: poprawiono {}/{} faktur",
    };
    run_pass(pool, spec, version, [&](std::int64_t id, const invoice_xml::ParsedInvoice& parsed) -> util::Result<bool> {
        // A document that names no method, or 'other' again, offers nothing better than the stored
        // value, so the row is left alone.
        if (!parsed.payment_method || *parsed.payment_method == "other") return false;
        auto ok = on_connection(pool, [&](db::Connection& c) {
            // Overwrites without COALESCE, because the column is not NULL here: it holds the
            // 'other' that is being replaced.
            auto st = c.prepare("UPDATE invoices SET payment_method = ? WHERE id = ?");
            st->bind(1, *parsed.payment_method);
            st->bind(2, id);
            st->exec();
        });
        if (!ok) return std::unexpected(fmt::format("błąd aktualizacji faktury id={}: {}", id, ok.error()));
        return true;
    });
}

void backfill_payment_adjustments_from_xml(const db::Pool& pool, std::optional<std::int64_t> version) {
    // The LIKE is a cheap text test that spares parsing documents without the element. Leaving out
    // what stands before the name lets it match a closing tag or one with a namespace prefix.
    // Invoices that already have adjustments are excluded, so theirs are not stored a second time.
    const PassSpec spec{
        .key = kAdjustmentsKey,
        .label = "Backfill Rozliczenie",
        .base_query = "SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND xml_content LIKE "
                      "'%Rozliczenie>%' AND NOT EXISTS (SELECT 1 FROM invoice_payment_adjustments a WHERE "
                      "a.invoice_id = invoices.id)",
        .id_column = "id",
        .rows_error_text = "{}: nie udało się pobrać faktur: {}",
        .start_text = "{}: sprawdzanie {} faktur z xml_content ({})",
        .end_text = "{}: uzupełniono {}/{} faktur",
    };
    run_pass(pool, spec, version, [&](std::int64_t id, const invoice_xml::ParsedInvoice& parsed) -> util::Result<bool> {
        // The amount due alone is reason enough to store: a document with no adjustments but with
        // that amount goes on with an empty list.
        if (parsed.payment_adjustments.empty() && !parsed.amount_due) return false;
        std::vector<db::models::PaymentAdjustment> items;
        items.reserve(parsed.payment_adjustments.size());
        for (const auto& a : parsed.payment_adjustments) items.push_back({a.kind, a.amount, a.reason, a.origin});

        auto conn = pool.acquire();
        if (!conn) return std::unexpected(fmt::format("błąd transakcji id={}: {}", id, conn.error()));
        // store_parsed works inside this transaction and reports by result, not by exception, so
        // the steps are written out here without on_connection. Any return before the commit drops
        // what was stored for this invoice.
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(fmt::format("błąd transakcji id={}: {}", id, tx.error()));
        if (auto ok = db::payment_adjustments::store_parsed(**conn, id, items, parsed.amount_due); !ok)
            return std::unexpected(ok.error());
        if (auto ok = tx->commit(); !ok)
            return std::unexpected(fmt::format("błąd zatwierdzania id={}: {}", id, ok.error()));
        return true;
    });
}

// ------------------------------------------------------------------ maintenance

void normalize_unrepairable_recurring_other(const db::Pool& pool) {
    // Clears the method 'other' from recurring schedules that have nothing to explain it, once per
    // database. The order is check, update, mark: a failed update returns before the mark is
    // written, so the next start repeats it.
    auto log = util::log::get(kMaintenanceTarget);
    bool done = false;
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            auto st = c.prepare("SELECT 1 FROM _migrations WHERE name = ?");
            st->bind(1, kRecurringOtherKey);
            done = st->executeStep();
        });
        !ok) {
        // Unlike the numbering periods, this fix-up stops when its mark cannot be read, before
        // changing anything.
        log->warn("Normalizacja 'other' w harmonogramach: nie udało się sprawdzić flagi: {}", ok.error());
        return;
    }
    if (done) return;
    int changed = 0;
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            // A description, or a bank account of kind 'other' in the same company, justifies the
            // method and keeps it. An account of another kind or another company does not. The
            // separate IS NULL test is needed because in SQL NULL NOT IN (a non-empty list) is
            // NULL, not true, and such rows would be missed.
            auto st = c.prepare(
                "UPDATE recurring_invoices SET payment_method = NULL WHERE payment_method = 'other' AND "
                "(payment_description IS NULL OR trim(payment_description) = '') AND (bank_account_id IS NULL OR "
                "bank_account_id NOT IN ( SELECT id FROM bank_accounts WHERE kind = 'other' AND company_id = "
                "recurring_invoices.company_id))");
            // exec returns the number of rows changed, which decides whether the message below is
            // logged.
            changed = st->exec();
        });
        !ok) {
        log->warn("Normalizacja 'other' w harmonogramach: błąd zapisu, flaga nie zapisana: {}", ok.error());
        return;
    }
    if (changed > 0)
        log->info("Normalizacja 'other' w harmonogramach: {} wierszy bez opisu i bez pozycji other -> NULL (przelew)",
                  changed);
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            auto st = c.prepare("INSERT INTO _migrations (name) VALUES (?)");
            st->bind(1, kRecurringOtherKey);
            st->exec();
        });
        !ok) {
        log->warn("Normalizacja 'other' w harmonogramach: nie udało się zapisać flagi: {}", ok.error());
    }
}

void backfill_verification_code_from_xml(const db::Pool& pool, records::KsefEnvironment env) {
    // Leaves no mark: the pending query is the state. An invoice drops out of it once both columns
    // are filled, while a skipped one is still found at the next start.
    auto log = util::log::get(kMaintenanceTarget);
    struct Row {
        std::int64_t id;
        std::int64_t company_id;
        std::string ksef_number;
        std::string issue_date;
    };
    // Complete rows, and rows that cannot be completed, never have their XML read.
    std::vector<Row> rows;
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            // Reads four short columns and no document, so the list stays small however large the
            // stored XML is. The column numbers below follow the order in
            // kVerificationPendingQuery.
            auto st = c.prepare(kVerificationPendingQuery);
            while (st->executeStep())
                rows.push_back({st->getColumn(0).getInt64(), st->getColumn(1).getInt64(), st->getColumn(2).getString(),
                                st->getColumn(3).getString()});
        });
        !ok) {
        log->warn("Backfill verification_code: nie udało się pobrać faktur: {}", ok.error());
        return;
    }
    if (rows.empty()) return;

    std::size_t completed = 0;
    for (const auto& row : rows) {
        const auto nip = ksef::seller_nip_from_ksef_number(row.ksef_number);
        // A trial run: the link is built and thrown away just to learn whether the number and the
        // date can be used, before the document is loaded.
        if (!nip || !ksef::build_qr_url(env, *nip, row.issue_date, "")) {
            log->warn("Backfill verification_code: faktura id={} pominięta, numer KSeF '{}' bez NIP-u albo data '{}' "
                      "spoza YYYY-MM-DD",
                      row.id, row.ksef_number, row.issue_date);
            continue;
        }
        auto xml = load_xml(pool, row.id);
        if (!xml) {
            log->warn("Backfill verification_code: faktura id={}: {}", row.id, xml.error());
            continue;
        }
        // Two levels: the outer result says whether the read worked, the inner one whether there
        // was a document. A missing document is passed over without a warning.
        const auto& stored = *xml;
        if (!stored) continue;
        const auto& text = *stored;
        // The bytes are handed over exactly as stored, without conversion. The span points into
        // the text held by xml, which has to live until the call returns.
        auto verification = ksef::local_verification(
            env, row.ksef_number, row.issue_date,
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!verification) {
            log->warn("Backfill verification_code: faktura id={} pominięta, numer KSeF '{}' bez NIP-u albo data '{}' "
                      "spoza YYYY-MM-DD",
                      row.id, row.ksef_number, row.issue_date);
            continue;
        }
        auto ok = on_connection(pool, [&](db::Connection& c) {
            // The query also brings rows where one of the two columns is filled. COALESCE keeps
            // that one: an invoice with a code but no link gets just the link.
            auto st = c.prepare(
                "UPDATE invoices SET verification_code = COALESCE(verification_code, ?), qr_code_url = "
                "COALESCE(qr_code_url, ?) WHERE id = ? AND company_id = ? AND document_kind = 'invoice'");
            st->bind(1, verification->verification_code);
            st->bind(2, verification->url);
            st->bind(3, row.id);
            st->bind(4, row.company_id);
            st->exec();
        });
        if (!ok) {
            log->warn("Backfill verification_code: faktura id={}: {}", row.id, ok.error());
            continue;
        }
        // Reached after a successful update, so skipped rows show in the summary: 10 found and 2
        // skipped logs 8 of 10.
        ++completed;
    }
    log->info("Backfill verification_code: uzupełniono {} z {} faktur", completed, rows.size());
}

// ------------------------------------------------------------------ opening

bool startup_fixups_pending(const db::Pool& pool, std::optional<std::int64_t> version) {
    // Each term is what the fix-up itself checks before it does anything.
    const std::string sql = fmt::format(
        "SELECT NOT EXISTS (SELECT 1 FROM app_preferences WHERE key = ?1) "
        "OR (SELECT COUNT(DISTINCT name) FROM _migrations WHERE name IN (?2, ?3, ?4, ?5, ?6)) < 5 "
        "OR EXISTS (SELECT 1 FROM xml_backfill_parse_failures WHERE backfill IN (?2, ?3, ?4, ?5) AND {}) "
        "OR EXISTS ({})",
        version ? "app_version < ?7" : "1", kVerificationPendingQuery);
    // The answer leans towards true, because a needless run costs a few checks while a wrong false
    // would leave data unrepaired.
    bool pending = true;
    if (auto ok = on_connection(pool, [&](db::Connection& c) {
            // Any one term suffices. Four of the five names in _migrations give 4 < 5, so there is
            // work. A parse failure counts when an older version recorded it: one from version 41
            // is due under 42 but not under 41.
            auto st = c.prepare(sql);
            st->bind(1, kSequencePeriodsDone);
            st->bind(2, kXmlFieldsKey);
            st->bind(3, kGrossLinesKey);
            st->bind(4, kPaymentMethodKey);
            st->bind(5, kAdjustmentsKey);
            st->bind(6, kRecurringOtherKey);
            // ?7 is in the text just when a version was given; binding it otherwise would be an
            // index out of range. Without a version any recorded failure of the four XML passes
            // counts.
            if (version) st->bind(7, *version);
            pending = !st->executeStep() || st->getColumn(0).getInt() != 0;
        });
        !ok) {
        // The fix-ups check and report for themselves.
        util::log::get(kMaintenanceTarget)->debug("Sprawdzenie napraw przy starcie nie powiodło się: {}", ok.error());
        return true;
    }
    return pending;
}

void run_startup_fixups(const db::Pool& pool, records::KsefEnvironment env, std::optional<std::int64_t> version,
                        std::chrono::year_month_day today) {
    // An up-to-date file (every start after the first) answers in one statement.
    if (!startup_fixups_pending(pool, version)) return;
    // All seven are called even if a single one is pending; those already done see it from their
    // own check and return.
    init_sequence_periods_at(pool, today);
    backfill_parsed_xml_fields(pool, version);
    backfill_gross_only_line_items(pool, version);
    // Comes after the first XML pass, which can fill payment_description. This pass then judges an
    // invoice with method 'other' by the description just restored, not by a missing one.
    backfill_payment_method_from_xml(pool, version);
    backfill_payment_adjustments_from_xml(pool, version);
    normalize_unrepairable_recurring_other(pool);
    backfill_verification_code_from_xml(pool, env);
}

util::Result<db::Pool> open_environment_pool(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    auto pool = db::create_pool(data_dir, env);
    if (!pool) return pool;
    // The repairs and both clean-ups finish on the new pool before it is returned, so the caller
    // does not see the data in between.
    run_startup_fixups(*pool, env, APP_VERSION_CODE, commands::recurring::local_today());
    backup::clean_interrupted_work(*pool, data_dir);
    commands::files::remove_partial_copies(*pool, data_dir);
    return pool;
}

}  // namespace fakton::startup_fixups
