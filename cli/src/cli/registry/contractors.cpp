#include "cli/registry/contractors.hpp"

#include "commands/company_lookup.hpp"
#include "commands/contractors.hpp"
#include "db/models/contractor.hpp"
#include "util/log.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"

namespace fakton::cli::registry::contractors {

namespace {

using db::models::CreateContractorPayload;
using F = ContractorFields;

constexpr std::string_view kAddressLine1Help =
    "Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\". When set, it replaces "
    "street/building/apartment/postal code/city on the XML, PDF and the Elixir payment file. Use it for addresses "
    "that do not fit the structured fields (China, Japan, Korea)";
constexpr std::string_view kAddressLine1Schema =
    "Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\".\nWhen set, it replaces "
    "street/building/apartment/postal code/city on the XML, PDF\nand the Elixir payment file. Use it for addresses "
    "that do not fit the structured fields\n(China, Japan, Korea).";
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
constexpr std::string_view kAddressLine2Help =
    "Free address line 2 (Wolna linia adresu 2) — optional, requires address_line1";
constexpr std::string_view kAddressLine2Schema =
    "Free address line 2 (Wolna linia adresu 2) — optional, requires address_line1.";
constexpr std::string_view kTaxIdTypeHelp =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values: \"NIP\" (default), \"VAT_EU\" (foreign EU VAT — "
    "also accepted as alias \"EU_VAT\"), \"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\" (internal ID for Podmiot3 "
    "scenarios)";
constexpr std::string_view kTaxIdTypeSchema =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values:\n\"NIP\" (default), \"VAT_EU\" (foreign EU VAT — "
    "also accepted as alias \"EU_VAT\"),\n\"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\" (internal ID for Podmiot3 "
    "scenarios)";
constexpr std::string_view kUpdateTaxIdTypeHelp =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values: \"NIP\", \"VAT_EU\" (foreign EU VAT — also "
    "accepted as alias \"EU_VAT\"), \"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\"";
constexpr std::string_view kUpdateTaxIdTypeSchema =
    "Tax ID type (Typ identyfikatora podatkowego). Allowed values:\n\"NIP\", \"VAT_EU\" (foreign EU VAT — also "
    "accepted as alias \"EU_VAT\"),\n\"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\"";
constexpr std::string_view kAllowDuplicateHelp =
    "Allow creating a duplicate contractor (domyslnie false). Without this flag, creating a contractor with an "
    "existing NIP or name returns an error";
constexpr std::string_view kAllowDuplicateSchema =
    "Allow creating a duplicate contractor (domyslnie false).\nWithout this flag, creating a contractor with an "
    "existing NIP or name returns an error.";
constexpr std::string_view kProductionWarning =
    "⚠️ When the current environment is `production`, you MUST confirm the action with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is selected "
    "(the active company can change mid-session via `switch_company`).";

// The NIP and the structured address, alike in the create and update tables.
auto nip_and_address_params() {
    return records::field_group(
        param("nip", &F::nip)
            .option("NIP")
            .help("Polish NIP: 10 digits with a valid checksum, dashes allowed and dropped (NIP); a foreign identifier "
                  "goes in tax_id_type and tax_id_value"),
        param("street", &F::street).option("STREET").help("Street (Ulica)"),
        param("building_number", &F::building_number).option("BUILDING_NUMBER").help("Building number (Numer budynku)"),
        param("apartment_number", &F::apartment_number)
            .option("APARTMENT_NUMBER")
            .help("Apartment number (Numer lokalu)"),
        param("postal_code", &F::postal_code).option("POSTAL_CODE").help("Postal code (Kod pocztowy)"),
        param("city", &F::city).option("CITY").help("City (Miasto)"));
}

// The second free line and the short name, alike in both tables.
auto second_line_and_short_name_params() {
    return records::field_group(
        param("address_line2", &F::address_line2)
            .option("ADDRESS_LINE2")
            .help(kAddressLine2Help)
            .schema_help(kAddressLine2Schema),
        param("short_name", &F::short_name).option("SHORT_NAME").help("Short name / alias (Nazwa skrocona)"));
}

// The foreign identifier's value, REGON, contact, notes and the two flags, alike in both tables.
auto registers_and_contact_params() {
    return records::field_group(param("tax_id_value", &F::tax_id_value)
                                    .option("TAX_ID_VALUE")
                                    .help("Foreign tax ID value (Zagraniczny identyfikator podatkowy)"),
                                param("regon", &F::regon).option("REGON").help("REGON number"),
                                param("email", &F::email).option("EMAIL").help("Email address"),
                                param("phone", &F::phone).option("PHONE").help("Phone number"),
                                param("notes", &F::notes).option("NOTES").help("Internal notes (Notatki)"),
                                param("is_jst", &F::is_jst)
                                    .optional_value("IS_JST")
                                    .help("Jednostka samorzadu terytorialnego — local government unit (JST)"),
                                param("is_gv", &F::is_gv).optional_value("IS_GV").help("Grupa VAT — VAT group member"));
}

constexpr const char* kLogTarget = "fakton_cli::cli::registry::contractors";

// A Polish NIP in its canonical form (white space, hyphens and a leading "PL" dropped), or
// the refusal of what is not one. An identifier of another kind (EU VAT, PESEL, ...) is kept
// as given: its checks are not the NIP's. A blank value stays as it is (no NIP).
util::Result<std::optional<std::string>> checked_nip(const std::optional<std::string>& nip,
                                                     const std::optional<std::string>& tax_id_type) {
    if (!nip || util::text_util::is_blank(*nip)) return nip;
    if (tax_id_type && normalize_tax_id_type(*tax_id_type) != "NIP") return nip;
    if (auto valid = util::valid_nip(nip)) return valid;
    return std::unexpected("Niepoprawny NIP '" + *nip +
                           "': oczekiwano 10 cyfr z poprawną sumą kontrolną (myślniki i spacje są dozwolone)");
}

// The checks every contractor write makes before the core: a name, and a NIP that is one.
util::Result<void> check_identity(CreateContractorPayload& payload) {
    if (util::text_util::is_blank(payload.name))
        return std::unexpected(std::string("Nazwa kontrahenta nie może być pusta"));
    auto nip = checked_nip(payload.nip, payload.tax_id_type);
    if (!nip) return std::unexpected(std::move(nip.error()));
    payload.nip = std::move(*nip);
    return {};
}

util::Result<nlohmann::json> contractor_reply(util::Result<db::models::Contractor> contractor) {
    if (!contractor) return std::unexpected(std::move(contractor.error()));
    return reply_json(*contractor);
}

// Creates and, for a duplicate refusal, tells the caller how to override it.
util::Result<nlohmann::json> create_with_hint(Ctx& ctx, CreateContractorPayload payload) {
    if (auto checked = check_identity(payload); !checked) return std::unexpected(std::move(checked.error()));
    auto created = commands::create_contractor_core(ctx.pool, ctx.company_id, payload);
    if (created) return reply_json(*created);
    std::string message = std::move(created.error());
    if (message.size() >= 13 && message.starts_with("Kontrahent o ")) {
        if (ctx.via_mcp)
            message += " Ustaw allow_duplicate na true, żeby mimo to utworzyć.";
        else
            message += "\nUżyj --allow-duplicate żeby mimo to dodać.";
    }
    return std::unexpected(std::move(message));
}

// Fills the fields that no flag gave from the company lookup.
util::Result<void> fill_from_gus(CreateContractorParams& p, const std::string& nip) {
    auto found = commands::search_company_by_nip(nip);
    if (!found) return std::unexpected(std::move(found.error()));
    util::log::get(kLogTarget)
        ->debug("GUS lookup succeeded for NIP {}: name={:?}, city={:?}, street={:?}", found->nip, found->name,
                found->city, found->street);
    auto fill = [](std::optional<std::string>& field, const std::string& value) {
        if (!field) field = value;
    };
    fill(p.name, found->name);
    fill(p.nip, found->nip);
    fill(p.street, found->street);
    fill(p.building_number, found->building_number);
    if (!p.apartment_number && !util::text_util::is_blank(found->apartment_number))
        p.apartment_number = found->apartment_number;
    fill(p.postal_code, found->postal_code);
    fill(p.city, found->city);
    if (!p.regon && !util::text_util::is_blank(found->regon)) p.regon = found->regon;
    fill(p.country_code, "PL");
    return {};
}

}  // namespace

const auto& CreateContractorParams::params() {
    using P = CreateContractorParams;
    static const auto table = param_table<P>(
        "CreateContractorParams", "",
        param("name", &F::name)
            .option("NAME")
            .json_required()
            .required_unless({"from_nip"})
            .help("Contractor full name (Pelna nazwa kontrahenta) — REQUIRED"),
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
            .help("Pobierz dane z GUS po NIP i uzyj jako wartosci domyslne (jawne flagi nadpisuja dane z GUS)"));
    return table;
}

const auto& UpdateContractorParams::params() {
    using P = UpdateContractorParams;
    static const auto table =
        param_table<P>("UpdateContractorParams", "",
                       param("id", &P::id).positional("ID").required().help("Contractor ID to update (ID kontrahenta)"),
                       param("name", &F::name)
                           .option("NAME")
                           .json_required()
                           .required_unless({}, true)
                           .help("Contractor full name (Pelna nazwa kontrahenta)"),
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

const auto& CreateContractorParams::json_spec() { return params().json(); }
const auto& UpdateContractorParams::json_spec() { return params().json(); }

std::string normalize_tax_id_type(std::string_view value) {
    if (util::text_util::equals_ignore_ascii_case(value, "eu_vat")) return "VAT_EU";
    return std::string(value);
}

util::Result<nlohmann::json> list_contractors(Ctx& ctx, const ListContractorsParams& p) {
    auto rows = commands::list_contractors_core(ctx.pool, ctx.company_id, p.search, !p.all);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return reply_json(*rows);
}

util::Result<nlohmann::json> get_contractor(Ctx& ctx, const GetContractorParams& p) {
    return contractor_reply(commands::get_contractor_core(ctx.pool, ctx.company_id, p.id));
}

util::Result<nlohmann::json> create_contractor(Ctx& ctx, const CreateContractorParams& params) {
    CreateContractorParams p = params;
    if (p.from_nip) {
        const std::string nip = *p.from_nip;
        p.from_nip.reset();
        if (auto filled = fill_from_gus(p, nip); !filled) return std::unexpected(std::move(filled.error()));
    }
    if (!p.name) return std::unexpected(std::string("Wymagana flaga --name (lub uzyj --from-json)"));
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

util::Result<nlohmann::json> create_contractor_json(Ctx& ctx, const nlohmann::json& value) {
    auto payload = records::read_json_value<CreateContractorPayload>(value);
    if (!payload) return std::unexpected("Niepoprawny JSON: " + payload.error());
    return create_with_hint(ctx, *payload);
}

util::Result<nlohmann::json> update_contractor(Ctx& ctx, const UpdateContractorParams& p) {
    auto stored = commands::get_contractor_core(ctx.pool, ctx.company_id, p.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto pick = [](const std::optional<std::string>& given, const std::optional<std::string>& kept) {
        return given ? given : kept;
    };
    const std::string country = p.country_code.value_or(stored->country_code);
    const auto lines = db::models::merge_free_address_lines_for_update(country, p.address_line1, p.address_line2,
                                                                       stored->address_line1, stored->address_line2);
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
    if (auto checked = check_identity(payload); !checked) return std::unexpected(std::move(checked.error()));
    if (!p.nip) payload.nip = stored->nip;
    return contractor_reply(commands::update_contractor_core(ctx.pool, ctx.company_id, p.id, payload));
}

util::Result<nlohmann::json> update_contractor_json(Ctx& ctx, const nlohmann::json& value) {
    nlohmann::json object = value;
    auto id = take_json_id(object, "Brak ID kontrahenta");
    if (!id) return std::unexpected(std::move(id.error()));
    auto payload = records::read_json_value<CreateContractorPayload>(object);
    if (!payload) return std::unexpected("Niepoprawny JSON: " + payload.error());
    if (auto checked = check_identity(*payload); !checked) return std::unexpected(std::move(checked.error()));
    return contractor_reply(commands::update_contractor_core(ctx.pool, ctx.company_id, *id, *payload));
}

util::Result<nlohmann::json> delete_contractor(Ctx& ctx, const DeleteContractorParams& p) {
    if (auto deleted = commands::delete_contractor_core(ctx.pool, ctx.company_id, p.id); !deleted)
        return std::unexpected(std::move(deleted.error()));
    return nlohmann::json{{"deleted", true}, {"id", p.id}};
}

util::Result<nlohmann::json> lookup_company_by_nip(Ctx&, const LookupNipParams& p) {
    auto found = commands::search_company_by_nip(p.nip);
    if (!found) return std::unexpected(std::move(found.error()));
    nlohmann::json apartment = nullptr;
    if (!util::text_util::is_blank(found->apartment_number)) apartment = found->apartment_number;
    return nlohmann::json{{"name", found->name},
                          {"nip", found->nip},
                          {"regon", found->regon},
                          {"street", found->street},
                          {"building_number", found->building_number},
                          {"apartment_number", apartment},
                          {"postal_code", found->postal_code},
                          {"city", found->city},
                          {"country_code", "PL"}};
}

namespace {

const Spec<ListContractorsParams> kList(
    {.name = "list_contractors",
     .description = "List active contractors with optional search (Lista kontrahentow)",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &list_contractors);

const Spec<GetContractorParams> kGet({.name = "get_contractor",
                                      .description = "Get full details of a contractor by ID (Szczegoly kontrahenta)",
                                      .exposure = Exposure::both,
                                      .read_only = true,
                                      .idempotent = true},
                                     &get_contractor);

const std::string kCreateExtra = std::string(" Returns the created contractor with its ID. ") + std::string(kProductionWarning);
const std::string kUpdateExtra =
    std::string(" All fields are replaced — pass existing values for fields you don't want to change. ") +
    std::string(kProductionWarning);
const std::string kDeleteExtra =
    std::string(" The contractor is marked inactive and will no longer appear in listings. ") +
    std::string(kProductionWarning);

const Spec<CreateContractorParams> kCreate({.name = "create_contractor",
                                            .description = "Create a new contractor (Utworz kontrahenta).",
                                            .description_extra = kCreateExtra,
                                            .passthrough_flags = {"allow_duplicate"},
                                            .exposure = Exposure::both,
                                            .writes = true},
                                           &create_contractor, &create_contractor_json);

const Spec<UpdateContractorParams> kUpdate({.name = "update_contractor",
                                            .description = "Update an existing contractor (Zaktualizuj kontrahenta).",
                                            .description_extra = kUpdateExtra,
                                            .exposure = Exposure::both,
                                            .destructive = true,
                                            .idempotent = true,
                                            .writes = true},
                                           &update_contractor, &update_contractor_json);

const Spec<DeleteContractorParams> kDelete({.name = "delete_contractor",
                                            .description = "Delete a contractor (Usun kontrahenta).",
                                            .description_extra = kDeleteExtra,
                                            .exposure = Exposure::both,
                                            .destructive = true,
                                            .idempotent = true,
                                            .writes = true},
                                           &delete_contractor);

const Spec<LookupNipParams> kLookup(
    {.name = "lookup_company_by_nip",
     .description = "Look up a company by NIP in the GUS BIR1 registry (Wyszukaj firme po NIP w GUS).",
     .description_extra = "\nReturns fields that can be passed directly as create_contractor parameters.",
     .exposure = Exposure::mcp_only,
     .read_only = true,
     .idempotent = true,
     .open_world = true},
    &lookup_company_by_nip);

}  // namespace

std::array<const Entry*, 6> entries() { return {&kList, &kGet, &kCreate, &kUpdate, &kDelete, &kLookup}; }

}  // namespace fakton::cli::registry::contractors
