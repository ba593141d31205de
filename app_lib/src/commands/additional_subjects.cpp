/*
 * Checks, normalises and stores the additional subjects (Podmiot3) of invoices and templates, held
 * in one table for each kind of owner, and reads them back in their order. Writing goes through
 * prepare_subject, which settles the identifier, country code and address lines by the
 * SubjectCountryMode; its result is bound to one INSERT text shared by both tables. For KeepStored
 * the caller passes in an index of the codes stored so far, read before the rows are replaced.
 * SQLite's exceptions are caught here and come back as util::Result errors.
 */
#include "commands/additional_subjects.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>
#include <locale>

#include "tables/country_codes.hpp"
#include "tables/vat_eu.hpp"
#include "db/models/address.hpp"
#include "db/pool.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::additional_subjects {

namespace {

using db::models::AdditionalSubjectPayload;

constexpr const char* kLogTarget = "app_lib::commands::additional_subjects";

// Both names are literals from owner_table, formatted into the SQL text because a placeholder
// cannot stand for a table or a column.
struct OwnerTable {
    const char* table;
    const char* owner_column;
};

OwnerTable owner_table(SubjectOwner owner) {
    return owner == SubjectOwner::Invoice ? OwnerTable{"invoice_additional_subjects", "invoice_id"}
                                          : OwnerTable{"template_additional_subjects", "template_id"};
}

// Decodes the UTF-8 character at `i` and moves past it; a byte that starts no valid
// character gives none and is skipped alone.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The top bits of the lead byte tell how many bytes follow, and the mask keeps its share of
    // the code point. "ł" is C5 82: C5 leaves 5 with one byte to come, and (5 << 6) | 2 is 0x142.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        // A continuation byte with no lead before it (80 to BF) or a byte from F8 up.
        ++i;
        return std::nullopt;
    }
    // `i + extra` is the last byte the character needs. Checking it first keeps the loop below
    // inside the text when that ends in the middle of a character.
    if (i + extra >= text.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(text[i + k]);
        if ((cont & 0xC0) != 0x80) {
            // Only the lead is skipped, so the byte that broke the sequence is tried as a lead
            // itself: in C5 41 the C5 gives none and the "A" after it is still decoded.
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    i += extra + 1;
    return cp;
}

// The reverse of next_code_point: the bits are split into groups of six from the low end, and the
// lead byte's prefix tells the length. 0x141 ("Ł") gives C0 | 5 and 80 | 1, that is C5 81.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Upper case of every letter, Polish ones included, through the C.UTF-8 character table;
// bytes that are no valid UTF-8 stay as they are.
std::string upper_unicode(std::string_view text) {
    // Built once, at the first call. On a system without C.UTF-8 the constructor throws and the
    // classic locale stands in, which promises upper case for ASCII letters only.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const std::optional<char32_t> cp = next_code_point(text, i);
        if (!cp) {
            out.append(text.substr(start, i - start));
            continue;
        }
        append_utf8(out, static_cast<char32_t>(ctype.toupper(static_cast<wchar_t>(*cp))));
    }
    return out;
}

// Two codes give ["DE", "FR"], an empty list gives [].
std::string codes_for_log(const std::vector<std::string>& codes) {
    std::string out = "[";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + codes[i] + "\"";
    }
    return out + "]";
}

// Puts the subject's name before the cause, since a document may carry several subjects and the
// caller gets a single error text.
std::string subject_error(std::string_view name, std::string_view cause) {
    return fmt::format("Podmiot3 \"{}\": {}", name, cause);
}

// An absent value is bound as NULL; an empty string is stored as an empty string, not as NULL.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& text) {
    if (text)
        st.bind(index, *text);
    else
        st.bind(index);
}

// Chooses the country code to store. A payload without one gets PL in every mode, and the stored
// codes then decide only whether a warning or a debug line is logged. A given code is returned as
// it is for Derived, compared with the codes stored under the same name for KeepStored, and
// normalised on its own otherwise.
util::Result<std::string> final_country_code(const AdditionalSubjectPayload& entry, SubjectCountryMode mode,
                                             const StoredCountryCodes& stored) {
    const std::string& name = entry.name;
    if (!entry.country_code) {
        if (mode == SubjectCountryMode::KeepStored && !stored.empty()) {
            auto found = stored.find(subject_name_key(name));
            if (found != stored.end() && !found->second.empty())
                util::log::get(kLogTarget)
                    ->warn(
                        "Podmiot3 \"{}\": payload nie zawiera country_code — zapisany kod {} zostanie nadpisany na "
                        "\"PL\"",
                        name, codes_for_log(found->second));
            else
                util::log::get(kLogTarget)
                    ->debug("Podmiot3 \"{}\": brak country_code i brak zapisanego kodu, domyślnie PL", name);
        } else {
            util::log::get(kLogTarget)->debug("Podmiot3 \"{}\": brak country_code, domyślnie PL", name);
        }
        return std::string("PL");
    }
    const std::string& code = *entry.country_code;
    switch (mode) {
        case SubjectCountryMode::Derived:
            // Kept exactly as the source has it, without normalising, so a given code cannot be
            // refused in this mode.
            return code;
        case SubjectCountryMode::KeepStored:
            if (!stored.empty()) {
                if (auto found = stored.find(subject_name_key(name)); found != stored.end()) {
                    // Subjects may share a name, so each code stored under it is tried, ignoring
                    // outer blanks and ASCII case: a payload's "de" matches a stored "DE". The
                    // first match goes to the update rule together with its stored spelling; a
                    // code that matches none falls to the plain rule below.
                    for (const std::string& stored_code : found->second) {
                        if (util::text_util::equals_ignore_ascii_case(util::text_util::trim(stored_code),
                                                                      util::text_util::trim(code)))
                            return tables::country_codes::normalize_country_code_for_update(code, stored_code);
                    }
                }
            }
            return tables::country_codes::normalize_country_code(code);
        // Strict leaves the switch for the return after it, which also gives the function a result
        // for a mode not listed here.
        case SubjectCountryMode::Strict:
            break;
    }
    return tables::country_codes::normalize_country_code(code);
}

}  // namespace

// Used both to build the index of stored codes and to search it; the two must agree, or a stored
// code is not found. " Zakład Łąka " gives "ZAKŁAD ŁĄKA", while blanks inside the name still count
// as a difference.
std::string subject_name_key(std::string_view name) { return upper_unicode(util::text_util::trim(name)); }

// Turns one payload into the values to bind, checking the EU VAT identifier, then the country,
// then the address; the first fault is returned with the subject's name. It touches no database,
// so it also serves as a check before a write.
util::Result<PreparedSubject> prepare_subject(const AdditionalSubjectPayload& entry, SubjectCountryMode mode,
                                              const StoredCountryCodes& stored) {
    PreparedSubject prepared;
    // Only a pointer is kept, so the payload must outlive the prepared subject and stay in place
    // until bind_subject has read it.
    prepared.entry = &entry;
    if (entry.tax_id_type) {
        prepared.tax_id_type = *entry.tax_id_type;
    } else {
        util::log::get(kLogTarget)->debug("Podmiot3 '{}': brak tax_id_type, domyślnie NIP", entry.name);
        prepared.tax_id_type = "NIP";
    }

    prepared.tax_id_value = entry.tax_id_value;
    // An EU VAT identifier FA(3) cannot state is refused here rather than at sending; a derived
    // document keeps what its source says.
    if (prepared.tax_id_type == "VAT_EU" && entry.tax_id_value && mode != SubjectCountryMode::Derived) {
        // The parsed parts are joined again, so the stored text has one form: code "DE" and number
        // "123456789" become "DE123456789".
        auto id = tables::vat_eu::parse_vat_eu_id(*entry.tax_id_value);
        if (!id) return std::unexpected(subject_error(entry.name, id.error()));
        prepared.tax_id_value = id->code + id->number;
    }

    // The country has to be settled before the address, because the rules for the lines depend on
    // its code.
    auto country = final_country_code(entry, mode, stored);
    if (!country) return std::unexpected(subject_error(entry.name, country.error()));
    prepared.country_code = std::move(*country);

    auto lines =
        db::models::normalize_free_address_lines(prepared.country_code, entry.address_line1, entry.address_line2);
    if (lines) {
        prepared.address_line1 = std::move(lines->line1);
        prepared.address_line2 = std::move(lines->line2);
        return prepared;
    }
    const std::string error = subject_error(entry.name, lines.error());
    // Past this point only a derived document goes on, with its address fault logged instead of
    // returned.
    if (mode != SubjectCountryMode::Derived) return std::unexpected(error);

    util::log::get(kLogTarget)->warn("{} — dokument pochodny zachowuje linie w postaci z XML/PDF", error);
    // The lines are kept, trimmed, only for a foreign country and a first line that is not blank;
    // a second line alone is not taken. For a Polish code neither line is copied here, while the
    // separate street, postal code and city are still bound from the payload.
    const bool foreign = !db::models::is_polish_country_code(prepared.country_code);
    if (foreign && entry.address_line1 && !util::text_util::is_blank(*entry.address_line1)) {
        prepared.address_line1 = std::string(util::text_util::trim(*entry.address_line1));
        if (entry.address_line2 && !util::text_util::is_blank(*entry.address_line2))
            prepared.address_line2 = std::string(util::text_util::trim(*entry.address_line2));
    }
    return prepared;
}

// Runs the same preparation as a write and drops the results, so with equal arguments it refuses
// what an insert or a replace would refuse. It stops at the first bad entry; an empty list passes.
util::Result<void> validate_additional_subjects(std::span<const AdditionalSubjectPayload> entries,
                                                SubjectCountryMode mode, const StoredCountryCodes& stored) {
    for (const auto& entry : entries) {
        auto prepared = prepare_subject(entry, mode, stored);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
    }
    return {};
}

// The column order here and the numbers in bind_subject must be changed together: 21 columns, the
// owner's id first and sort_order last.
std::string subject_insert_sql(SubjectOwner owner) {
    const OwnerTable t = owner_table(owner);
    return fmt::format(
        "INSERT INTO {} ({}, contractor_id, name, short_name, nip, tax_id_type, tax_id_value, country_code, street, "
        "building_number, apartment_number, postal_code, city, address_line1, address_line2, rola, rola_inna, "
        "opis_roli, udzial, nr_klienta, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)",
        t.table, t.owner_column);
}

void bind_subject(SQLite::Statement& st, std::int64_t owner_id, const PreparedSubject& subject,
                  std::int64_t sort_order) {
    // Identifier, country code and address lines must come from `subject`, where preparation
    // settled them; taking them from the payload would store the values as they were sent. The
    // other fields go from the payload unchanged.
    const AdditionalSubjectPayload& e = *subject.entry;
    st.bind(1, owner_id);
    if (e.contractor_id)
        st.bind(2, *e.contractor_id);
    else
        st.bind(2);
    st.bind(3, e.name);
    bind_optional(st, 4, e.short_name);
    bind_optional(st, 5, e.nip);
    st.bind(6, subject.tax_id_type);
    bind_optional(st, 7, subject.tax_id_value);
    st.bind(8, subject.country_code);
    bind_optional(st, 9, e.street);
    bind_optional(st, 10, e.building_number);
    bind_optional(st, 11, e.apartment_number);
    bind_optional(st, 12, e.postal_code);
    bind_optional(st, 13, e.city);
    bind_optional(st, 14, subject.address_line1);
    bind_optional(st, 15, subject.address_line2);
    st.bind(16, e.rola);
    bind_optional(st, 17, e.rola_inna);
    bind_optional(st, 18, e.opis_roli);
    bind_optional(st, 19, e.udzial);
    bind_optional(st, 20, e.nr_klienta);
    st.bind(21, sort_order);
}

// Opens no transaction of its own: each entry is prepared just before its insert, so when a later
// one fails, the earlier rows stay unless the caller rolls back. The order counts from 0 on each
// call, so rows the owner already has would share numbers with the new ones.
util::Result<void> insert_subjects_conn(db::Connection& conn, SubjectOwner owner, std::int64_t owner_id,
                                        std::span<const AdditionalSubjectPayload> entries, SubjectCountryMode mode,
                                        const StoredCountryCodes& stored) {
    const std::string sql = subject_insert_sql(owner);
    std::int64_t sort_order = 0;
    for (const auto& entry : entries) {
        auto prepared = prepare_subject(entry, mode, stored);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        try {
            auto st = conn.prepare(sql);
            bind_subject(*st, owner_id, *prepared, sort_order++);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return {};
}

// Replaces the owner's whole list. Every entry is prepared before the first statement, so a
// refused one leaves the stored rows untouched. An empty list deletes the owner's rows and adds
// none.
util::Result<void> replace_subjects_conn(db::Connection& conn, SubjectOwner owner, std::int64_t owner_id,
                                         std::span<const AdditionalSubjectPayload> entries, SubjectCountryMode mode,
                                         const StoredCountryCodes& stored) {
    std::vector<PreparedSubject> prepared;
    prepared.reserve(entries.size());
    for (const auto& entry : entries) {
        auto one = prepare_subject(entry, mode, stored);
        if (!one) return std::unexpected(std::move(one.error()));
        prepared.push_back(std::move(*one));
    }

    // A savepoint starts a transaction of its own when none is open, and nests inside the
    // caller's (the invoice update's immediate transaction) when one is.
    try {
        conn.db().exec("SAVEPOINT replace_subjects");
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się rozpocząć transakcji: {}", e.what()));
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it, which
    // also ends the transaction if the savepoint began it. A failure here is only logged, because
    // the caller is to get the error that led to the rollback.
    const auto roll_back = [&conn] {
        try {
            conn.db().exec("ROLLBACK TO replace_subjects");
            conn.db().exec("RELEASE replace_subjects");
        } catch (const std::exception& e) {
            util::log::get(kLogTarget)->error("Wycofanie zapisu Podmiot3 nie powiodło się: {}", e.what());
        }
    };

    const OwnerTable t = owner_table(owner);
    try {
        // The rows are written anew rather than matched one by one, so a row id read earlier need
        // not name the same subject afterwards.
        auto del = conn.prepare(fmt::format("DELETE FROM {} WHERE {} = ?", t.table, t.owner_column));
        del->bind(1, owner_id);
        del->exec();
        const std::string sql = subject_insert_sql(owner);
        // The place in the caller's list becomes sort_order, the column the readers below sort by.
        std::int64_t sort_order = 0;
        for (const auto& subject : prepared) {
            auto st = conn.prepare(sql);
            bind_subject(*st, owner_id, subject, sort_order++);
            st->exec();
        }
    } catch (const std::exception& e) {
        roll_back();
        return std::unexpected(std::string(e.what()));
    }
    try {
        // As the outermost savepoint this is the commit, which can fail, for example on a busy
        // database. The savepoint is then still open and has to be rolled back, or later
        // statements on this connection would run inside it.
        conn.db().exec("RELEASE replace_subjects");
    } catch (const std::exception& e) {
        roll_back();
        return std::unexpected(fmt::format("Nie udało się zatwierdzić transakcji: {}", e.what()));
    }
    return {};
}

// Reads on the caller's connection, so it sees rows written in that connection's open transaction.
// One row that cannot be converted fails the whole read; an invoice without subjects gives an
// empty list.
util::Result<std::vector<db::models::AdditionalSubject>> get_invoice_additional_subjects_conn(db::Connection& conn,
                                                                                              std::int64_t invoice_id) {
    try {
        auto st = conn.prepare("SELECT * FROM invoice_additional_subjects WHERE invoice_id = ? ORDER BY sort_order");
        st->bind(1, invoice_id);
        std::vector<db::models::AdditionalSubject> subjects;
        while (st->executeStep()) {
            auto subject = db::models::row_to_additional_subject(*st);
            if (!subject) return std::unexpected(std::move(subject.error()));
            subjects.push_back(std::move(*subject));
        }
        return subjects;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The connection stays held in `conn` until the read is done. Within an open transaction call the
// form above, since another connection may not see changes not yet committed.
util::Result<std::vector<db::models::AdditionalSubject>> get_invoice_additional_subjects(const db::Pool& pool,
                                                                                         std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się pobrać połączenia z bazą: {}", conn.error()));
    return get_invoice_additional_subjects_conn(**conn, invoice_id);
}

// The template counterpart of the invoice read, with the same order and the same failure on a
// single bad row, but its own row type.
util::Result<std::vector<db::models::TemplateAdditionalSubject>> get_template_additional_subjects_conn(
    db::Connection& conn, std::int64_t template_id) {
    try {
        auto st = conn.prepare("SELECT * FROM template_additional_subjects WHERE template_id = ? ORDER BY sort_order");
        st->bind(1, template_id);
        std::vector<db::models::TemplateAdditionalSubject> subjects;
        while (st->executeStep()) {
            auto subject = db::models::row_to_template_additional_subject(*st);
            if (!subject) return std::unexpected(std::move(subject.error()));
            subjects.push_back(std::move(*subject));
        }
        return subjects;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<std::vector<db::models::TemplateAdditionalSubject>> get_template_additional_subjects(
    const db::Pool& pool, std::int64_t template_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się pobrać połączenia z bazą: {}", conn.error()));
    return get_template_additional_subjects_conn(**conn, template_id);
}

namespace {

// Reads one owner's names and codes and indexes them for KeepStored. It has to run before
// replace_subjects_conn, which deletes the rows it reads. `context` opens the error text, so that
// the callers differ only in table and wording.
util::Result<StoredCountryCodes> stored_codes(const db::Pool& pool, SubjectOwner owner, std::int64_t owner_id,
                                              std::string_view context) {
    const OwnerTable t = owner_table(owner);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("{}: {}", context, conn.error()));
    try {
        auto st =
            (*conn)->prepare(fmt::format("SELECT name, country_code FROM {} WHERE {} = ?", t.table, t.owner_column));
        st->bind(1, owner_id);
        std::vector<std::pair<std::string, std::optional<std::string>>> rows;
        while (st->executeStep()) {
            // NULL is kept apart from text so that the index can leave the row out instead of
            // taking it for an empty code.
            const SQLite::Column code = st->getColumn(1);
            rows.emplace_back(st->getColumn(0).getString(),
                              code.isNull() ? std::nullopt : std::optional<std::string>(code.getString()));
        }
        return index_stored_country_codes(rows);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}: {}", context, e.what()));
    }
}

}  // namespace

util::Result<StoredCountryCodes> stored_invoice_subject_country_codes(const db::Pool& pool, std::int64_t invoice_id) {
    return stored_codes(pool, SubjectOwner::Invoice, invoice_id,
                        "Nie udało się odczytać kodów krajów Podmiot3 faktury");
}

util::Result<StoredCountryCodes> stored_template_subject_country_codes(const db::Pool& pool, std::int64_t template_id) {
    return stored_codes(pool, SubjectOwner::Template, template_id,
                        "Nie udało się odczytać kodów krajów Podmiot3 szablonu");
}

// Gathers the codes under each name's key in the order of the rows. ("Łąka", "DE"), ("ŁĄKA ",
// "FR") and ("Bór", none) give one key, "ŁĄKA", with DE and FR. A name without a code adds
// nothing, so each list in the index holds at least one code, though that code may be an empty
// string.
StoredCountryCodes index_stored_country_codes(
    std::span<const std::pair<std::string, std::optional<std::string>>> name_codes) {
    StoredCountryCodes index;
    for (const auto& [name, code] : name_codes) {
        if (!code) continue;
        index[subject_name_key(name)].push_back(*code);
    }
    return index;
}

}  // namespace fakton::commands::additional_subjects
