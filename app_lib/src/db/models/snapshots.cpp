/*
 * Makes snapshots of contractors and bank accounts, copies that hold their own data apart from the
 * live records. Each kind is built either from the live record or from the columns of an invoice
 * row, and a contractor snapshot can also be bound to a statement's parameters. Both ways of
 * building a contractor snapshot end in normalize, which brings nip and tax_id_value into
 * agreement. Row reading is lenient: an unreadable column counts as absent, and only a contractor
 * name that is NULL or unreadable leaves the caller without a snapshot.
 */
#include "db/models/snapshots.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/models/bank_account.hpp"
#include "db/models/column_read.hpp"
#include "db/models/contractor.hpp"
#include "util/log.hpp"

namespace fakton::db::models {

namespace {

constexpr std::string_view kLogTarget = "app_lib::db::models";

// An empty string counts as not set, the same as an absent one.
bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

// This overload and the next turn "" into nullopt and keep any other text, so callers need not
// care whether the source field is a plain string or an optional.
std::optional<std::string> non_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    return is_set(text) ? text : std::nullopt;
}

// SQLiteCpp's bind with an index alone binds NULL. A present but empty text is bound as empty
// text, not as NULL.
void bind_text(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
    if (text)
        statement.bind(index, *text);
    else
        statement.bind(index);
}

// Old rows may hold anything: an unreadable snapshot column is treated like NULL.
std::optional<std::string> text_or_none(SQLite::Statement& row, const char* column) {
    // There are two layers: the outer result says whether the read worked, the inner optional
    // whether the column held a value. The read error is dropped here without a log entry.
    auto value = read_text_column(row, column);
    return value ? std::move(*value) : std::nullopt;
}

// A failed read and a NULL both give false; any stored number other than 0, such as 2, gives true.
bool flag_or_false(SQLite::Statement& row, const char* column) {
    auto value = read_integer_column(row, column);
    return value && value->value_or(0) != 0;
}

}  // namespace

// Rewrites nip and tax_id_value so that they agree for the type at hand. Running it again changes
// nothing more. The type must be final before the call, because it decides whether nip survives.
void ContractorSnapshot::normalize() {
    // The comparison is exact, so every type text other than "NIP" drops nip. The tax_id_value is
    // left as it was.
    if (tax_id_type != "NIP") {
        nip.reset();
        return;
    }
    // With neither value set, none of the branches below applies and both fields stay as they are.
    const bool has_nip = is_set(nip);
    const bool has_value = is_set(tax_id_value);
    // NOLINTBEGIN(bugprone-unchecked-optional-access): is_set checked both
    if (has_nip && !has_value) {
        // One side fills the other: nip "111" with an empty tax_id_value gives "111" in both, and
        // the next branch does the same in reverse.
        tax_id_value = nip;
    } else if (!has_nip && has_value) {
        nip = tax_id_value;
    } else if (has_nip && has_value && *nip != *tax_id_value) {
        // With nip "111" and tax_id_value "222" both end as "222". The texts are compared as
        // written, so "11-1" and "111" also count as different. The warning comes before the
        // assignment so that it can still show the old nip.
        util::log::get(kLogTarget)
            ->warn("ContractorSnapshot '{}': nip='{}' differs from tax_id_value='{}'; using tax_id_value as canonical",
                   name, *nip, *tax_id_value);
        nip = tax_id_value;
    }
    // NOLINTEND(bugprone-unchecked-optional-access)
}

// Works from the country and the two stored lines and leaves the snapshot unchanged, unlike
// validate_free_address_lines.
std::optional<FreeAddressLineViews> ContractorSnapshot::free_address_lines() const {
    return effective_free_address_lines(country_code, address_line1, address_line2);
}

// The lines are assigned only after the normalising call has succeeded, so the error return is
// taken before either of them is replaced.
util::Result<void> ContractorSnapshot::validate_free_address_lines() {
    auto lines = normalize_free_address_lines(country_code, address_line1, address_line2);
    if (!lines) return std::unexpected(std::move(lines.error()));
    address_line1 = std::move(lines->line1);
    address_line2 = std::move(lines->line2);
    return {};
}

// Fills 15 consecutive parameters from index on and returns the next free position: a call with 5
// fills 5 to 19 and returns 20, where the caller can go on binding. The statement's placeholders
// must stand in the order used below.
int ContractorSnapshot::bind_all(SQLite::Statement& statement, int index,
                                 const std::optional<ContractorSnapshot>& snapshot) {
    if (!snapshot) {
        // An absent snapshot still takes up all 15 positions, so what follows keeps its place. The
        // NULLs are bound explicitly because SQLite keeps earlier bindings when a statement is
        // reset, and a reused one would otherwise write the previous contractor. Offsets 11 and 12
        // count from name as 0; a field added before them shifts both, and any added field changes
        // the 15 here and in the return.
        for (int i = 0; i < 15; ++i) {
            const bool flag = i == 11 || i == 12;  // is_jst, is_gv
            if (flag)
                statement.bind(index + i, 0);
            else
                statement.bind(index + i);
        }
        return index + 15;
    }
    const ContractorSnapshot& s = *snapshot;
    // The order must match the offsets in the loop above. The plain strings name, tax_id_type and
    // country_code are bound directly and so are never NULL here, whereas the optional fields go
    // through bind_text.
    statement.bind(index++, s.name);
    bind_text(statement, index++, s.short_name);
    bind_text(statement, index++, s.nip);
    statement.bind(index++, s.tax_id_type);
    bind_text(statement, index++, s.tax_id_value);
    bind_text(statement, index++, s.street);
    bind_text(statement, index++, s.building_number);
    bind_text(statement, index++, s.apartment_number);
    bind_text(statement, index++, s.postal_code);
    bind_text(statement, index++, s.city);
    statement.bind(index++, s.country_code);
    statement.bind(index++, s.is_jst ? 1 : 0);
    statement.bind(index++, s.is_gv ? 1 : 0);
    bind_text(statement, index++, s.address_line1);
    bind_text(statement, index++, s.address_line2);
    return index;
}

// The contractor itself is not changed: normalize works on the copy, whose nip and tax_id_value
// may therefore differ from the source. The designated initialisers have to keep the order in
// which the members are declared.
ContractorSnapshot ContractorSnapshot::from_contractor(const Contractor& contractor) {
    ContractorSnapshot snapshot{
        .name = contractor.name,
        .short_name = contractor.short_name,
        .nip = contractor.nip,
        .tax_id_type = contractor.tax_id_type,
        .tax_id_value = contractor.tax_id_value,
        .street = contractor.street,
        .building_number = contractor.building_number,
        .apartment_number = contractor.apartment_number,
        .postal_code = contractor.postal_code,
        .city = contractor.city,
        .country_code = contractor.country_code,
        .is_jst = contractor.is_jst,
        .is_gv = contractor.is_gv,
        .address_line1 = contractor.address_line1,
        .address_line2 = contractor.address_line2,
    };
    snapshot.normalize();
    return snapshot;
}

std::string contractor_snapshot_column_list() {
    std::string list;
    for (std::string_view column : kContractorSnapshotColumns) {
        // The separator goes in front of every name but the first, so columns a and b give "a, b"
        // with no trailing comma.
        if (!list.empty()) list += ", ";
        list += column;
    }
    return list;
}

// An empty result has two causes: contractor_name could not be read, which is logged, or it is
// NULL, which passes silently. An empty but non-NULL name still yields a snapshot.
std::optional<ContractorSnapshot> row_to_contractor_snapshot(SQLite::Statement& row) {
    auto name = read_text_column(row, "contractor_name");
    if (!name) {
        util::log::get(kLogTarget)->error("Failed to read contractor_name from invoice row: {}", name.error());
        return std::nullopt;
    }
    auto& stored = *name;
    if (!stored) return std::nullopt;

    ContractorSnapshot snapshot;
    snapshot.name = std::move(*stored);
    // An unreadable type takes the fallback too, since text_or_none folds it into an absent value.
    // Stored empty text is not replaced.
    if (auto kind = text_or_none(row, "contractor_tax_id_type")) {
        snapshot.tax_id_type = std::move(*kind);
    } else {
        util::log::get(kLogTarget)
            ->warn("contractor_tax_id_type is NULL for '{}' (pre-snapshot invoice), defaulting to NIP", snapshot.name);
        snapshot.tax_id_type = "NIP";
    }
    if (auto country = text_or_none(row, "contractor_country_code")) {
        snapshot.country_code = std::move(*country);
    } else {
        util::log::get(kLogTarget)
            ->warn("contractor_country_code is NULL for '{}' (pre-snapshot invoice), defaulting to PL", snapshot.name);
        snapshot.country_code = "PL";
    }
    snapshot.short_name = text_or_none(row, "contractor_short_name");
    snapshot.nip = text_or_none(row, "contractor_nip");
    snapshot.tax_id_value = text_or_none(row, "contractor_tax_id_value");
    snapshot.street = text_or_none(row, "contractor_street");
    snapshot.building_number = text_or_none(row, "contractor_building_number");
    snapshot.apartment_number = text_or_none(row, "contractor_apartment_number");
    snapshot.postal_code = text_or_none(row, "contractor_postal_code");
    snapshot.city = text_or_none(row, "contractor_city");
    snapshot.is_jst = flag_or_false(row, "contractor_is_jst");
    snapshot.is_gv = flag_or_false(row, "contractor_is_gv");
    snapshot.address_line1 = text_or_none(row, "contractor_address_line1");
    snapshot.address_line2 = text_or_none(row, "contractor_address_line2");
    // Has to come after the type fallback above. A row with nip "111" and both type and
    // tax_id_value NULL first gets the type "NIP" and then "111" as its tax_id_value; under
    // another type the nip would be dropped.
    snapshot.normalize();
    return snapshot;
}

// Empty texts become absent, except for kind and account_name, which are copied as they stand.
BankAccountSnapshot BankAccountSnapshot::from_bank_account(const BankAccount& account) {
    BankAccountSnapshot snapshot{
        .kind = account.kind,
        .account_name = account.account_name,
        .account_number = non_empty(account.account_number),
        .iban = non_empty(account.iban),
        .swift = non_empty(account.swift),
        .bank_name = non_empty(account.bank_name),
        .opis_rachunku = std::nullopt,
        .currency_code = non_empty(account.currency_code),
        .identifier = non_empty(account.identifier),
    };
    // For the kind "other" the description is used whatever send_opis_rachunku says. Any other
    // kind gives its account_name, and only with that flag on; otherwise the field stays absent.
    // An account named "Konto" with the flag off therefore has no opis_rachunku.
    if (account.kind == "other")
        snapshot.opis_rachunku = non_empty(account.description);
    else if (account.send_opis_rachunku)
        snapshot.opis_rachunku = non_empty(account.account_name);
    return snapshot;
}

// Gives a snapshot for every row, even when the name cannot be read: that is logged, the name
// keeps its initial value and the remaining columns are still read.
BankAccountSnapshot row_to_invoice_bank_account_snapshot(SQLite::Statement& row) {
    BankAccountSnapshot snapshot;
    if (auto name = read_text_column(row, "account_name")) {
        // A NULL name becomes an empty string without a log entry.
        snapshot.account_name = name->value_or(std::string());
    } else {
        util::log::get(kLogTarget)
            ->error("Failed to read account_name from invoice_bank_accounts row: {}", name.error());
    }
    // A NULL or unreadable kind takes the same default that json_spec names for this field. In the
    // columns below empty text is kept, while from_bank_account would turn it into an absent
    // value.
    snapshot.kind = text_or_none(row, "kind").value_or(default_bank_account_kind());
    snapshot.account_number = text_or_none(row, "account_number");
    snapshot.iban = text_or_none(row, "iban");
    snapshot.swift = text_or_none(row, "swift");
    snapshot.bank_name = text_or_none(row, "bank_name");
    snapshot.opis_rachunku = text_or_none(row, "opis_rachunku");
    snapshot.currency_code = text_or_none(row, "currency_code");
    snapshot.identifier = text_or_none(row, "identifier");
    return snapshot;
}

// Built on the first call and shared afterwards. The two flags are the only fields marked
// or_default().
const records::RecordSpec<ContractorSnapshot>& ContractorSnapshot::json_spec() {
    using S = ContractorSnapshot;
    static const auto spec = records::record_spec<S>("ContractorSnapshot",                                      //
                                                     records::field("name", &S::name),                          //
                                                     records::field("short_name", &S::short_name),              //
                                                     records::field("nip", &S::nip),                            //
                                                     records::field("tax_id_type", &S::tax_id_type),            //
                                                     records::field("tax_id_value", &S::tax_id_value),          //
                                                     records::field("street", &S::street),                      //
                                                     records::field("building_number", &S::building_number),    //
                                                     records::field("apartment_number", &S::apartment_number),  //
                                                     records::field("postal_code", &S::postal_code),            //
                                                     records::field("city", &S::city),                          //
                                                     records::field("country_code", &S::country_code),          //
                                                     records::field("is_jst", &S::is_jst).or_default(),         //
                                                     records::field("is_gv", &S::is_gv).or_default(),           //
                                                     records::field("address_line1", &S::address_line1),        //
                                                     records::field("address_line2", &S::address_line2));
    return spec;
}

// Only kind is marked or_default(), and it is given an explicit value there instead of the bare
// mark used for the contractor's flags.
const records::RecordSpec<BankAccountSnapshot>& BankAccountSnapshot::json_spec() {
    using S = BankAccountSnapshot;
    static const auto spec =
        records::record_spec<S>("BankAccountSnapshot",                                                     //
                                records::field("kind", &S::kind).or_default(default_bank_account_kind()),  //
                                records::field("account_name", &S::account_name),                          //
                                records::field("account_number", &S::account_number),                      //
                                records::field("iban", &S::iban),                                          //
                                records::field("swift", &S::swift),                                        //
                                records::field("bank_name", &S::bank_name),                                //
                                records::field("opis_rachunku", &S::opis_rachunku),                        //
                                records::field("currency_code", &S::currency_code),                        //
                                records::field("identifier", &S::identifier));
    return spec;
}

}  // namespace fakton::db::models
