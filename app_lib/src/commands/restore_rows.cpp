/*
 * Turns the records of a backup into INSERT statements with their values in column order, each run
 * later against a database connection. Products, templates, schedules and template subjects come
 * as loose JSON and are read field by field through RestoreRecord, while contractors and invoice
 * subjects come as typed models. Row ids and references go through an IdShift, which finds the id
 * a row gets in the target database or reports that it has none. VAT data and line items are
 * worked out first by their own functions, and the finished results are handed to the statement
 * builders. Whatever is dropped or replaced on the way becomes a warning or a note for the user,
 * and the rest of the record is still restored.
 */
#include "commands/restore_rows.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <set>

#include "commands/products.hpp"
#include "db/models/template_line.hpp"
#include "db/pool.hpp"
#include "util/json_input.hpp"
#include "util/text_util.hpp"

namespace fakton::commands {

namespace {

using nlohmann::json;

constexpr IntRange kNonNegativeInt32{0, std::numeric_limits<std::int32_t>::max()};
// An interval starts at 1 because the schedule's calendar rules give no date for a month step
// below one, and they take the value as a std::int32_t.
constexpr IntRange kPositiveInt32{1, std::numeric_limits<std::int32_t>::max()};
constexpr IntRange kDayOfMonth{1, 31};

// Gives null both for a missing key and for a record that is not an object. A key holding JSON
// null gives a pointer to that null, so callers can tell "missing" from "empty". The pointer leads
// into the record and must not be used after the record changes.
const json* member(const json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// How a line is named in a warning: its "name" when that is a text.
std::string line_name(const json& element, bool quoted) {
    const json* name = member(element, "name");
    if (name != nullptr && name->is_string()) {
        const auto& text = name->get_ref<const std::string&>();
        // A caller that writes its own quotation marks round the name passes false, otherwise the
        // marks would double.
        return quoted ? "\"" + text + "\"" : text;
    }
    return "bez nazwy";
}

// The columns templates and schedules end with, read alike: from is_cash_accounting on.
void push_invoice_settings_tail(RestoreRecord& r, std::string line_items_json, std::vector<RestoreValue>& v) {
    // The order here must match the last eleven columns of both INSERT texts. Templates push 11
    // values of their own before it, for 22 placeholders, and schedules push 24, for 35; a column
    // added here has to be added to both texts.
    v.push_back(value_of(r.flag("is_cash_accounting", false, false)));
    v.push_back(value_of(r.flag("is_self_billing", false, false)));
    v.push_back(value_of(r.flag("is_reverse_charge", false, false)));
    v.push_back(r.text("invoice_type", false, "VAT"));
    v.push_back(value_of(r.opt_text("margin_procedure_type")));
    v.push_back(value_of(r.opt_text("issue_place")));
    v.push_back(value_of(r.opt_text("notes")));
    // Moved rather than copied, as the text holds all lines of the record and can be large.
    v.emplace_back(std::move(line_items_json));
    v.push_back(value_of(r.flag("is_active", false, true)));
    v.push_back(value_of(r.opt_text("created_at")));
    v.push_back(value_of(r.opt_text("updated_at")));
}

}  // namespace

// Values are matched to placeholders by position alone, so the order of `values` is the order of
// the columns in `sql`. The ordinary binds copy texts into SQLite, so the returned statement does
// not depend on this object staying alive.
db::CachedStatement RestoreStatement::bind(db::Connection& conn) const {
    db::CachedStatement statement = conn.prepare(sql);
    int index = 1;
    for (const auto& value : values) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // An empty value is bound as SQL NULL explicitly; SQLiteCpp's one-argument bind
                // does that.
                if constexpr (std::is_same_v<V, std::monostate>)
                    statement->bind(index);
                else
                    statement->bind(index, v);
            },
            value);
        ++index;
    }
    return statement;
}

// Exceptions from preparing, binding or stepping end here as an error text, so callers deal with a
// Result and not with SQLiteCpp's exceptions.
util::Result<void> RestoreStatement::execute(db::Connection& conn) const {
    try {
        auto statement = bind(conn);
        // The values outlive the step here: a large text is bound in place, not copied once more.
        constexpr std::size_t kInPlace = std::size_t{1} << 20;
        // Texts of 1,048,576 bytes or more replace their earlier binding with a pointer into
        // `values`, which therefore must stay unchanged until the step is done. SQLite counts
        // parameters from 1, so values[0] belongs to parameter 1.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (const auto* text = std::get_if<std::string>(&values[i]); text != nullptr && text->size() >= kInPlace)
                statement->bindNoCopy(static_cast<int>(i + 1), *text);
        statement->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A deposit is accepted when it is finite, above zero and a whole number of hundredths. Zero is
// refused like a negative amount, and the callers then leave the deposit empty.
bool is_restorable_deposit(double amount) {
    if (!std::isfinite(amount) || amount <= 0.0) return false;
    const double cents = amount * 100.0;
    // The tolerance absorbs binary rounding: 0.29 times 100 is not exactly 29 but passes. 0.125
    // gives 12.5, which is 0.5 away from the rounded 13, and fails. An amount so large that the
    // product becomes infinite gives NaN here, and the comparison is false.
    return std::abs(cents - std::round(cents)) <= 0.000001;
}

// Settles the rate first, since whether an exemption basis may stay depends on it. The two early
// returns leave both exemption fields empty but keep the rate and the notes gathered so far.
RestoredProductVat restored_product_vat(const json& record) {
    RestoredProductVat out;
    // Named only in a note: most products have none.
    const auto s = [&record] { return "Produkt " + RestoreRecord::label_of(record); };
    const json* rate = member(record, "vat_rate");
    // The rate is a text such as "23" or "zw", so a JSON number does not count: a stored 8 becomes
    // "23", with a note quoting the 8.
    if (rate != nullptr && rate->is_string()) {
        out.vat_rate = rate->get<std::string>();
    } else {
        out.vat_rate = "23";
        const std::string f = field_name("vat_rate");
        if (rate == nullptr)
            out.notes.push_back(s() + ": w kopii brakuje pola " + f +
                                ", aplikacja przyjęła 23%. Sprawdź stawkę w katalogu produktów.");
        else if (rate->is_null())
            out.notes.push_back(s() + ": pole " + f +
                                " w kopii jest puste, aplikacja przyjęła 23%. Sprawdź stawkę w katalogu produktów.");
        else
            out.notes.push_back(s() + ": pole " + f +
                                " w kopii ma nieprawidłową wartość (w kopii: " + shorten(compact_json(*rate), 40) +
                                "), aplikacja przyjęła 23%. Sprawdź stawkę w katalogu produktów.");
    }

    std::optional<std::string> type;
    if (const json* t = member(record, "vat_exemption_reason_type"); t != nullptr && !t->is_null()) {
        // A type that is not a text is kept as its JSON text, so 7 becomes "7" and goes through
        // the same check as a written type. A blank text counts as no type at all.
        if (!t->is_string())
            type = compact_json(*t);
        else if (!util::text_util::is_blank(t->get_ref<const std::string&>()))
            type = t->get<std::string>();
    }

    std::optional<std::string> reason;
    const json* basis = member(record, "vat_exemption_reason");
    if (basis != nullptr && !basis->is_null()) {
        if (!basis->is_string()) {
            out.notes.push_back(s() + ": pole " + field_name("vat_exemption_reason") +
                                " w kopii ma nieprawidłową wartość (w kopii: " + shorten(compact_json(*basis), 40) +
                                "), aplikacja przywróciła produkt bez podstawy.");
            return out;
        }
        reason = basis->get<std::string>();
        // The trimmed copy serves the emptiness test and the notes only. A blank basis raises no
        // note, and the type is then not checked here either.
        const std::string r(util::text_util::trim(*reason));
        if (!r.empty()) {
            // The rate is tested before the type, so a basis on a product with another rate gets
            // one note about the rate and none about its type. This branch does not return: the
            // values still go through the normalization below.
            if (out.vat_rate != "zw") {
                out.notes.push_back(s() + ": aplikacja pominęła podstawę zwolnienia \"" + r +
                                    "\", bo dotyczy ona tylko stawki zw, a produkt ma stawkę " + out.vat_rate + ".");
            } else if (!validate_vat_exemption_reason_type(type)) {
                out.notes.push_back(s() + ": pole " + field_name("vat_exemption_reason_type") +
                                    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a given type is refused
                                    " w kopii ma nieznaną wartość \"" + *type +
                                    "\", więc aplikacja przywróciła produkt bez podstawy. Wpisz ją ponownie w "
                                    "katalogu produktów: \"" +
                                    r + "\".");
                // Returning here keeps the refused type away from normalize_vat_exemption; the
                // note carries the basis text so that the user can enter it again.
                return out;
            } else if (!type) {
                out.notes.push_back(s() + ": podstawa zwolnienia \"" + r +
                                    "\" nie miała typu, aplikacja przyjęła \"Ustawa o VAT\". Sprawdź typ w katalogu "
                                    "produktów.");
            }
        }
    }
    // Reached also when there is no basis or no type. The basis is passed on untrimmed, as the
    // copy holds it.
    std::tie(out.exemption_type, out.exemption_reason) = normalize_vat_exemption(out.vat_rate, type, reason);
    return out;
}

namespace {

// A reference of a loose record to another restored row; one the archive cannot follow is
// left empty with a warning.
RestoreValue reference(RestoreRecord& r, std::string_view key, const IdShift& shift) {
    // No id means there is nothing to follow, so the column becomes NULL without a warning from
    // this function. The warning below is for an id that is present but has no target row.
    const auto id = r.opt_int(key, kAnyInt);
    if (!id) return std::monostate{};
    if (const auto target = shift.of(*id)) return *target;
    r.warn(key, Problem::Invalid, "aplikacja zostawiła pole puste, bo kopia nie zawiera wskazanego wiersza",
           member(r.record(), key));
    return std::monostate{};
}

}  // namespace

// `vat` has to come from restored_product_vat for the same record: this function does not read the
// VAT fields and does not pass on the notes in `vat`.
RestoreStatement product_import_query(const json& record, std::int64_t company_id, const RestoredProductVat& vat,
                                      RestoreWarnings& warnings, const RestoreIds& ids) {
    RestoreRecord r(RestoreRecord::label_of(record), record, warnings, RestoreSection::Products);
    RestoreValue deposit = std::monostate{};
    // An amount that cannot be restored costs the product only its deposit. For example 0.125 is
    // warned about and stored as NULL, while the other columns are filled as usual.
    if (const auto amount = r.opt_number("deposit_per_unit")) {
        if (is_restorable_deposit(*amount))
            deposit = *amount;
        else
            r.warn("deposit_per_unit", Problem::Invalid, "aplikacja pominęła kaucję, produkt zostaje bez niej",
                   member(record, "deposit_per_unit"));
    }
    RestoreStatement st{
        "INSERT INTO products (id, company_id, name, unit, unit_net_price, quantity, vat_rate, pkwiu, gtu_code, "
        "cn_code, currency_code, discount_percent, description, vat_exemption_reason_type, vat_exemption_reason, "
        "deposit_per_unit, notes, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?)",
        {}};
    // Each push fills the next placeholder, so the pushes below follow the column list of the
    // INSERT one by one.
    auto& v = st.values;
    v.push_back(ids.products.bind(r.opt_int("id", kAnyInt)));
    v.push_back(company_id);
    v.push_back(value_of(r.opt_text("name")));
    v.push_back(value_of(r.opt_text("unit")));
    v.push_back(r.number("unit_net_price", false, 0.0));
    v.push_back(value_of(r.opt_number("quantity")));
    v.push_back(vat.vat_rate);
    v.push_back(value_of(r.opt_text("pkwiu")));
    v.push_back(value_of(r.opt_text("gtu_code")));
    v.push_back(value_of(r.opt_text("cn_code")));
    v.push_back(r.text("currency_code", false, "PLN"));
    v.push_back(value_of(r.opt_number("discount_percent")));
    v.push_back(value_of(r.opt_text("description")));
    v.push_back(value_of(vat.exemption_type));
    v.push_back(value_of(vat.exemption_reason));
    v.push_back(deposit);
    v.push_back(value_of(r.opt_text("notes")));
    v.push_back(value_of(r.flag("is_active", false, true)));
    v.push_back(value_of(r.opt_text("created_at")));
    v.push_back(value_of(r.opt_text("updated_at")));
    return st;
}

// Rebuilds the line items as one compact JSON array, leaving out lines that do not read as
// TemplateLineItem. The result is always an array, "[]" when no line is left. `changed` tells that
// the text is not a full copy of what was archived.
RestoredLines restored_line_items_json(const json& record, RestoreSection section, RestoreWarnings& warnings,
                                       std::size_t room) {
    RestoreRecord r(RestoreRecord::label_of(record), record, warnings, section);
    const json* copy = member(record, "line_items");
    const auto elements = r.list("line_items", false);
    RestoredLines out;
    // A missing or non-array list counts as changed even though no single line was refused; an
    // archived empty array does not.
    out.changed = copy == nullptr || !copy->is_array();
    // The kept lines' compact text, line by line: a copy of them all is never held beside the record.
    std::string kept;
    // `room` only reserves memory, so a wrong estimate costs reallocations and does not alter the
    // result.
    kept.reserve(room);
    kept += '[';
    std::size_t position = 0;
    for (const json& element : elements) {
        ++position;
        // The typed value serves only as a check and is dropped. What gets stored is the original
        // element, so fields that TemplateLineItem does not have are not lost by a round trip
        // through it.
        if (auto line = records::read_json_value<db::models::TemplateLineItem>(element); !line) {
            r.invalid_entry("line_items",
                            "pozycja " + line_name(element, true) + ": " + describe_item_error(line.error()),
                            "aplikacja pominęła tę pozycję");
            out.changed = true;
            continue;
        }
        json restored = element;
        // Indexing a JSON object with a missing key adds that key as null. Null is not a number,
        // so such a line falls through to the branch that erases the key again. A line with a
        // refused deposit stays, with the deposit set to null.
        if (json* deposit = restored.is_object() ? &restored["deposit_per_unit"] : nullptr;
            deposit != nullptr && deposit->is_number() && !is_restorable_deposit(deposit->get<double>())) {
            r.invalid_entry("line_items",
                            "pozycja \"" + line_name(element, false) + "\": kaucja za sztukę " + compact_json(*deposit),
                            "aplikacja pominęła kaucję tej pozycji");
            *deposit = nullptr;
            out.changed = true;
        } else if (restored.is_object() && !element.contains("deposit_per_unit")) {
            restored.erase("deposit_per_unit");  // the lookup above must not add the key
        }
        // The opening bracket is already there, so a length above 1 means that a line was written
        // before. Testing the length and not the loop position keeps the commas right when the
        // first lines were skipped.
        if (kept.size() > 1) kept += ',';
        kept += compact_json(restored);
    }
    kept += ']';
    out.json = std::move(kept);
    return out;
}

// `line_items_json` is stored as given, so it should already be the text made by
// restored_line_items_json; this function does not look at the record's own "line_items".
RestoreStatement template_import_query(const json& record, std::int64_t company_id, std::string line_items_json,
                                       RestoreWarnings& warnings, const RestoreIds& ids) {
    RestoreRecord r(RestoreRecord::label_of(record), record, warnings, RestoreSection::Templates);
    RestoreStatement st{
        "INSERT INTO invoice_templates (id, company_id, name, currency_code, contractor_id, payment_method, "
        "payment_description, payment_days, is_split_payment, is_paid, use_iban, is_cash_accounting, "
        "is_self_billing, is_reverse_charge, invoice_type, margin_procedure_type, issue_place, notes, "
        "line_items_json, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?)",
        {}};
    auto& v = st.values;
    v.push_back(ids.templates.bind(r.opt_int("id", kAnyInt)));
    v.push_back(company_id);
    v.push_back(value_of(r.opt_text("name")));
    v.push_back(r.text("currency_code", false, "PLN"));
    v.push_back(reference(r, "contractor_id", ids.contractors));
    v.push_back(value_of(r.opt_text("payment_method")));
    v.push_back(value_of(r.opt_text("payment_description")));
    v.push_back(value_of(r.opt_int("payment_days", kNonNegativeInt32)));
    v.push_back(value_of(r.flag("is_split_payment", false, false)));
    v.push_back(value_of(r.flag("is_paid", true, false)));
    v.push_back(value_of(r.opt_flag("use_iban")));
    push_invoice_settings_tail(r, std::move(line_items_json), v);
    return st;
}

// Restores the schedule's progress along with its rule: the count of generated occurrences, the
// next date and the last generated invoice are taken from the copy and not recomputed here.
RestoreStatement recurring_import_query(const json& record, std::int64_t company_id, std::string line_items_json,
                                        bool items_changed, RestoreWarnings& warnings, const RestoreIds& ids) {
    RestoreRecord r(RestoreRecord::label_of(record), record, warnings, RestoreSection::Recurring);
    std::string mode = r.text("mode", false, "draft");
    // A schedule whose lines or deposits differ from the copy must not go on in its old mode, so
    // any mode but "draft" is replaced and the user is told. A schedule already in draft stays as
    // it is, without this warning.
    if (items_changed && mode != "draft") {
        warnings.push("Faktura cykliczna " + r.label() +
                      ": nie wszystkie pozycje (albo ich kaucje) z kopii dało się przywrócić, więc aplikacja "
                      "przełączyła ją w tryb szkicu. Sprawdź pozycje przed kolejną fakturą.");
        mode = "draft";
    }
    RestoreStatement st{
        "INSERT INTO recurring_invoices (id, company_id, name, interval_type, interval_value, day_of_month, "
        "day_of_week, prefer_business_day, end_date, max_occurrences, occurrences_generated, next_occurrence_date, "
        "last_generated_at, last_generated_invoice_id, status, mode, contractor_id, bank_account_id, currency_code, "
        "payment_method, payment_description, payment_days, is_split_payment, use_iban, is_cash_accounting, "
        "is_self_billing, is_reverse_charge, invoice_type, margin_procedure_type, issue_place, notes, "
        "line_items_json, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {}};
    auto& v = st.values;
    v.push_back(ids.recurring.bind(r.opt_int("id", kAnyInt)));
    v.push_back(company_id);
    v.push_back(value_of(r.opt_text("name")));
    v.push_back(r.text("interval_type", false, "monthly"));
    v.push_back(r.integer("interval_value", false, 1, kPositiveInt32));
    v.push_back(r.integer("day_of_month", false, 1, kDayOfMonth));
    v.push_back(value_of(r.opt_int("day_of_week", kInt32)));
    v.push_back(value_of(r.flag("prefer_business_day", false, true)));
    v.push_back(value_of(r.opt_text("end_date")));
    v.push_back(value_of(r.opt_int("max_occurrences", kAnyInt)));
    v.push_back(r.integer("occurrences_generated", false, 0, kAnyInt));
    v.push_back(value_of(r.opt_text("next_occurrence_date")));
    v.push_back(value_of(r.opt_text("last_generated_at")));
    // The invoice is looked up through `ids.invoices`; when the shift finds no target for it, the
    // column is left NULL with a warning and the schedule is still restored.
    v.push_back(reference(r, "last_generated_invoice_id", ids.invoices));
    v.push_back(r.text("status", false, "active"));
    v.push_back(mode);
    v.push_back(reference(r, "contractor_id", ids.contractors));
    v.push_back(reference(r, "bank_account_id", ids.bank_accounts));
    v.push_back(r.text("currency_code", false, "PLN"));
    v.push_back(value_of(r.opt_text("payment_method")));
    v.push_back(value_of(r.opt_text("payment_description")));
    v.push_back(value_of(r.opt_int("payment_days", kInt32)));
    v.push_back(value_of(r.flag("is_split_payment", false, false)));
    v.push_back(value_of(r.opt_flag("use_iban")));
    push_invoice_settings_tail(r, std::move(line_items_json), v);
    return st;
}

// `template_id` is bound as given, so it must already be the id of the restored template row. The
// label comes from the caller, unlike in the other loose builders, which derive it from the
// record.
RestoreStatement template_subject_import_query(const json& subject, std::int64_t template_id, std::string label,
                                               RestoreWarnings& warnings, const RestoreIds& ids) {
    RestoreRecord r(std::move(label), subject, warnings, RestoreSection::TemplateSubjects);
    RestoreStatement st{
        "INSERT INTO template_additional_subjects (id, template_id, contractor_id, name, short_name, nip, "
        "tax_id_type, tax_id_value, country_code, street, building_number, apartment_number, postal_code, city, "
        "address_line1, address_line2, rola, rola_inna, opis_roli, udzial, nr_klienta, sort_order) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {}};
    auto& v = st.values;
    v.push_back(ids.template_subjects.bind(r.opt_int("id", kAnyInt)));
    v.push_back(template_id);
    v.push_back(reference(r, "contractor_id", ids.contractors));
    v.push_back(value_of(r.opt_text("name")));
    v.push_back(value_of(r.opt_text("short_name")));
    v.push_back(value_of(r.opt_text("nip")));
    v.push_back(r.text("tax_id_type", false, "NIP"));
    v.push_back(value_of(r.opt_text("tax_id_value")));
    v.push_back(r.text("country_code", false, "PL"));
    // The keys are listed in the order of their columns, because each one takes the next
    // placeholder.
    for (const char* key :
         {"street", "building_number", "apartment_number", "postal_code", "city", "address_line1", "address_line2"})
        v.push_back(value_of(r.opt_text(key)));
    v.push_back(r.integer("rola", false, 1, kAnyInt));
    for (const char* key : {"rola_inna", "opis_roli", "udzial", "nr_klienta"}) v.push_back(value_of(r.opt_text(key)));
    v.push_back(r.integer("sort_order", false, 0, kAnyInt));
    return st;
}

// Uses the subject's own invoice_id without shifting it, so it fits only where the invoice keeps
// that id in the target database; otherwise the overload with an explicit id is needed.
RestoreStatement invoice_subject_import_query(const db::models::AdditionalSubject& s, const RestoreIds& ids) {
    return invoice_subject_import_query(s, s.invoice_id, ids);
}

// The subject's id and contractor go through `ids`, the invoice id does not. A contractor that the
// shift cannot follow becomes NULL here without a warning, since this builder has no warnings to
// write to.
RestoreStatement invoice_subject_import_query(const db::models::AdditionalSubject& s, std::int64_t invoice_id,
                                              const RestoreIds& ids) {
    return RestoreStatement{
        "INSERT INTO invoice_additional_subjects (id, invoice_id, contractor_id, name, short_name, nip, "
        "tax_id_type, tax_id_value, country_code, street, building_number, apartment_number, postal_code, city, "
        "address_line1, address_line2, rola, rola_inna, opis_roli, udzial, nr_klienta, sort_order) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {ids.invoice_subjects.bind(s.id),
         invoice_id,
         ids.contractors.bind(s.contractor_id),
         s.name,
         value_of(s.short_name),
         value_of(s.nip),
         s.tax_id_type,
         value_of(s.tax_id_value),
         s.country_code,
         value_of(s.street),
         value_of(s.building_number),
         value_of(s.apartment_number),
         value_of(s.postal_code),
         value_of(s.city),
         value_of(s.address_line1),
         value_of(s.address_line2),
         s.rola,
         value_of(s.rola_inna),
         value_of(s.opis_roli),
         value_of(s.udzial),
         value_of(s.nr_klienta),
         s.sort_order}};
}

// Stops at the first element that is not an object and names its place counted from 1. Elements
// before it have already been changed by then, so the list should not be used after a failure.
util::Result<void> sanitize_contractor_values(std::vector<json>& values, RestoreWarnings& warnings) {
    std::size_t n = 0;
    for (json& element : values) {
        ++n;
        if (!element.is_object())
            return std::unexpected("Nieprawidłowe dane kontrahentów: element " + std::to_string(n) +
                                   " nie jest obiektem");
        sanitize_contractor_value(element, warnings);
    }
    return {};
}

// Puts usable values into three fields before the strict typed reader sees them, so that a bad
// flag or language does not cost the whole import. The element must be an object, which
// sanitize_contractor_values checks first: nlohmann's indexing by key throws on an array or a
// plain value.
void sanitize_contractor_value(json& element, RestoreWarnings& warnings) {
    RestoreRecord r(RestoreRecord::label_of(element), element, warnings, RestoreSection::Contractors);
    const bool is_jst = r.flag("is_jst", true, false);
    const bool is_gv = r.flag("is_gv", true, false);
    std::string language = r.choice("email_language", true, "pl", [](std::string_view code) {
        return code == "pl" || code == "en" || code == "de";
    });
    // The fields are written back even when they were fine or missing, so afterwards the element
    // holds all three. All reads come before the first write.
    element["is_jst"] = is_jst;
    element["is_gv"] = is_gv;
    element["email_language"] = std::move(language);
}

// Parses the text twice: once into a JsonDocument for the limit on values, trailing text and
// repeated keys, then into the plain value that is returned.
util::Result<json> parse_record_text(std::string_view text, std::size_t expected_values) {
    {
        // Checked first and gone before the plain value is built: the two never take memory at once.
        auto document = records::JsonDocument::parse(text, util::max_json_values, expected_values);
        if (!document) return std::unexpected(std::move(document.error()));
        if (auto trailing = document->check_trailing(); !trailing)
            return std::unexpected(std::move(trailing.error()));
        // The loose readers work on a plain value, which keeps one value per key: a repeated key
        // is refused here, as the record readers refuse it.
        records::JsonReadContext ctx(*document);
        std::vector<const records::JsonNode*> open{&document->root()};
        // Walks the tree with its own stack instead of recursion, so deep nesting does not use up
        // the call stack. The last container pushed is visited first, so with repeats in several
        // objects the one reported need not be the earliest in the text.
        while (!open.empty()) {
            const auto* node = open.back();
            open.pop_back();
            // A fresh set for each node: {"a":{"a":1}} passes, {"a":1,"a":2} is refused. Children
            // of an array skip the key test.
            std::set<std::string_view> keys;
            for (const auto& child : node->children()) {
                if (node->kind() == records::JsonKind::object && !keys.insert(child.key()).second) {
                    ctx.fail_at(child.key_end_offset(), "duplicate field `" + child.key() + "`");
                    return std::unexpected(ctx.take_error());
                }
                if (child.is_container()) open.push_back(&child);
            }
        }
    }
    auto parsed = util::parse_json_input(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
}

// Runs in three steps: parse, repair the loose fields of each contractor, then read the list into
// typed models. The repair has to come before the typed reading to have any effect.
util::Result<std::vector<db::models::Contractor>> restored_contractors(std::string_view text,
                                                                       RestoreWarnings& warnings) {
    constexpr std::string_view prefix = "Nieprawidłowe dane kontrahentów: ";
    auto parsed = parse_record_text(text);
    if (!parsed) return std::unexpected(std::string(prefix) + parsed.error());
    if (parsed->is_array()) {
        // This error already begins with the prefix, so it is passed on as it is, while the other
        // two get the prefix added. A value that is not an array skips the repair and is left to
        // the typed reader.
        if (auto checked = sanitize_contractor_values(parsed->get_ref<json::array_t&>(), warnings); !checked)
            return std::unexpected(std::move(checked.error()));
    }
    auto contractors = records::read_json_value<std::vector<db::models::Contractor>>(*parsed);
    if (!contractors) return std::unexpected(std::string(prefix) + contractors.error());
    return contractors;
}

// The seventeen columns from name to notes, in the order contractor_import_query lists them after
// the id. Reordering either side alone would put values into the wrong columns.
std::vector<RestoreValue> contractor_values(const db::models::Contractor& c) {
    return {c.name,
            value_of(c.short_name),
            value_of(c.nip),
            c.tax_id_type,
            value_of(c.tax_id_value),
            value_of(c.regon),
            value_of(c.street),
            value_of(c.building_number),
            value_of(c.apartment_number),
            value_of(c.postal_code),
            value_of(c.city),
            c.country_code,
            value_of(c.address_line1),
            value_of(c.address_line2),
            value_of(c.email),
            value_of(c.phone),
            value_of(c.notes)};
}

RestoreStatement contractor_import_query(const db::models::Contractor& c, std::int64_t company_id,
                                         const RestoreIds& ids, bool own) {
    RestoreStatement st{
        "INSERT INTO contractors (id, name, short_name, nip, tax_id_type, tax_id_value, regon, street, "
        "building_number, apartment_number, postal_code, city, country_code, address_line1, address_line2, email, "
        "phone, notes, is_active, is_jst, is_gv, email_language, company_id, created_at, updated_at) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {ids.contractors.bind(c.id)}};
    std::ranges::move(contractor_values(c), std::back_inserter(st.values));
    // A contractor tied to some company is tied to the target `company_id`, whatever id it had in
    // the copy. One without a company stays without, unless `own` is set.
    st.values.insert(
        st.values.end(),
        {value_of(c.is_active), value_of(c.is_jst), value_of(c.is_gv), std::string(records::to_code(c.email_language)),
         c.company_id || own ? RestoreValue(company_id) : RestoreValue(std::monostate{}), c.created_at, c.updated_at});
    return st;
}

// Finds the id an archived row has in the target database, or none. A row matched in `existing`
// wins over everything else, including the check against the archive.
std::optional<std::int64_t> IdShift::of(std::int64_t id) const {
    if (const auto found = existing.find(id); found != existing.end()) return found->second;
    // With `checked` set, an id outside `archived` has no target, so a reference cannot end up on
    // an unrelated row. The binary search needs `archived` sorted in ascending order.
    if (checked && !std::ranges::binary_search(archived, id)) return std::nullopt;
    // Without a shift the id is returned as it is, before the range test below, so zero and
    // negative ids pass here and only here.
    if (delta == 0) return id;
    // Compares against the maximum less `delta` because adding first could overflow, which is
    // undefined for signed numbers. With a delta of 100, id 7 becomes 107, while id 0 or an id
    // within the last 99 values of the range gives none.
    if (id < 1 || id > std::numeric_limits<std::int64_t>::max() - delta) return std::nullopt;
    return id + delta;
}

RestoreValue IdShift::bind(std::int64_t id) const { return value_of(of(id)); }

// A missing id and an id without a target both end as NULL, so the bound value no longer tells
// them apart.
RestoreValue IdShift::bind(const std::optional<std::int64_t>& id) const {
    return id ? bind(*id) : RestoreValue(std::monostate{});
}

RestoredAuthContext sanitize_imported_auth_context_idwew(const db::models::CompanyConfig& config) {
    // A missing or blank identifier is the ordinary case and gives neither a value nor a warning.
    if (!config.auth_context_idwew || util::text_util::is_blank(*config.auth_context_idwew)) return {};
    const std::string t(util::text_util::trim(*config.auth_context_idwew));
    // The identifier must have the right form and also begin with the ten characters of this
    // company's NIP. With NIP 1234567890, one starting with 1234567891 is dropped with a warning
    // even if it is well formed. An accepted one is returned trimmed.
    if (util::text_util::is_valid_idwew(t) && config.nip.size() == 10 && t.compare(0, 10, config.nip) == 0)
        return {.idwew = t, .warning = std::nullopt};
    return {.idwew = std::nullopt,
            .warning = "Identyfikator wewnętrzny jednostki \"" + t + "\" z kopii jest nieprawidłowy dla NIP " +
                       config.nip +
                       ", więc aplikacja go pominęła i KSeF uwierzytelni się w kontekście NIP. Jeśli firma korzysta "
                       "z identyfikatora wewnętrznego jednostki, wpisz go ponownie w ustawieniach firmy."};
}

}  // namespace fakton::commands
