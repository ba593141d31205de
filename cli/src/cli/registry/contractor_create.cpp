/*
 * Creates a contractor from either command arguments or a whole JSON document. The argument route
 * may first fill gaps from a company lookup by NIP, then checks that a name exists and builds the
 * payload; the JSON route reads the payload directly. Both end in the same helper, which checks
 * identity, runs the create command and extends a duplicate refusal with advice on overriding it.
 * One registry entry carries both handlers and is handed out by reference.
 */
#include "cli/registry/contractor_fields.hpp"

#include "commands/company_lookup.hpp"
#include "commands/contractors.hpp"
#include "db/models/contractor.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::cli::registry::contractors {

namespace {

using db::models::CreateContractorPayload;
using detail::F;
using detail::nip_and_address_params;
using detail::registers_and_contact_params;
using detail::second_line_and_short_name_params;

// The long texts come in pairs: the Help form is one running paragraph, the Schema form has line
// breaks and goes to schema_help(). A change of wording belongs in both.
constexpr std::string_view kAddressLine1Help =
    "Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\". When set, it replaces "
    "street/building/apartment/postal code/city on the XML, PDF and the Elixir payment file. Use it for addresses "
    "that do not fit the structured fields (China, Japan, Korea)";
constexpr std::string_view kAddressLine1Schema =
    "Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\".\nWhen set, it replaces "
    "street/building/apartment/postal code/city on the XML, PDF\nand the Elixir payment file. Use it for addresses "
    "that do not fit the structured fields\n(China, Japan, Korea).";
constexpr std::string_view kTaxIdTypeHelp =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values: \"NIP\" (default), \"VAT_EU\" (foreign EU VAT — "
    "also accepted as alias \"EU_VAT\"), \"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\" (internal ID for Podmiot3 "
    "scenarios)";
constexpr std::string_view kTaxIdTypeSchema =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values:\n\"NIP\" (default), \"VAT_EU\" (foreign EU VAT — "
    "also accepted as alias \"EU_VAT\"),\n\"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\" (internal ID for Podmiot3 "
    "scenarios)";
constexpr std::string_view kAllowDuplicateHelp =
    "Allow creating a duplicate contractor (domyślnie false). Without this flag, creating a contractor with an "
    "existing NIP or name returns an error";
constexpr std::string_view kAllowDuplicateSchema =
    "Allow creating a duplicate contractor (domyślnie false).\nWithout this flag, creating a contractor with an "
    "existing NIP or name returns an error.";

constexpr const char* kLogTarget = "fakton_cli::cli::registry::contractors";

// Creates and, for a duplicate refusal, tells the caller how to override it.
util::Result<nlohmann::json> create_with_hint(Ctx& ctx, CreateContractorPayload payload) {
    // The check takes the payload by non-const reference, so it may adjust it; it has to run
    // before the create command reads the fields.
    if (auto checked = check_identity(payload); !checked) return std::unexpected(std::move(checked.error()));
    auto created = commands::create_contractor_core(ctx.pool, ctx.company_id, payload);
    if (created) return reply_json(*created);
    std::string message = std::move(created.error());
    // A duplicate is recognised only by the opening words of the message. If the create command
    // worded it differently, the error would still be returned, but without the hint.
    if (message.size() >= 13 && message.starts_with("Kontrahent o ")) {
        // An agent is told the JSON key to set, a person at the terminal the flag to type.
        if (ctx.via_mcp)
            message += " Ustaw allow_duplicate na true, żeby mimo to utworzyć.";
        else
            message += "\nUżyj --allow-duplicate żeby mimo to dodać.";
    }
    return std::unexpected(std::move(message));
}

// Fills the fields that no flag gave from the company lookup.
util::Result<void> fill_from_gus(CreateContractorParams& p, const std::string& nip) {
    // The lookup runs before any field is touched, so a failure leaves the parameters as they
    // were.
    auto found = commands::search_company_by_nip(nip);
    if (!found) return std::unexpected(std::move(found.error()));
    util::log::get(kLogTarget)
        ->debug("GUS lookup succeeded for NIP {}: name={:?}, city={:?}, street={:?}", found->nip, found->name,
                found->city, found->street);
    // Only an absent value is filled. With the city given as "Gdynia" and "Gdańsk" found, "Gdynia"
    // stays; a field given as an empty string also counts as given.
    auto fill = [](std::optional<std::string>& field, const std::string& value) {
        if (!field) field = value;
    };
    fill(p.name, found->name);
    fill(p.nip, found->nip);
    fill(p.street, found->street);
    fill(p.building_number, found->building_number);
    // Unlike the fields that go through fill, a blank apartment number is not copied, so the field
    // stays absent instead of becoming an empty string. REGON below follows the same rule.
    if (!p.apartment_number && !util::text_util::is_blank(found->apartment_number))
        p.apartment_number = found->apartment_number;
    fill(p.postal_code, found->postal_code);
    fill(p.city, found->city);
    if (!p.regon && !util::text_util::is_blank(found->regon)) p.regon = found->regon;
    // The lookup result is not asked for a country: "PL" is assumed unless the caller named one.
    fill(p.country_code, "PL");
    return {};
}

}  // namespace

const auto& CreateContractorParams::params() {
    using P = CreateContractorParams;
    // Entries through F point at the shared ContractorFields, those through P at members of this
    // struct. The name is required in JSON, but on the command line from_nip lifts the
    // requirement, because the lookup can supply it. The grouped helpers put in the entries shared
    // with the update tool.
    static const auto table = param_table<P>(
        "CreateContractorParams", "",
        param("name", &F::name)
            .option("NAME")
            .json_required()
            .required_unless({"from_nip"})
            .help("Contractor full name (Pełna nazwa kontrahenta) — REQUIRED"),
        nip_and_address_params(),
        param("country_code", &F::country_code)
            .option("COUNTRY_CODE")
            .help("ISO 3166-1 alpha-2 country code, default \"PL\" (Kod kraju)"),
        param("address_line1", &F::address_line1)
            .option("ADDRESS_LINE1")
            .help(kAddressLine1Help)
            .schema_help(kAddressLine1Schema),
        second_line_and_short_name_params(),
        param("tax_id_type", &F::tax_id_type).option("TAX_ID_TYPE").help(kTaxIdTypeHelp).schema_help(kTaxIdTypeSchema),
        registers_and_contact_params(),
        param("allow_duplicate", &P::allow_duplicate)
            .flag()
            .or_default(false)
            .help(kAllowDuplicateHelp)
            .schema_help(kAllowDuplicateSchema),
        param("from_nip", &P::from_nip)
            .option("FROM_NIP")
            .cli_only()
            .help("Pobierz dane z GUS po NIP i użyj jako wartości domyślne (jawne flagi nadpisują dane z GUS)"));
    return table;
}

const auto& CreateContractorParams::json_spec() { return params().json(); }

util::Result<nlohmann::json> create_contractor(Ctx& ctx, const CreateContractorParams& params) {
    // A copy, because the lookup writes into the fields and the caller's parameters are const.
    CreateContractorParams p = params;
    if (p.from_nip) {
        // Copied out before the reset on the next line, which destroys the string held by the
        // optional.
        const std::string nip = *p.from_nip;
        p.from_nip.reset();
        if (auto filled = fill_from_gus(p, nip); !filled) return std::unexpected(std::move(filled.error()));
    }
    // Has to follow the lookup, which may have set the name, and precede the payload, which
    // dereferences it.
    if (!p.name) return std::unexpected(std::string("Wymagana flaga --name (lub użyj --from-json)"));
    // Absent optionals are passed on as absent, except that is_jst and is_gv become false. The tax
    // id type is normalised only when given, and no argument of this tool sets email_language.
    CreateContractorPayload payload{
        .name = *p.name,
        .short_name = p.short_name,
        .nip = p.nip,
        .tax_id_type = p.tax_id_type ? std::optional(normalize_tax_id_type(*p.tax_id_type)) : std::nullopt,
        .tax_id_value = p.tax_id_value,
        .regon = p.regon,
        .street = p.street,
        .building_number = p.building_number,
        .apartment_number = p.apartment_number,
        .postal_code = p.postal_code,
        .city = p.city,
        .country_code = p.country_code,
        .address_line1 = p.address_line1,
        .address_line2 = p.address_line2,
        .email = p.email,
        .phone = p.phone,
        .notes = p.notes,
        .is_jst = p.is_jst.value_or(false),
        .is_gv = p.is_gv.value_or(false),
        .email_language = std::nullopt,
        .allow_duplicate = p.allow_duplicate,
    };
    return create_with_hint(ctx, payload);
}

// No company lookup happens on this route, so the document must bring the data itself. A document
// that cannot be read is refused before anything is created.
util::Result<nlohmann::json> create_contractor_json(Ctx& ctx, const nlohmann::json& value) {
    auto payload = records::read_json_value_traced<CreateContractorPayload>(value);
    if (!payload) return std::unexpected("Niepoprawne dane JSON. " + records::polish_read_failure(payload.error()));
    return create_with_hint(ctx, *payload);
}

namespace {

using detail::kProductionWarning;

// Must stay above kCreate: objects at namespace level in one file are initialised in the order
// they are written, and kCreate reads this string.
const std::string kCreateExtra = std::string(" Returns the created contractor with its ID. ") + std::string(kProductionWarning);

const Spec<CreateContractorParams> kCreate({.name = "create_contractor",
                                            .description = "Create a new contractor (Utwórz kontrahenta).",
                                            .description_extra = kCreateExtra,
                                            .passthrough_flags = {"allow_duplicate"},
                                            .exposure = Exposure::both,
                                            .writes = true},
                                           &create_contractor, &create_contractor_json);

}  // namespace

// The entry is private to this file; the reference stays valid for the life of the program, so
// callers may keep its address.
const Entry& create_entry() { return kCreate; }

}  // namespace fakton::cli::registry::contractors
