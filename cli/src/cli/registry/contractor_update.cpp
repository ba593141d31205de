/*
 * Changes a stored contractor from one of two inputs and replies with the contractor that
 * update_contractor_core returns. The typed form reads the stored record and lays the given fields
 * over it, so omitted fields keep their values; the JSON form builds the whole payload from the
 * object and reads nothing first. Both pass check_identity before the write, because that step
 * refuses bad input and also rewrites the NIP. kUpdate binds the two handlers to one tool, and
 * update_entry hands it to the contractor list.
 */
#include "cli/registry/contractor_fields.hpp"

#include "commands/contractors.hpp"
#include "db/models/contractor.hpp"

namespace fakton::cli::registry::contractors {

namespace {

using db::models::CreateContractorPayload;
using detail::F;
using detail::nip_and_address_params;
using detail::registers_and_contact_params;
using detail::second_line_and_short_name_params;

// The help and schema versions carry the same rules and differ only in line breaks and the final
// full stop, so a change to one belongs in the other. Both are views of string literals, which
// live as long as the program, so the static parameter table may refer to them.
constexpr std::string_view kUpdateAddressLine1Help =
    "Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\". When set, it replaces "
    "street/building/apartment/postal code/city on the XML, PDF and the Elixir payment file. Use it for addresses "
    "that do not fit the structured fields (China, Japan, Korea). An empty string (with address_line2 omitted) "
    "clears both lines; switching country_code to \"PL\" without passing lines clears them too";
constexpr std::string_view kUpdateAddressLine1Schema =
    "Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\".\nWhen set, it replaces "
    "street/building/apartment/postal code/city on the XML, PDF\nand the Elixir payment file. Use it for addresses "
    "that do not fit the structured fields\n(China, Japan, Korea). An empty string (with address_line2 omitted) "
    "clears both\nlines; switching country_code to \"PL\" without passing lines clears them too.";
// The alias named here works in the typed form because update_contractor passes a given type
// through normalize_tax_id_type.
constexpr std::string_view kUpdateTaxIdTypeHelp =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values: \"NIP\", \"VAT_EU\" (foreign EU VAT — also "
    "accepted as alias \"EU_VAT\"), \"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\"";
constexpr std::string_view kUpdateTaxIdTypeSchema =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values:\n\"NIP\", \"VAT_EU\" (foreign EU VAT — also "
    "accepted as alias \"EU_VAT\"),\n\"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\"";

}  // namespace

// The return type is deduced from the body, so this definition has to stand before its first use
// in the source, which is json_spec just below.
const auto& UpdateContractorParams::params() {
    using P = UpdateContractorParams;
    // Built once, on the first call, and then shared. It has to be static because the function
    // returns a reference to it.
    static const auto table =
        param_table<P>("UpdateContractorParams", "",
                       param("id", &P::id).positional("ID").required().help("Contractor ID to update (ID kontrahenta)"),
                       param("name", &F::name)
                           .option("NAME")
                           .json_required()
                           .required_unless({}, true)
                           .help("Contractor full name (Pełna nazwa kontrahenta)"),
                       nip_and_address_params(),
                       param("country_code", &F::country_code)
                           .option("COUNTRY_CODE")
                           .help("ISO 3166-1 alpha-2 country code (Kod kraju)"),
                       param("address_line1", &F::address_line1)
                           .option("ADDRESS_LINE1")
                           .help(kUpdateAddressLine1Help)
                           .schema_help(kUpdateAddressLine1Schema),
                       second_line_and_short_name_params(),
                       param("tax_id_type", &F::tax_id_type)
                           .option("TAX_ID_TYPE")
                           .help(kUpdateTaxIdTypeHelp)
                           .schema_help(kUpdateTaxIdTypeSchema),
                       registers_and_contact_params());
    return table;
}

const auto& UpdateContractorParams::json_spec() { return params().json(); }

// Works as read, merge, write: a missing contractor or a failed read ends the call before anything
// is built. The core function takes a full payload, so each field the caller left out has to be
// filled from the stored record.
util::Result<nlohmann::json> update_contractor(Ctx& ctx, const UpdateContractorParams& p) {
    auto stored = commands::get_contractor_core(ctx.pool, ctx.company_id, p.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto pick = [](const std::optional<std::string>& given, const std::optional<std::string>& kept) {
        return given ? given : kept;
    };
    // Settled before the address lines, since their merge depends on the country after the update.
    // With "DE" stored and "PL" given, the merge below sees "PL".
    const std::string country = p.country_code.value_or(stored->country_code);
    // The two lines are merged together instead of through pick, because one can affect the other:
    // an empty first line with the second omitted has to clear both, while pick would keep the
    // stored second line.
    const auto lines = db::models::merge_free_address_lines_for_update(country, p.address_line1, p.address_line2,
                                                                       stored->address_line1, stored->address_line2);
    // A given tax ID type is normalised ("eu_vat" becomes "VAT_EU"), a stored one is copied
    // unchanged. The email language has no parameter here, so it is carried over; without that
    // line the payload would hold its default instead of the stored choice.
    CreateContractorPayload payload{
        .name = p.name.value_or(stored->name),
        .short_name = pick(p.short_name, stored->short_name),
        .nip = pick(p.nip, stored->nip),
        .tax_id_type = p.tax_id_type ? normalize_tax_id_type(*p.tax_id_type) : stored->tax_id_type,
        .tax_id_value = pick(p.tax_id_value, stored->tax_id_value),
        .regon = pick(p.regon, stored->regon),
        .street = pick(p.street, stored->street),
        .building_number = pick(p.building_number, stored->building_number),
        .apartment_number = pick(p.apartment_number, stored->apartment_number),
        .postal_code = pick(p.postal_code, stored->postal_code),
        .city = pick(p.city, stored->city),
        .country_code = country,
        .address_line1 = lines.line1,
        .address_line2 = lines.line2,
        .email = pick(p.email, stored->email),
        .phone = pick(p.phone, stored->phone),
        .notes = pick(p.notes, stored->notes),
        .is_jst = p.is_jst.value_or(stored->is_jst),
        .is_gv = p.is_gv.value_or(stored->is_gv),
        .email_language = stored->email_language,
        .allow_duplicate = false,
    };
    // A NIP stored before it was checked does not block changes to other fields.
    if (!p.nip) payload.nip.reset();
    // Still checks the name when no NIP was given, and puts a given NIP into canonical form inside
    // the payload, so it must run before the write.
    if (auto checked = check_identity(payload); !checked) return std::unexpected(std::move(checked.error()));
    // Puts back the NIP taken out for the check. Without this, changing only the phone number
    // would send a payload with no NIP.
    if (!p.nip) payload.nip = stored->nip;
    return contractor_reply(commands::update_contractor_core(ctx.pool, ctx.company_id, p.id, payload));
}

// Replaces the record instead of merging: the stored contractor is not read, so a key the caller
// leaves out does not keep its old value.
util::Result<nlohmann::json> update_contractor_json(Ctx& ctx, const nlohmann::json& value) {
    // The id arrives in the same object as the fields. The caller's value is const, so the id is
    // taken from a copy, and the payload is then read from that copy.
    nlohmann::json object = value;
    auto id = take_json_id(object, "Brak ID kontrahenta");
    if (!id) return std::unexpected(std::move(id.error()));
    auto payload = records::read_json_value_traced<CreateContractorPayload>(object);
    if (!payload) return std::unexpected("Niepoprawne dane JSON. " + records::polish_read_failure(payload.error()));
    // The NIP is checked here even if it equals the stored one, because the payload is the
    // complete new record and nothing marks a field as unchanged.
    if (auto checked = check_identity(*payload); !checked) return std::unexpected(std::move(checked.error()));
    return contractor_reply(commands::update_contractor_core(ctx.pool, ctx.company_id, *id, *payload));
}

namespace {

using detail::kProductionWarning;

// Has to stay above kUpdate: objects at namespace scope in one source are initialised in the order
// they are defined, and kUpdate reads this text.
const std::string kUpdateExtra =
    std::string(" All fields are replaced — pass existing values for fields you don't want to change. ") +
    std::string(kProductionWarning);

// Takes two handlers, one for typed parameters and one for raw JSON, as the two treat omitted
// fields differently. It is marked destructive because old values are overwritten, and idempotent
// because repeating the same call asks for the same field values.
const Spec<UpdateContractorParams> kUpdate({.name = "update_contractor",
                                            .description = "Update an existing contractor (Zaktualizuj kontrahenta).",
                                            .description_extra = kUpdateExtra,
                                            .exposure = Exposure::both,
                                            .destructive = true,
                                            .idempotent = true,
                                            .writes = true},
                                           &update_contractor, &update_contractor_json);

}  // namespace

// kUpdate is private to this source, so entries() reaches it through this reference, which stays
// valid until the program ends.
const Entry& update_entry() { return kUpdate; }

}  // namespace fakton::cli::registry::contractors
