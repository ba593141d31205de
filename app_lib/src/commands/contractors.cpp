/*
 * Reads and writes contractor rows on behalf of one company, which sees its own rows and the
 * shared ones that have no company. Create and update first check the payload's NIP, then settle
 * the country code, fit the free address lines to that country and only then write; both end by
 * reading the row back through the visibility filter. The NIP and name lookups serve the duplicate
 * checks and the saving of invoice data. A method lets its connection go before it calls another
 * that takes one from the pool. SQLite exceptions are turned into error results.
 */
#include "commands/contractors.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "commands/search_text.hpp"
#include "tables/country_codes.hpp"
#include "db/models/address.hpp"
#include "db/pool.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::commands {

namespace {

// A Polish NIP is stored in its canonical form and only with a valid checksum, whoever writes
// the contractor; an identifier of another kind keeps its own form, and a blank one stays.
util::Result<db::models::CreateContractorPayload> with_checked_nip(const db::models::CreateContractorPayload& given) {
    // The caller's payload stays as given. Create and update work from this copy alone afterwards,
    // so the duplicate lookup and the stored column see the same form of the NIP.
    db::models::CreateContractorPayload out = given;
    auto nip = util::checked_nip(out.nip, out.tax_id_type, "kontrahenta");
    if (!nip) return std::unexpected(std::move(nip.error()));
    out.nip = std::move(*nip);
    return out;
}

using db::models::Contractor;

constexpr const char* kLogTarget = "app_lib::commands::contractors";
// The update answers with this both when its first read finds no visible row and when the write
// then changes none.
constexpr const char* kNotVisible = "Kontrahent nie istnieje lub nie należy do aktywnej firmy";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kLogTarget); }

// The bind without a value stores SQL NULL, so an absent field and an empty string stay different
// in the table.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The twenty stored values of a contractor payload, bound from index 1 in the column order of
// both the insert and the update.
void bind_contractor_values(SQLite::Statement& st, const db::models::CreateContractorPayload& p,
                            const std::string& country, const db::models::FreeAddressLines& lines) {
    // The positions must follow the column lists of both statements. A column added here shifts
    // the indexes that the callers bind themselves: 21 and 22 for the update's row id and company,
    // 21 for the insert's company.
    st.bind(1, p.name);
    bind_optional(st, 2, p.short_name);
    bind_optional(st, 3, p.nip);
    // An absent identifier kind is written as NIP and, at index 20, an absent language as pl, so
    // neither column gets NULL from here.
    st.bind(4, p.tax_id_type.value_or("NIP"));
    bind_optional(st, 5, p.tax_id_value);
    bind_optional(st, 6, p.regon);
    bind_optional(st, 7, p.street);
    bind_optional(st, 8, p.building_number);
    bind_optional(st, 9, p.apartment_number);
    bind_optional(st, 10, p.postal_code);
    bind_optional(st, 11, p.city);
    st.bind(12, country);
    bind_optional(st, 13, lines.line1);
    bind_optional(st, 14, lines.line2);
    bind_optional(st, 15, p.email);
    bind_optional(st, 16, p.phone);
    bind_optional(st, 17, p.notes);
    st.bind(18, p.is_jst ? 1 : 0);
    st.bind(19, p.is_gv ? 1 : 0);
    db::bind_enum(st, 20, p.email_language.value_or(records::EmailLanguage::pl));
}

// The first visible contractor that `sql` finds with the text and the company bound.
util::Result<std::optional<Contractor>> find_one(const db::Pool& pool, const char* sql, std::string_view text,
                                                 std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        // A view need not end in a zero byte, so it becomes a string first. SQLiteCpp copies bound
        // text, so the temporary may end with this line.
        st->bind(1, std::string(text));
        st->bind(2, company_id);
        // Finding nothing is a success with an empty optional. Callers therefore test twice: first
        // for a failed query, then for a match.
        if (!st->executeStep()) return std::optional<Contractor>{};
        auto contractor = db::models::row_to_contractor(*st);
        if (!contractor) return std::unexpected(std::move(contractor.error()));
        return std::optional<Contractor>(std::move(*contractor));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

util::Result<Contractor> get_contractor_core(const db::Pool& pool, std::int64_t company_id,
                                             std::int64_t contractor_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // Another company's contractor, a deactivated one and an unknown id all give no row here,
        // and so the same message.
        auto st = (*conn)->prepare("SELECT * FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL) AND is_active = 1");
        st->bind(1, contractor_id);
        st->bind(2, company_id);
        if (!st->executeStep())
            return std::unexpected("Kontrahent o ID " + std::to_string(contractor_id) +
                                   " nie istnieje lub został usunięty");
        return db::models::row_to_contractor(*st);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<std::optional<Contractor>> find_contractor_by_nip(const db::Pool& pool, std::string_view nip,
                                                               std::int64_t company_id) {
    return find_one(pool, "SELECT * FROM contractors WHERE nip = ? AND (company_id = ? OR company_id IS NULL) AND is_active = 1 LIMIT 1", nip,
                    company_id);
}

util::Result<std::optional<Contractor>> find_contractor_by_name(const db::Pool& pool, std::string_view name,
                                                                std::int64_t company_id) {
    // SQLite's LOWER folds only ASCII letters by default: "ACME" finds "Acme", while "Łódź" and
    // "łódź" stay different names.
    return find_one(pool, "SELECT * FROM contractors WHERE LOWER(name) = LOWER(?) AND (company_id = ? OR company_id IS NULL) AND "
                    "is_active = 1 LIMIT 1",
                    name, company_id);
}

util::Result<Contractor> update_contractor_core(const db::Pool& pool, std::int64_t company_id,
                                                std::int64_t contractor_id,
                                                const db::models::CreateContractorPayload& given) {
    auto checked = with_checked_nip(given);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const db::models::CreateContractorPayload& p = *checked;
    // The scopes below end each connection before the next one is taken, so the update holds one
    // at a time, also when the final read takes its own.
    std::string stored_country;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("Nie udało się odczytać kodu kraju kontrahenta: " + conn.error());
        try {
            auto st = (*conn)->prepare("SELECT country_code FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL) AND "
                "is_active = 1");
            st->bind(1, contractor_id);
            st->bind(2, company_id);
            if (!st->executeStep()) return std::unexpected(std::string(kNotVisible));
            stored_country = st->getColumn(0).getString();
        } catch (const std::exception& e) {
            return std::unexpected("Nie udało się odczytać kodu kraju kontrahenta: " + std::string(e.what()));
        }
    }

    std::string country = "PL";
    if (p.country_code) {
        // Unlike the create, the update hands over the stored code together with the new one,
        // which is why the row had to be read first.
        auto normalized = tables::country_codes::normalize_country_code_for_update(*p.country_code, stored_country);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        country = std::move(*normalized);
    } else {
        // The update replaces the whole row, so a payload without a country does not keep the old
        // code: a stored "DE" becomes "PL". This warning is the trace of such a change.
        logger()->warn("update_contractor_core: payload kontrahenta id={} nie zawiera country_code — zapisany kod \"{}\" "
                       "zostanie nadpisany na \"PL\"",
                       contractor_id, stored_country);
    }
    // Needs the final country, so it follows the choice of the code. It comes before the write, so
    // refused lines leave the row as it was.
    auto lines = db::models::normalize_free_address_lines(country, p.address_line1, p.address_line2);
    if (!lines) return std::unexpected(std::move(lines.error()));

    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare(
                "UPDATE contractors SET name=?, short_name=?, nip=?, tax_id_type=?, tax_id_value=?, regon=?, street=?, "
                "building_number=?, apartment_number=?, postal_code=?, city=?, country_code=?, address_line1=?, "
                "address_line2=?, email=?, phone=?, notes=?, is_jst=?, is_gv=?, email_language=?, "
                "updated_at=datetime('now') WHERE id=? AND (company_id = ? OR company_id IS NULL) AND is_active = 1");
            bind_contractor_values(*st, p, country, *lines);
            st->bind(21, contractor_id);
            st->bind(22, company_id);
            // No changed row means that the contractor stopped being visible between the read
            // above and this write.
            if (st->exec() == 0) return std::unexpected(std::string(kNotVisible));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    // Read back instead of built from the payload, so the caller gets the row as stored, with the
    // update time that SQLite set.
    return get_contractor_core(pool, company_id, contractor_id);
}

util::Result<std::vector<Contractor>> list_contractors_core(const db::Pool& pool, std::int64_t company_id,
                                                            const std::optional<std::string>& search,
                                                            bool active_only) {
    if (search)
        if (auto bounded = check_search_text(*search); !bounded) return std::unexpected(std::move(bounded.error()));
    // Four fixed statements; the search text only ever becomes a bound pattern.
    static constexpr const char* kBase[2][2] = {
        {"SELECT * FROM contractors WHERE (company_id = ? OR company_id IS NULL) ",
         "SELECT * FROM contractors WHERE (company_id = ? OR company_id IS NULL) AND (name LIKE ? OR nip LIKE ? OR "
         "tax_id_value LIKE ?) "},
        {"SELECT * FROM contractors WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL) ",
         "SELECT * FROM contractors WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL) AND (name LIKE ? "
         "OR nip LIKE ? OR tax_id_value LIKE ?) "}};
    // Active contractors with a search take kBase[1][1]. In the ordering, the company's own rows
    // get 0; for a shared row the comparison with NULL is not true, so the second WHEN gives it 1.
    const std::string sql = std::string(kBase[active_only ? 1 : 0][search ? 1 : 0]) +
                            "ORDER BY CASE WHEN company_id = ? THEN 0 WHEN company_id IS NULL THEN 1 ELSE 2 END, name";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        // The number of parameters depends on the statement. With a search the company goes to 1,
        // the pattern to 2, 3 and 4, and the company again to 5 for the ordering; without one the
        // ordering takes 2.
        int i = 1;
        st->bind(i++, company_id);
        if (search) {
            const std::string pattern = "%" + *search + "%";
            for (int k = 0; k < 3; ++k) st->bind(i++, pattern);
        }
        st->bind(i, company_id);
        std::vector<Contractor> out;
        while (st->executeStep()) {
            auto contractor = db::models::row_to_contractor(*st);
            // One row that cannot be read fails the whole list, so the caller does not get a list
            // with a silent gap.
            if (!contractor) return std::unexpected(std::move(contractor.error()));
            out.push_back(std::move(*contractor));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<Contractor> create_contractor_core(const db::Pool& pool, std::int64_t company_id,
                                                const db::models::CreateContractorPayload& given) {
    auto checked = with_checked_nip(given);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const db::models::CreateContractorPayload& p = *checked;
    // The lookups see visible rows only, so a deactivated contractor with the same NIP or name
    // does not stop a new one. With allow_duplicate neither lookup runs.
    if (!p.allow_duplicate) {
        if (p.nip && !util::text_util::is_blank(*p.nip)) {
            const std::string nip(util::text_util::trim(*p.nip));
            auto found = find_contractor_by_nip(pool, nip, company_id);
            // A lookup that fails stops the create, since going on could store a duplicate
            // unnoticed.
            if (!found) return std::unexpected("Błąd sprawdzania duplikatu NIP: " + found.error());
            if (const auto& same = *found)
                return std::unexpected("Kontrahent o NIP " + nip + " już istnieje (id: " + std::to_string(same->id) +
                                       ", nazwa: " + same->name + ").");
        }
        // The name is tried even when the payload has a NIP, so an unknown NIP under a known name
        // is refused as well.
        if (!util::text_util::is_blank(p.name)) {
            const std::string name(util::text_util::trim(p.name));
            auto found = find_contractor_by_name(pool, name, company_id);
            if (!found) return std::unexpected("Błąd sprawdzania duplikatu nazwy: " + found.error());
            if (const auto& same = *found)
                return std::unexpected("Kontrahent o nazwie \"" + name + "\" już istnieje (id: " +
                                       std::to_string(same->id) + ", nazwa: " + same->name + ").");
        }
    }
    // Nothing stored is overwritten here, so falling back to PL for an absent code gives no
    // warning, unlike in the update.
    std::string country = "PL";
    if (p.country_code) {
        auto normalized = tables::country_codes::normalize_country_code(*p.country_code);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        country = std::move(*normalized);
    }
    auto lines = db::models::normalize_free_address_lines(country, p.address_line1, p.address_line2);
    if (!lines) return std::unexpected(std::move(lines.error()));

    std::int64_t id = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // is_active is not in the column list, so the new row takes the table's default for
            // it, and the final read finds the row only if that default is 1.
            auto st = (*conn)->prepare(
                "INSERT INTO contractors (name, short_name, nip, tax_id_type, tax_id_value, regon, street, "
                "building_number, apartment_number, postal_code, city, country_code, address_line1, address_line2, "
                "email, phone, notes, is_jst, is_gv, email_language, company_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            bind_contractor_values(*st, p, country, *lines);
            st->bind(21, company_id);
            st->exec();
            // The last row id belongs to a connection, so it is read from the one that ran the
            // insert, before that connection is given up.
            id = conn->db().getLastInsertRowid();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return get_contractor_core(pool, company_id, id);
}

util::Result<void> delete_contractor_core(const db::Pool& pool, std::int64_t company_id, std::int64_t contractor_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string id_text = std::to_string(contractor_id);
    try {
        // EXISTS gives one row whatever it finds, holding 0 or 1, so the step's result needs no
        // test. The condition leaves out is_active: deactivating a contractor again succeeds and
        // only renews its update time.
        auto check = (*conn)->prepare(
            "SELECT EXISTS(SELECT 1 FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL))");
        check->bind(1, contractor_id);
        check->bind(2, company_id);
        check->executeStep();
        if (check->getColumn(0).getInt64() == 0)
            return std::unexpected("Kontrahent o ID " + id_text + " nie istnieje lub nie należy do tej firmy");
    } catch (const std::exception& e) {
        return std::unexpected("Błąd sprawdzania istnienia kontrahenta ID " + id_text + ": " + e.what());
    }
    try {
        // The company condition is repeated here, so the write keeps to the same rows by itself
        // and does not lean on the check before it.
        auto st = (*conn)->prepare(
            "UPDATE contractors SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND "
            "(company_id = ? OR company_id IS NULL)");
        st->bind(1, contractor_id);
        st->bind(2, company_id);
        st->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<std::int64_t> upsert_contractor_from_snapshot(const db::Pool& pool,
                                                           const db::models::ContractorSnapshot& s,
                                                           std::int64_t company_id) {
    // Refused before the lookup, so a NIP match cannot replace a stored name with a blank one.
    if (util::text_util::is_blank(s.name)) return std::unexpected(std::string("Nazwa kontrahenta nie może być pusta"));

    // The NIP is stored trimmed, so that the next lookup by the same NIP finds this row again.
    std::optional<std::string> nip;
    if (s.nip) nip = std::string(util::text_util::trim(*s.nip));

    std::optional<Contractor> existing;
    // Without the test for an empty text, a blank NIP would be looked up as such and could
    // overwrite a visible contractor stored with an empty one. A contractor without a NIP is
    // therefore inserted anew.
    if (nip && !nip->empty()) {
        auto found = find_contractor_by_nip(pool, *nip, company_id);
        if (!found) return std::unexpected(std::move(found.error()));
        existing = std::move(*found);
    }

    // Taken only now, because the lookup above uses a connection of its own.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        if (existing) {
            logger()->info(
                "Upsert: updating existing contractor id={} (name='{}') with inline invoice data (NIP match '{}')",
                existing->id, existing->name, nip.value_or(""));
            // Sets the identity and address columns only. The regon, e-mail, phone, notes, both
            // flags, the e-mail language and the owner keep their values, so a shared contractor
            // stays shared.
            auto st = (*conn)->prepare(
                "UPDATE contractors SET name=?, short_name=?, nip=?, tax_id_type=?, tax_id_value=?, street=?, "
                "building_number=?, apartment_number=?, postal_code=?, city=?, country_code=?, address_line1=?, "
                "address_line2=?, updated_at=datetime('now') WHERE id=?");
            st->bind(1, s.name);
            bind_optional(*st, 2, s.short_name);
            bind_optional(*st, 3, nip);
            st->bind(4, s.tax_id_type);
            bind_optional(*st, 5, s.tax_id_value);
            bind_optional(*st, 6, s.street);
            bind_optional(*st, 7, s.building_number);
            bind_optional(*st, 8, s.apartment_number);
            bind_optional(*st, 9, s.postal_code);
            bind_optional(*st, 10, s.city);
            st->bind(11, s.country_code);
            bind_optional(*st, 12, s.address_line1);
            bind_optional(*st, 13, s.address_line2);
            st->bind(14, existing->id);
            // If the matched row vanished after the lookup, nothing changes here, and the data is
            // saved as a new contractor below instead of being lost.
            if (st->exec() > 0) return existing->id;
            logger()->warn("Contractor id={} matched by NIP but UPDATE affected 0 rows; falling through to INSERT",
                           existing->id);
        }
        // Positions 1 to 13 are those of the update above; 14 is the owning company here and the
        // row id there.
        auto st = (*conn)->prepare(
            "INSERT INTO contractors (name, short_name, nip, tax_id_type, tax_id_value, street, building_number, "
            "apartment_number, postal_code, city, country_code, address_line1, address_line2, company_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st->bind(1, s.name);
        bind_optional(*st, 2, s.short_name);
        bind_optional(*st, 3, nip);
        st->bind(4, s.tax_id_type);
        bind_optional(*st, 5, s.tax_id_value);
        bind_optional(*st, 6, s.street);
        bind_optional(*st, 7, s.building_number);
        bind_optional(*st, 8, s.apartment_number);
        bind_optional(*st, 9, s.postal_code);
        bind_optional(*st, 10, s.city);
        st->bind(11, s.country_code);
        bind_optional(*st, 12, s.address_line1);
        bind_optional(*st, 13, s.address_line2);
        st->bind(14, company_id);
        st->exec();
        return static_cast<std::int64_t>(conn->db().getLastInsertRowid());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<std::optional<DuplicateCheckResult>> check_contractor_duplicate(const db::Pool& pool,
                                                                             std::int64_t company_id,
                                                                             const std::optional<std::string>& nip,
                                                                             std::string_view name) {
    // A NIP match ends the check, so the name counts only when the NIP is absent, blank or
    // unmatched. If the NIP fits contractor 7 and the name fits contractor 9, the answer is 7 with
    // the match type Nip.
    if (nip) {
        const std::string_view trimmed = util::text_util::trim(*nip);
        if (!trimmed.empty()) {
            auto found = find_contractor_by_nip(pool, trimmed, company_id);
            if (!found) return std::unexpected(std::move(found.error()));
            if (auto& same = *found) return DuplicateCheckResult{std::move(*same), DuplicateMatchType::Nip};
        }
    }
    const std::string_view trimmed_name = util::text_util::trim(name);
    if (!trimmed_name.empty()) {
        auto found = find_contractor_by_name(pool, trimmed_name, company_id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (auto& same = *found) return DuplicateCheckResult{std::move(*same), DuplicateMatchType::Name};
    }
    // Success with an empty optional means that there is no duplicate; an error means that the
    // check could not be made.
    return std::optional<DuplicateCheckResult>{};
}

const records::RecordSpec<DuplicateCheckResult>& DuplicateCheckResult::json_spec() {
    using R = DuplicateCheckResult;
    // Built on the first call and shared by later ones; C++ makes the initialisation of a static
    // local thread-safe. The strings name the fields in the JSON, so renaming one changes what its
    // reader must expect.
    static const auto spec = records::record_spec<R>("DuplicateCheckResult",                        //
                                                     records::field("contractor", &R::contractor),  //
                                                     records::field("match_type", &R::match_type));
    return spec;
}

}  // namespace fakton::commands
