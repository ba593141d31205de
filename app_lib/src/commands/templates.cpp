/*
 * Reads, creates, updates and deactivates a company's invoice templates in SQLite, where a
 * template is one main row plus ordered bank account references and additional subjects in tables
 * of their own. Both writes run their checks first and take a write connection only afterwards, so
 * a refused payload changes nothing. Create stores the row and its children in one transaction,
 * while update stores the row, then the subjects, then the references in separate steps. Both end
 * by reading the template back, so the caller gets what the database holds. Errors travel as text
 * in util::Result, and exceptions thrown by the statements are caught where they run and turned
 * into that form.
 */
#include "commands/templates.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "commands/additional_subjects.hpp"
#include "commands/contractors.hpp"
#include "commands/invoices/create.hpp"
#include "db/bank_account_kinds.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "db/models/template_line.hpp"
#include "db/payment_adjustments.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::commands {

namespace {

using db::models::CreateInvoiceTemplatePayload;
using db::models::InvoiceTemplate;
using db::models::TemplateBankAccountRow;
using db::models::UpdateInvoiceTemplatePayload;
using records::InvoiceType;

constexpr const char* kLogTarget = "app_lib::commands::templates";
// One text for a template that is missing, inactive or owned by another company, so the reply does
// not tell these cases apart.
constexpr const char* kNotFound = "Szablon nie istnieje lub nie należy do aktywnej firmy";
// The validator uses this list both to test a type and to spell out the allowed codes in its
// refusal, so a type added here appears in the message as well, in this order.
constexpr std::array<InvoiceType, 3> kTemplateTypes{InvoiceType::VAT, InvoiceType::ADVANCE, InvoiceType::MARGIN};

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kLogTarget); }

// Without a value, the bind call that takes only an index stores SQL NULL. Indexes count from 1,
// as SQLite numbers its placeholders.
template <class T>
void bind_optional(SQLite::Statement& st, int index, const std::optional<T>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The active template row of the company, mapped; none when there is no such row.
util::Result<std::optional<InvoiceTemplate>> load_template_row(const db::Pool& pool, std::int64_t template_id,
                                                               std::int64_t company_id) {
    // The connection is held only until this function returns, so callers can acquire another one
    // for the child tables.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM invoice_templates WHERE id = ? AND company_id = ? AND is_active = 1");
        st->bind(1, template_id);
        st->bind(2, company_id);
        // No row is a success holding an empty optional, not an error; the callers turn it into
        // kNotFound. A failed query or a row that cannot be mapped takes the error path instead.
        if (!st->executeStep()) return std::optional<InvoiceTemplate>{};
        auto row = db::models::row_to_invoice_template(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        return std::optional<InvoiceTemplate>(std::move(*row));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The update request's value of a field that null clears: the given value or absence when
// the key was sent, the stored value when it was not.
template <class T>
std::optional<T> merge_clearable(const std::optional<std::optional<T>>& given, const std::optional<T>& stored) {
    // The outer optional says whether the key was sent, the inner one whether it carried a value.
    // With 14 stored, an unsent key gives 14, a sent null gives absence and a sent 30 gives 30.
    return given ? *given : stored;
}

}  // namespace

// Runs on the caller's connection, so within an open transaction it also sees that transaction's
// uncommitted rows. It filters by template id alone: checking the company and the active flag is
// left to the caller. A template without references gives an empty list.
util::Result<std::vector<TemplateBankAccountRow>> get_template_bank_accounts_conn(db::Connection& conn,
                                                                                  std::int64_t template_id) {
    try {
        auto st = conn.prepare(
            "SELECT bank_account_id, opis_rachunku FROM template_bank_accounts WHERE template_id = ? "
            "ORDER BY display_order ASC");
        st->bind(1, template_id);
        std::vector<TemplateBankAccountRow> rows;
        while (st->executeStep()) {
            auto row = db::models::row_to_template_bank_account(*st);
            // One unreadable row fails the whole read, so a caller never takes a shortened list
            // for the complete one.
            if (!row) return std::unexpected(std::move(row.error()));
            rows.push_back(std::move(*row));
        }
        return rows;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Takes its own connection for the length of the read. Code that already holds a connection or a
// transaction should call the _conn variant, since this one would read outside that transaction.
util::Result<std::vector<TemplateBankAccountRow>> get_template_bank_accounts(const db::Pool& pool,
                                                                             std::int64_t template_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return get_template_bank_accounts_conn(**conn, template_id);
}

// The main row comes first because it carries the company and active checks; the child reads below
// are given only the template id. Each step acquires its own connection, so the three reads are
// not one snapshot of the database.
util::Result<InvoiceTemplate> get_invoice_template_core(const db::Pool& pool, std::int64_t template_id,
                                                        std::int64_t company_id) {
    auto row = load_template_row(pool, template_id, company_id);
    if (!row) return std::unexpected(std::move(row.error()));
    auto& found = *row;
    if (!found) return std::unexpected(std::string(kNotFound));
    // Moves the template out of the loaded result, which is not used again; the two child lists
    // are then filled into this object.
    InvoiceTemplate t = std::move(*found);
    auto subjects = additional_subjects::get_template_additional_subjects(pool, template_id);
    if (!subjects) return std::unexpected(std::move(subjects.error()));
    t.additional_subjects = std::move(*subjects);
    auto accounts = get_template_bank_accounts(pool, template_id);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    t.bank_accounts = std::move(*accounts);
    return t;
}

// Collects the ids in name order, then loads each template through get_invoice_template_core, so a
// listed template has the same content as one read alone. The order of ids carries over to the
// result.
util::Result<std::vector<InvoiceTemplate>> list_invoice_templates_core(const db::Pool& pool, std::int64_t company_id) {
    std::vector<std::int64_t> ids;
    {  // the connection goes back before the per-template reads
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare(
                "SELECT id FROM invoice_templates WHERE company_id = ? AND is_active = 1 ORDER BY name");
            st->bind(1, company_id);
            while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    std::vector<InvoiceTemplate> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto t = get_invoice_template_core(pool, id, company_id);
        // The first template that cannot be read ends the listing with its error; no partial list
        // is returned.
        if (!t) return std::unexpected(std::move(t.error()));
        out.push_back(std::move(*t));
    }
    return out;
}

// A type on the list returns at once. The rest of the function only builds the refusal, which
// names the rejected code and joins the allowed ones with commas.
util::Result<void> validate_template_invoice_type(InvoiceType type) {
    for (InvoiceType allowed : kTemplateTypes)
        if (type == allowed) return {};
    std::string allowed_list;
    for (InvoiceType allowed : kTemplateTypes) {
        if (!allowed_list.empty()) allowed_list += ", ";
        allowed_list += invoice_type_to_db(allowed);
    }
    const std::string code(invoice_type_to_db(type));
    logger()->warn("Zapis szablonu odrzucony: typ faktury {} poza szablonem", code);
    return std::unexpected("Szablon nie obsługuje typu faktury " + code + ". Dozwolone typy: " + allowed_list + ".");
}

std::string_view invoice_type_to_db(InvoiceType type) { return records::to_code(type); }

// Both ends of the range are allowed: with a limit of 60, the values 0 and 60 pass while -1 and 61
// are refused. The limit is a parameter because it is a preference that the callers read from the
// database.
util::Result<void> validate_template_payment_days(std::optional<std::int32_t> days, std::int32_t max_days) {
    if (!days || (*days >= 0 && *days <= max_days)) return {};
    logger()->warn("Zapis szablonu odrzucony: termin płatności {} dni poza zakresem 0–{}", *days, max_days);
    return std::unexpected("Termin płatności w szablonie musi mieścić się w zakresie 0–" + std::to_string(max_days) +
                           " dni, podano: " + std::to_string(*days) + ". Granicę zmienisz w Ustawienia → Faktury.");
}

// Normalizes the description, gathers the kinds of the referenced positions and lets
// effective_payment_description_from_parts judge the combination. That call matters only for its
// error: the value handed back is the trimmed user text, never the effective one.
util::Result<std::optional<std::string>> validate_template_payment(
    const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& payment_method,
    const std::optional<std::string>& payment_description, std::span<const TemplateBankAccountRow> bank_accounts) {
    // Stays absent for a description that is missing or only whitespace, so a blank text is stored
    // as NULL and not as an empty string.
    std::optional<std::string> description;
    if (payment_description && !util::text_util::is_blank(*payment_description))
        description = std::string(util::text_util::trim(*payment_description));
    // Without a payment method there is no combination to judge, so the positions are not looked
    // up at all.
    if (!payment_method) return description;

    // Filled in the order of the references. That order has to be kept, because a derived
    // description comes from the first position that qualifies.
    std::vector<db::bank_account_kinds::PositionParts> positions;
    for (const auto& reference : bank_accounts) {
        // A reference may carry only its own description and no account id; there is then no row
        // to look up and nothing to add.
        if (!reference.bank_account_id) continue;
        const std::int64_t id = *reference.bank_account_id;
        // Acquired inside the loop, so each connection goes back before the next reference is
        // looked at.
        auto conn = pool.acquire();
        if (!conn)
            return std::unexpected("Nie udało się sprawdzić rodzaju pozycji " + std::to_string(id) + ": " + conn.error());
        try {
            // Deleted positions count: the template keeps pointing at them.
            auto st = (*conn)->prepare("SELECT kind, account_name, identifier FROM bank_accounts WHERE id = ? AND "
                                       "company_id = ?");
            st->bind(1, id);
            st->bind(2, company_id);
            // A reference to a row the company does not have is logged and skipped here, while
            // validate_template_references refuses it. The difference shows in an update that
            // leaves the references alone: the stored ones reach this check without passing
            // through the stricter one.
            if (!st->executeStep()) {
                logger()->warn("Szablon wskazuje pozycję bank_accounts id={}, której nie ma w firmie {} — pominięta "
                               "przy walidacji opisu płatności",
                               id, company_id);
                continue;
            }
            auto parts = db::bank_account_kinds::read_position_parts(*st);
            if (!parts)
                return std::unexpected("Nie udało się sprawdzić rodzaju pozycji " + std::to_string(id) + ": " +
                                       parts.error());
            positions.push_back(std::move(*parts));
        } catch (const std::exception& e) {
            return std::unexpected("Nie udało się sprawdzić rodzaju pozycji " + std::to_string(id) + ": " + e.what());
        }
    }

    // A view into the text held by description, which must stay unchanged until the call below has
    // returned.
    std::optional<std::string_view> given;
    if (description) given = *description;
    auto effective = db::bank_account_kinds::effective_payment_description_from_parts(*payment_method, given, positions);
    if (!effective) {
        logger()->warn("Zapis szablonu odrzucony: {}", effective.error());
        return std::unexpected(std::move(effective.error()));
    }
    // A derived description is derived again from the positions when an invoice is made.
    return description;
}

// Stops at the first refused line. The index is raised by one for the message, so lines[0] is
// reported as "Pozycja 1".
util::Result<void> validate_template_line_deposits(std::span<const db::models::TemplateLineItem> lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto valid = db::payment_adjustments::validate_deposit_per_unit("Pozycja " + std::to_string(i + 1),
                                                                        lines[i].deposit_per_unit);
        if (!valid) return valid;
    }
    return {};
}

// Looks up each given id together with the company id, so an id that exists only under another
// company counts as missing. An absent contractor and references without an account id are passed
// over, which also lets an update leave out what it has not changed.
util::Result<void> validate_template_references(const db::Pool& pool, std::int64_t company_id,
                                                std::optional<std::int64_t> contractor_id,
                                                std::span<const TemplateBankAccountRow> bank_accounts) {
    if (contractor_id) {
        auto contractor = get_contractor_core(pool, company_id, *contractor_id);
        if (!contractor) return std::unexpected(std::move(contractor.error()));
    }
    for (const auto& reference : bank_accounts) {
        if (!reference.bank_account_id) continue;
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare("SELECT 1 FROM bank_accounts WHERE id = ? AND company_id = ?");
            st->bind(1, *reference.bank_account_id);
            st->bind(2, company_id);
            if (!st->executeStep())
                return std::unexpected("Szablon wskazuje pozycję płatności o ID " +
                                       std::to_string(*reference.bank_account_id) + ", której nie ma w firmie");
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return {};
}

// Merges the payload over the stored row, checks the merged result and then writes the full set of
// columns. All checks come before the first write, so their refusals leave the template as it was.
// An error after the row update leaves that update in place.
util::Result<InvoiceTemplate> update_invoice_template_core(const db::Pool& pool, std::int64_t template_id,
                                                           std::int64_t company_id,
                                                           const UpdateInvoiceTemplatePayload& p) {
    auto loaded = load_template_row(pool, template_id, company_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const auto& found = *loaded;
    if (!found) return std::unexpected(std::string(kNotFound));
    const InvoiceTemplate& stored = *found;

    // Read before anything is written, because replacing the subjects would change the rows these
    // codes come from. The same set serves the validation here and the replacement at the end, so
    // both judge by the same codes.
    auto stored_codes = additional_subjects::stored_template_subject_country_codes(pool, template_id);
    if (!stored_codes) return std::unexpected(std::move(stored_codes.error()));
    if (p.additional_subjects) {
        auto valid = additional_subjects::validate_additional_subjects(
            *p.additional_subjects, additional_subjects::SubjectCountryMode::KeepStored, *stored_codes);
        if (!valid) return std::unexpected(std::move(valid.error()));
    }

    // A term is tested only when it changes, so one above a limit lowered later survives.
    const std::optional<std::int32_t> payment_days = merge_clearable(p.payment_days, stored.payment_days);
    // With 90 stored and the limit since lowered to 60, an update that omits the term or sends 90
    // again passes, while one that sends 75 is refused. Clearing the term also enters this branch
    // and passes, as an absent term is allowed.
    if (payment_days != stored.payment_days) {
        auto max_days = db::read_max_template_payment_days(pool);
        if (!max_days) return std::unexpected(std::move(max_days.error()));
        if (auto valid = validate_template_payment_days(payment_days, *max_days); !valid) return std::unexpected(valid.error());
    }

    // Tested only on a change, like the payment term, so resending the stored type is not refused.
    if (p.invoice_type && *p.invoice_type != stored.invoice_type) {
        if (auto valid = validate_template_invoice_type(*p.invoice_type); !valid) return std::unexpected(valid.error());
    }

    // Starting from a full copy means that whatever the payload does not mention keeps its stored
    // value. Fields merged with value_or can be replaced but not cleared; those merged with
    // merge_clearable can also be set to absent.
    InvoiceTemplate merged = stored;
    merged.name = p.name.value_or(stored.name);
    merged.currency_code = p.currency_code.value_or(stored.currency_code);
    merged.contractor_id = merge_clearable(p.contractor_id, stored.contractor_id);
    merged.payment_method = merge_clearable(p.payment_method, stored.payment_method);
    merged.payment_days = payment_days;
    merged.is_split_payment = p.is_split_payment.value_or(stored.is_split_payment);
    merged.is_paid = p.is_paid.value_or(stored.is_paid);
    // The test is for presence, not for truth: a sent false replaces a stored true. When the field
    // is not sent, the stored value stays, including the unset state.
    merged.use_iban = p.use_iban ? p.use_iban : stored.use_iban;
    merged.is_cash_accounting = p.is_cash_accounting.value_or(stored.is_cash_accounting);
    merged.is_self_billing = p.is_self_billing.value_or(stored.is_self_billing);
    merged.is_reverse_charge = p.is_reverse_charge.value_or(stored.is_reverse_charge);
    merged.invoice_type = p.invoice_type.value_or(stored.invoice_type);
    merged.margin_procedure_type = merge_clearable(p.margin_procedure_type, stored.margin_procedure_type);
    merged.issue_place = merge_clearable(p.issue_place, stored.issue_place);
    merged.notes = merge_clearable(p.notes, stored.notes);
    // The sent list replaces the stored lines as a whole; lines are not matched or merged one by
    // one.
    if (p.line_items) merged.line_items = *p.line_items;

    // A changed buyer and new positions must belong to this company.
    const std::optional<std::int64_t> new_contractor =
        merged.contractor_id != stored.contractor_id ? merged.contractor_id : std::nullopt;
    // Empty when the payload has no references, so the stored ones are not checked again. The span
    // only views the payload's list and copies nothing.
    const std::span<const TemplateBankAccountRow> new_positions =
        p.bank_accounts ? std::span<const TemplateBankAccountRow>(*p.bank_accounts)
                        : std::span<const TemplateBankAccountRow>();
    if (auto valid = validate_template_references(pool, company_id, new_contractor, new_positions); !valid)
        return std::unexpected(valid.error());

    merged.payment_description = merge_clearable(p.payment_description, stored.payment_description);
    // Method, description and positions are valid only in combination, so sending one of them
    // brings the check of all three. If only new positions arrive, they are judged with the stored
    // method and description. If none is sent, the stored description is written back exactly as
    // it was, without trimming.
    if (p.payment_method || p.payment_description || p.bank_accounts) {
        std::vector<TemplateBankAccountRow> stored_positions;
        // The stored references are needed only when the payload brings none; otherwise the check
        // must see the new list, since that is what will be stored.
        if (!p.bank_accounts) {
            auto read = get_template_bank_accounts(pool, template_id);
            if (!read) return std::unexpected(std::move(read.error()));
            stored_positions = std::move(*read);
        }
        auto description = validate_template_payment(pool, company_id, merged.payment_method,
                                                     merged.payment_description,
                                                     p.bank_accounts ? new_positions : stored_positions);
        if (!description) return std::unexpected(std::move(description.error()));
        // Takes the normalized text, so a description that was blank after trimming clears the
        // column.
        merged.payment_description = std::move(*description);
    } else {
        merged.payment_description = stored.payment_description;
    }

    // Runs on the merged lines, so stored lines are tested again even when the payload does not
    // touch them. This differs from the term and the type, which are tested only on a change.
    if (auto valid = validate_template_line_deposits(merged.line_items); !valid) return std::unexpected(valid.error());
    const std::string lines_json = db::models::line_items_to_json(merged.line_items);

    {
        // The enclosing block returns this connection to the pool before the steps below acquire
        // theirs.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // The bind numbers follow the order of the placeholders: 1 to 17 are the assigned
            // columns, 18 and 19 the WHERE values. A column added in the middle shifts every
            // number after it. The timestamp is set by SQLite itself and takes no placeholder.
            auto st = (*conn)->prepare(
                "UPDATE invoice_templates SET name=?, currency_code=?, contractor_id=?, payment_method=?, "
                "payment_description=?, payment_days=?, is_split_payment=?, is_paid=?, use_iban=?, "
                "is_cash_accounting=?, is_self_billing=?, is_reverse_charge=?, invoice_type=?, "
                "margin_procedure_type=?, issue_place=?, notes=?, line_items_json=?, updated_at=datetime('now') "
                "WHERE id=? AND company_id=?");
            st->bind(1, merged.name);
            st->bind(2, merged.currency_code);
            bind_optional(*st, 3, merged.contractor_id);
            bind_optional(*st, 4, merged.payment_method);
            bind_optional(*st, 5, merged.payment_description);
            bind_optional(*st, 6, merged.payment_days);
            st->bind(7, merged.is_split_payment ? 1 : 0);
            st->bind(8, merged.is_paid ? 1 : 0);
            // Three states are stored: 1, 0 and NULL for unset, so an unset preference is not
            // turned into a plain no.
            if (merged.use_iban)
                st->bind(9, *merged.use_iban ? 1 : 0);
            else
                st->bind(9);
            st->bind(10, merged.is_cash_accounting ? 1 : 0);
            st->bind(11, merged.is_self_billing ? 1 : 0);
            st->bind(12, merged.is_reverse_charge ? 1 : 0);
            st->bind(13, std::string(invoice_type_to_db(merged.invoice_type)));
            bind_optional(*st, 14, merged.margin_procedure_type);
            bind_optional(*st, 15, merged.issue_place);
            bind_optional(*st, 16, merged.notes);
            st->bind(17, lines_json);
            st->bind(18, template_id);
            st->bind(19, company_id);
            // SQLite counts a matched row as changed even when the new values equal the old ones.
            // Zero therefore means that no row has this id and company, for example because it was
            // removed after the load above.
            if (st->exec() == 0) return std::unexpected(std::string(kNotFound));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    // Presence decides, not content: a sent empty list still goes to the replacement, and only an
    // unsent one leaves the subjects alone.
    if (p.additional_subjects) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("Nie udało się pobrać połączenia z bazą: " + conn.error());
        auto replaced = additional_subjects::replace_subjects_conn(
            **conn, additional_subjects::SubjectOwner::Template, template_id, *p.additional_subjects,
            additional_subjects::SubjectCountryMode::KeepStored, *stored_codes);
        if (!replaced) return std::unexpected(std::move(replaced.error()));
    }
    // A sent empty list removes all references, because the replacement deletes first and then has
    // nothing to insert.
    if (p.bank_accounts) {
        if (auto replaced = replace_template_bank_accounts(pool, template_id, *p.bank_accounts); !replaced)
            return std::unexpected(replaced.error());
    }
    return get_invoice_template_core(pool, template_id, company_id);
}

namespace {

// The references with display orders 0, 1, 2, … on the caller's transaction; `who` opens
// each error text.
util::Result<void> insert_template_bank_accounts_conn(db::Connection& conn, std::int64_t template_id,
                                                      std::span<const TemplateBankAccountRow> bank_accounts,
                                                      const std::string& who) {
    // An empty list does nothing and succeeds. On a failure the rows already inserted stay in the
    // open transaction, so the caller must return without committing to drop them.
    for (std::size_t i = 0; i < bank_accounts.size(); ++i) {
        try {
            auto ins = conn.prepare(
                "INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku) "
                "VALUES (?, ?, ?, ?)");
            ins->bind(1, template_id);
            // The list index becomes the display order, the column by which the references are
            // read back. The list order thus survives the round trip.
            ins->bind(2, static_cast<std::int64_t>(i));
            bind_optional(*ins, 3, bank_accounts[i].bank_account_id);
            bind_optional(*ins, 4, bank_accounts[i].opis_rachunku);
            ins->exec();
        } catch (const std::exception& e) {
            // The caller passes the opening text with its parenthesis still open, and the index
            // and the closing one are added here. The third reference of template 7 gives
            // "replace_template_bank_accounts(template_id=7, idx=2) INSERT: …".
            return std::unexpected(who + ", idx=" + std::to_string(i) + ") INSERT: " + e.what());
        }
    }
    return {};
}

}  // namespace

util::Result<void> replace_template_bank_accounts(const db::Pool& pool, std::int64_t template_id,
                                                  std::span<const TemplateBankAccountRow> bank_accounts) {
    // Left without a closing parenthesis on purpose: each error below closes it, and the insert
    // helper first adds the index of the failing row.
    const std::string who = "replace_template_bank_accounts(template_id=" + std::to_string(template_id);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(who + ") begin tx: " + conn.error());
    // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
    // up here and not halfway through the replacement. It is declared after the connection and so
    // ends before the connection is given back.
    auto tx = db::Transaction::immediate(**conn);
    if (!tx) return std::unexpected(who + ") begin tx: " + tx.error());
    try {
        // Deleting everything first lets the new rows be numbered from 0 again without meeting the
        // old ones. A return before the commit leaves the earlier references in force.
        auto del = (*conn)->prepare("DELETE FROM template_bank_accounts WHERE template_id = ?");
        del->bind(1, template_id);
        del->exec();
    } catch (const std::exception& e) {
        return std::unexpected(who + ") DELETE: " + e.what());
    }
    // Must run on this same connection: through another one the inserts would be outside the
    // transaction and would run into its write lock.
    if (auto inserted = insert_template_bank_accounts_conn(**conn, template_id, bank_accounts, who); !inserted)
        return inserted;
    if (auto committed = tx->commit(); !committed) return std::unexpected(who + ") commit: " + committed.error());
    return {};
}

// Checks the payload, opens one transaction for the row and its children, and reads the result
// back after the commit. An error from that last read comes when the template is already stored.
util::Result<InvoiceTemplate> create_invoice_template_core(const db::Pool& pool, std::int64_t company_id,
                                                           const CreateInvoiceTemplatePayload& p) {
    const std::string currency = p.currency_code.value_or("PLN");
    const InvoiceType type = p.invoice_type.value_or(InvoiceType::VAT);
    // Only a type that was sent needs the check; the VAT default is on the allowed list.
    if (p.invoice_type)
        if (auto valid = validate_template_invoice_type(type); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_template_line_deposits(p.line_items); !valid) return std::unexpected(valid.error());
    const std::string lines_json = db::models::line_items_to_json(p.line_items);

    // A template made from an invoice keeps the country codes stored on that invoice's subjects.
    additional_subjects::StoredCountryCodes stored_codes;
    if (p.derived_from_invoice_id) {
        auto source = invoices::source_document_country_codes(pool, *p.derived_from_invoice_id, company_id);
        if (!source) return std::unexpected(std::move(source.error()));
        stored_codes = std::move(source->subject_codes);
    }
    // Without stored codes there is nothing to keep, so the strict mode applies. That covers a
    // template not made from an invoice and also one whose source invoice yields no codes.
    const auto subject_mode = stored_codes.empty() ? additional_subjects::SubjectCountryMode::Strict
                                                   : additional_subjects::SubjectCountryMode::KeepStored;
    // The mode and the codes passed here are passed again to the insert below. The two calls must
    // agree, or subjects accepted here could be judged by another rule when they are written.
    if (auto valid = additional_subjects::validate_additional_subjects(p.additional_subjects, subject_mode, stored_codes);
        !valid)
        return std::unexpected(std::move(valid.error()));

    // There is no stored term to compare with, so each given one is tested. The limit is not read
    // when the term is absent.
    if (p.payment_days) {
        auto max_days = db::read_max_template_payment_days(pool);
        if (!max_days) return std::unexpected(std::move(max_days.error()));
        if (auto valid = validate_template_payment_days(p.payment_days, *max_days); !valid)
            return std::unexpected(valid.error());
    }
    // The same rule as an update: the buyer and the positions are the company's own.
    if (auto valid = validate_template_references(pool, company_id, p.contractor_id, p.bank_accounts); !valid)
        return std::unexpected(valid.error());
    // Runs after the reference check, so ids the company does not have have already been refused
    // and not merely skipped.
    auto description = validate_template_payment(pool, company_id, p.payment_method, p.payment_description,
                                                 p.bank_accounts);
    if (!description) return std::unexpected(std::move(description.error()));

    // The row, its subjects and its references commit together: a failed reference leaves
    // neither a listed template nor its name taken.
    std::int64_t template_id = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("Nie udało się pobrać połączenia z bazą: " + conn.error());
        // From here to the commit, every write has to use this connection. An early return ends
        // the block without a commit, and none of the rows remain.
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        try {
            auto st = (*conn)->prepare(
                "INSERT INTO invoice_templates (company_id, name, currency_code, contractor_id, payment_method, "
                "payment_description, payment_days, is_split_payment, is_paid, use_iban, is_cash_accounting, "
                "is_self_billing, is_reverse_charge, invoice_type, margin_procedure_type, issue_place, notes, "
                "line_items_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            st->bind(1, company_id);
            st->bind(2, p.name);
            st->bind(3, currency);
            bind_optional(*st, 4, p.contractor_id);
            bind_optional(*st, 5, p.payment_method);
            // The normalized description, not the payload's text: NULL when it was blank or
            // missing, even if a position supplies the effective one.
            bind_optional(*st, 6, *description);
            bind_optional(*st, 7, p.payment_days);
            // Flags that were not sent are stored as 0. The IBAN choice below is the exception and
            // keeps NULL for not sent.
            st->bind(8, p.is_split_payment.value_or(false) ? 1 : 0);
            st->bind(9, p.is_paid.value_or(false) ? 1 : 0);
            if (p.use_iban)
                st->bind(10, *p.use_iban ? 1 : 0);
            else
                st->bind(10);
            st->bind(11, p.is_cash_accounting.value_or(false) ? 1 : 0);
            st->bind(12, p.is_self_billing.value_or(false) ? 1 : 0);
            st->bind(13, p.is_reverse_charge.value_or(false) ? 1 : 0);
            st->bind(14, std::string(invoice_type_to_db(type)));
            bind_optional(*st, 15, p.margin_procedure_type);
            bind_optional(*st, 16, p.issue_place);
            bind_optional(*st, 17, p.notes);
            st->bind(18, lines_json);
            st->exec();
            // Must be read on the same connection and before the child rows go in, because SQLite
            // keeps only the id of the latest insert. Later it could return the id of a subject or
            // a reference instead of the template's.
            template_id = (*conn)->db().getLastInsertRowid();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        if (!p.additional_subjects.empty()) {
            auto inserted = additional_subjects::insert_subjects_conn(**conn, additional_subjects::SubjectOwner::Template,
                                                                      template_id, p.additional_subjects,
                                                                      subject_mode, stored_codes);
            if (!inserted) return std::unexpected(std::move(inserted.error()));
        }
        const std::string who = "create_invoice_template(template_id=" + std::to_string(template_id);
        // The error text already carries the template id, though after the rollback no row with
        // that id is left.
        if (auto inserted = insert_template_bank_accounts_conn(**conn, template_id, p.bank_accounts, who); !inserted)
            return std::unexpected(std::move(inserted.error()));
        if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    }
    // The transaction's connection has gone back with the end of the block, so the read can
    // acquire its own and sees the committed rows.
    return get_invoice_template_core(pool, template_id, company_id);
}

util::Result<void> delete_invoice_template_core(const db::Pool& pool, std::int64_t template_id,
                                                std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // The flag is set whatever its present value, so repeating the call on an inactive
        // template matches the row again and refreshes its timestamp.
        auto st = (*conn)->prepare(
            "UPDATE invoice_templates SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?");
        st->bind(1, template_id);
        st->bind(2, company_id);
        // Counts matched rows, so zero means that the id is unknown or belongs to another company.
        if (st->exec() == 0) return std::unexpected(std::string(kNotFound));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace fakton::commands
