/*
 * Turns product requests into calls on the commands layer and the results into JSON replies. The
 * param tables tie struct fields to flags and help texts, and the Spec objects near the end tie
 * those structs to handler functions. A handler checks its input, passes the pool and company ID
 * from the Ctx to a core function, and hands a failure on as the error side of util::Result.
 * Create and update each have two handlers, one for filled params and one for a raw JSON value,
 * and both end in the same core call. The flag form of update reads the stored product first,
 * because the core takes a whole payload rather than a set of changes.
 */
#include "cli/registry/products.hpp"

#include "commands/products.hpp"

namespace fakton::cli::registry::products {

namespace {

using db::models::CreateProductPayload;
using Pay = CreateProductPayload;

// Used only as the help of create's vat_rate; the update table refers the reader to create_product
// for the list of values instead of repeating it.
constexpr std::string_view kVatRateHelp =
    "VAT rate: \"23\", \"22\", \"8\", \"7\", \"5\", \"4\", \"3\", \"0 KR\" (0% domestic; legacy \"0\" accepted), "
    "\"0 WDT\" (0% intra-EU supply), \"0 EX\" (0% export), \"zw\" (exempt), \"np I\" (not applicable — outside PL; "
    "legacy \"np\" accepted), \"np II\" (EU services, art. 100 par. 1 pt 4), \"oo\" (reverse charge)";
// Has no final full stop, because CreateProductParams::params() appends one to build the schema
// text. A stop added here would show up doubled there; the next two constants follow the same
// rule.
constexpr std::string_view kExemptionTypeHelp =
    "VAT exemption reason type: \"statute\" (ustawa o VAT), \"directive\" (dyrektywa UE), or \"other\" (inne). Only "
    "meaningful when vat_rate is \"zw\" (Typ podstawy zwolnienia z VAT); ignored otherwise. Omit it to default to "
    "\"statute\" when vat_exemption_reason is set — a value other than the three listed is rejected with an error "
    "rather than silently defaulted";
constexpr std::string_view kExemptionReasonHelp =
    "VAT exemption legal basis text, e.g. \"art. 113 ust. 1 ustawy o VAT\" (Podstawa prawna zwolnienia z VAT). Only "
    "stored when vat_rate is \"zw\"; ignored otherwise";
constexpr std::string_view kDepositHelp =
    "Packaging deposit per unit in the product currency, e.g. 0.50 or 1.00 (Kaucja za sztukę opakowania, system "
    "kaucyjny). Must be greater than 0 with at most two decimals; omit for no deposit. Not part of the net price or "
    "VAT";

// The catalogue itself keeps negative prices (a rebate line of the window's editor); from the
// command line and agents a minus is a slip, as the help promises a unit price.
util::Result<void> check_price(const CreateProductPayload& payload) {
    // Zero passes, so a free item can be stored. The JSON dump keeps the number short in the
    // message: -12.5 is printed as -12.5, where std::to_string would give -12.500000.
    if (payload.unit_net_price < 0.0)
        return std::unexpected("Cena netto nie może być ujemna: " + nlohmann::json(payload.unit_net_price).dump());
    return {};
}

// Shared last step of the handlers that answer with one product. The Result is taken by value so
// that its error can be moved into the new Result, which has a different value type.
util::Result<nlohmann::json> product_reply(util::Result<db::models::Product> product) {
    if (!product) return std::unexpected(std::move(product.error()));
    return reply_json(*product);
}

}  // namespace

// The return type is deduced, so this body must stand above the code that calls it, starting with
// json_spec() just below. The fields belong to the base payload, which is why the member pointers
// are written on Pay while the table is typed on P.
const auto& CreateProductParams::params() {
    using P = CreateProductParams;
    // These three strings are static and set up before the table, so they are also destroyed after
    // it. The schema text thus stays valid for the table's whole life even if the table holds no
    // copy.
    static const std::string exemption_type_schema = std::string(kExemptionTypeHelp) + ".";
    static const std::string exemption_reason_schema = std::string(kExemptionReasonHelp) + ".";
    static const std::string deposit_schema = std::string(kDepositHelp) + ".";
    // Built once, on the first call, and shared by later callers. The entries marked required are
    // name, vat_rate and unit_net_price; the others may be left out.
    static const auto table = param_table<P>(
        "CreateProductParams", "",
        param("name", &Pay::name).option("NAME").required().help("Product name (Nazwa produktu/usługi)"),
        param("unit", &Pay::unit).option("UNIT").help("Unit of measure, e.g. \"szt.\", \"godz.\", \"usl.\" (Jednostka miary)"),
        param("vat_rate", &Pay::vat_rate).option("VAT_RATE").required().help(kVatRateHelp),
        param("unit_net_price", &Pay::unit_net_price)
            .option("UNIT_NET_PRICE")
            .required()
            .help("Net unit price (Cena jednostkowa netto)"),
        param("quantity", &Pay::quantity).option("QUANTITY").help("Default quantity when adding to invoice (Domyślna ilość)"),
        param("pkwiu", &Pay::pkwiu).option("PKWIU").help("PKWiU code"),
        param("gtu_code", &Pay::gtu_code).option("GTU_CODE").help("GTU code"),
        param("cn_code", &Pay::cn_code).option("CN_CODE").help("CN code"),
        param("currency_code", &Pay::currency_code)
            .option("CURRENCY_CODE")
            .hidden_alias("--currency")
            .help("Currency code, default \"PLN\" (Waluta)"),
        param("discount_percent", &Pay::discount_percent).option("DISCOUNT_PERCENT").help("Discount percent (Procent rabatu)"),
        param("description", &Pay::description).option("DESCRIPTION").help("Line item description (Opis pozycji)"),
        param("vat_exemption_reason_type", &Pay::vat_exemption_reason_type)
            .option("VAT_EXEMPTION_REASON_TYPE")
            .help(kExemptionTypeHelp)
            .schema_help(exemption_type_schema),
        param("vat_exemption_reason", &Pay::vat_exemption_reason)
            .option("VAT_EXEMPTION_REASON")
            .help(kExemptionReasonHelp)
            .schema_help(exemption_reason_schema),
        param("deposit_per_unit", &Pay::deposit_per_unit)
            .option("DEPOSIT_PER_UNIT")
            .help(kDepositHelp)
            .schema_help(deposit_schema),
        param("notes", &Pay::notes).option("NOTES").help("Internal notes (Notatki wewnętrzne)"));
    return table;
}
const auto& CreateProductParams::json_spec() { return params().json(); }

// Only the ID is required here, since a field left out means "keep the stored value". The member
// pointers refer to this struct's own fields, which are optional so that "not given" differs from
// "given as 0". deposit_per_unit excludes clear_deposit, because one call cannot both set and
// remove the deposit.
const auto& UpdateProductParams::params() {
    using P = UpdateProductParams;
    static const auto table = param_table<P>(
        "UpdateProductParams", "Zmiana produktu: podane pola nadpisują obecne, pominięte zostają.",
        param("id", &P::id).positional("ID").required().help("Product ID (ID produktu)"),
        param("name", &P::name).option("NAME").help("Product name (Nazwa produktu/usługi)"),
        param("unit", &P::unit).option("UNIT").help("Unit of measure (Jednostka miary)"),
        param("vat_rate", &P::vat_rate).option("VAT_RATE").help("VAT rate, values as in create_product (Stawka VAT)"),
        param("unit_net_price", &P::unit_net_price).option("UNIT_NET_PRICE").help("Net unit price (Cena jednostkowa netto)"),
        param("quantity", &P::quantity).option("QUANTITY").help("Default quantity when adding to invoice (Domyślna ilość)"),
        param("pkwiu", &P::pkwiu).option("PKWIU").help("PKWiU code (Kod PKWiU)"),
        param("gtu_code", &P::gtu_code).option("GTU_CODE").help("GTU code (Kod GTU)"),
        param("cn_code", &P::cn_code).option("CN_CODE").help("CN code (Kod CN)"),
        param("currency_code", &P::currency_code)
            .option("CURRENCY_CODE")
            .hidden_alias("--currency")
            .help("Currency code (Waluta)"),
        param("discount_percent", &P::discount_percent).option("DISCOUNT_PERCENT").help("Discount percent (Procent rabatu)"),
        param("description", &P::description).option("DESCRIPTION").help("Line item description (Opis pozycji)"),
        param("vat_exemption_reason_type", &P::vat_exemption_reason_type)
            .option("VAT_EXEMPTION_REASON_TYPE")
            .help("VAT exemption reason type: \"statute\", \"directive\" or \"other\"; used only when the product has "
                  "(or gets) rate \"zw\"; any other value is an error (Typ podstawy zwolnienia z VAT)"),
        param("vat_exemption_reason", &P::vat_exemption_reason)
            .option("VAT_EXEMPTION_REASON")
            .help("VAT exemption legal basis text, e.g. \"art. 113 ust. 1 ustawy o VAT\"; used only when the product "
                  "has (or gets) rate \"zw\" (Podstawa prawna zwolnienia z VAT)"),
        param("deposit_per_unit", &P::deposit_per_unit)
            .option("DEPOSIT_PER_UNIT")
            .excludes("clear_deposit")
            .help("Packaging deposit per unit, e.g. 0.50 or 1.00; greater than 0, at most two decimals (Kaucja za "
                  "sztukę opakowania)"),
        param("clear_deposit", &P::clear_deposit)
            .flag()
            .or_default(false)
            .help("Remove the packaging deposit from the product (Usuń kaucję za sztukę)"),
        param("notes", &P::notes).option("NOTES").help("Internal notes (Notatki wewnętrzne)"));
    return table;
}
const auto& UpdateProductParams::json_spec() { return params().json(); }

// Searching is left to the core, which gets the optional search text as it came. The rows are
// turned into JSON in the order the core returned them.
util::Result<nlohmann::json> list_products(Ctx& ctx, const ListProductsParams& p) {
    auto rows = commands::list_products_core(ctx.pool, ctx.company_id, p.search, true);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return reply_json(*rows);
}

util::Result<nlohmann::json> get_product(Ctx& ctx, const GetProductParams& p) {
    return product_reply(commands::get_product_core(ctx.pool, ctx.company_id, p.id));
}

// Checks run before anything is written: first the exemption type, then the price. With both
// wrong, the caller sees the error about the type.
util::Result<nlohmann::json> create_product(Ctx& ctx, const CreateProductParams& p) {
    // Runs on the raw input whatever the VAT rate is, so a type the validator refuses stops the
    // call even for a product at "23". It has to come before the normalization below, which may
    // replace the value the user typed.
    if (auto valid = commands::validate_vat_exemption_reason_type(p.vat_exemption_reason_type); !valid)
        return std::unexpected(std::move(valid.error()));
    if (auto price = check_price(p); !price) return std::unexpected(std::move(price.error()));
    // Copies just the payload part of the params, as p is const and the two exemption fields are
    // about to be replaced.
    CreateProductPayload payload = p;
    // Both fields are set together from one result, so type and legal basis cannot drift apart.
    // The arguments are read from p, not from the copy being written.
    std::tie(payload.vat_exemption_reason_type, payload.vat_exemption_reason) =
        commands::normalize_vat_exemption(p.vat_rate, p.vat_exemption_reason_type, p.vat_exemption_reason);
    return product_reply(commands::create_product_core(ctx.pool, ctx.company_id, payload));
}

// Takes the whole product as one JSON value, so the payload is read directly and no param table is
// involved. A read failure is reworded in Polish and put behind a fixed prefix; the price rule is
// the same as for flags.
util::Result<nlohmann::json> create_product_json(Ctx& ctx, const nlohmann::json& value) {
    auto payload = records::read_json_value_traced<CreateProductPayload>(value);
    if (!payload) return std::unexpected("Niepoprawne dane JSON. " + records::polish_read_failure(payload.error()));
    if (auto price = check_price(*payload); !price) return std::unexpected(std::move(price.error()));
    return product_reply(commands::create_product_core(ctx.pool, ctx.company_id, *payload));
}

// Builds a complete payload by laying the given fields over the stored product, then writes it
// under the same ID. An omitted field keeps its stored value, and omission cannot empty one; the
// deposit has its own flag for that.
util::Result<nlohmann::json> update_product(Ctx& ctx, const UpdateProductParams& p) {
    // Tests whether a field was given, not what it holds: a quantity of 0 counts as a change. A
    // new updatable field has to be added here as well as to the payload below, or a call giving
    // only that field would be turned away.
    const bool any_change = p.name || p.unit || p.vat_rate || p.unit_net_price || p.quantity || p.pkwiu ||
                            p.gtu_code || p.cn_code || p.currency_code || p.discount_percent || p.description ||
                            p.vat_exemption_reason_type || p.vat_exemption_reason || p.deposit_per_unit || p.notes;
    // clear_deposit is a plain bool and counts as a change on its own, so an ID with just that
    // flag goes through. An ID alone is refused before the database is read.
    if (!any_change && !p.clear_deposit)
        return std::unexpected(std::string(
            "Podaj --from-json lub przynajmniej jedną flagę do aktualizacji (np. --name, --unit-net-price)."));
    // The merge below needs the current values, so a failed read ends the call with the core's
    // error and nothing is written.
    auto stored = commands::get_product_core(ctx.pool, ctx.company_id, p.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Only a type given in this call is checked; one already stored is carried over without being
    // validated here.
    if (p.vat_exemption_reason_type)
        if (auto valid = commands::validate_vat_exemption_reason_type(p.vat_exemption_reason_type); !valid)
            return std::unexpected(std::move(valid.error()));
    // Chooses between two optionals and returns an optional, for payload fields that may be empty.
    // Fields that must have a value use value_or instead. With stored unit "szt." and no --unit
    // the result is "szt."; with neither set it stays empty.
    auto pick = [](const auto& given, const auto& kept) { return given ? given : kept; };
    // Designated initializers must follow the order in which CreateProductPayload declares its
    // members, so these lines cannot be sorted to match the flags.
    CreateProductPayload payload{
        .name = p.name.value_or(stored->name),
        .unit = pick(p.unit, stored->unit),
        .unit_net_price = p.unit_net_price.value_or(stored->unit_net_price),
        .quantity = pick(p.quantity, stored->quantity),
        .vat_rate = p.vat_rate.value_or(stored->vat_rate),
        .pkwiu = pick(p.pkwiu, stored->pkwiu),
        .gtu_code = pick(p.gtu_code, stored->gtu_code),
        .cn_code = pick(p.cn_code, stored->cn_code),
        .currency_code = p.currency_code.value_or(stored->currency_code),
        .discount_percent = pick(p.discount_percent, stored->discount_percent),
        .description = pick(p.description, stored->description),
        .vat_exemption_reason_type = std::nullopt,
        .vat_exemption_reason = std::nullopt,
        .deposit_per_unit = p.clear_deposit ? std::nullopt : pick(p.deposit_per_unit, stored->deposit_per_unit),
        .notes = pick(p.notes, stored->notes),
    };
    // Uses the merged rate, not p.vat_rate, so the exemption data follows the rate the product
    // will end up with. For a product stored as "zw" and updated with --vat-rate 23, the call sees
    // "23" together with the stored type and reason. The payload's own two fields are empty until
    // this point, so the step cannot be dropped.
    std::tie(payload.vat_exemption_reason_type, payload.vat_exemption_reason) = commands::normalize_vat_exemption(
        payload.vat_rate, pick(p.vat_exemption_reason_type, stored->vat_exemption_reason_type),
        pick(p.vat_exemption_reason, stored->vat_exemption_reason));
    // The price is checked only when this call sets it. A product stored at -20 can therefore
    // still be renamed from the command line, while --unit-net-price -5 is refused.
    if (p.unit_net_price)
        if (auto price = check_price(payload); !price) return std::unexpected(std::move(price.error()));
    return product_reply(commands::update_product_core(ctx.pool, ctx.company_id, p.id, payload));
}

// Unlike the flag form, this one does not read the stored product or fill absent fields from it;
// the object is read as a payload and handed to the core. The price is checked on each call, since
// the payload always carries one.
util::Result<nlohmann::json> update_product_json(Ctx& ctx, const nlohmann::json& value) {
    // A working copy, because value is const and the ID has to be handled apart from the product
    // fields. The ID goes first: without a usable one the rest is not read.
    nlohmann::json object = value;
    auto id = take_json_id(object, "Brak ID produktu");
    if (!id) return std::unexpected(std::move(id.error()));
    auto payload = records::read_json_value_traced<CreateProductPayload>(object);
    if (!payload) return std::unexpected("Niepoprawne dane JSON. " + records::polish_read_failure(payload.error()));
    if (auto price = check_price(*payload); !price) return std::unexpected(std::move(price.error()));
    return product_reply(commands::update_product_core(ctx.pool, ctx.company_id, *id, *payload));
}

util::Result<nlohmann::json> delete_product(Ctx& ctx, const DeleteProductParams& p) {
    if (auto deleted = commands::delete_product_core(ctx.pool, ctx.company_id, p.id); !deleted)
        return std::unexpected(std::move(deleted.error()));
    // A list of pairs that each begin with a string becomes a JSON object, so ID 7 gives
    // {"deleted": true, "id": 7}. The ID is echoed from the request.
    return nlohmann::json{{"deleted", true}, {"id", p.id}};
}

namespace {

// Begins with a space so that it can follow the description's full stop directly.
constexpr std::string_view kCreateExtra =
    " ⚠️ When the current environment is `production`, you MUST confirm the action with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is selected "
    "(the active company can change mid-session via `switch_company`).";

const Spec<ListProductsParams> kList(
    {.name = "list_products",
     .description = "List products/services in the catalog with optional search (Lista produktów/usług)",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &list_products);

const Spec<GetProductParams> kGet({.name = "get_product",
                                   .description = "Get product details by ID (Szczegóły produktu)",
                                   .exposure = Exposure::both,
                                   .read_only = true,
                                   .idempotent = true},
                                  &get_product);

// Carries two handlers: the first gets the params struct, the second a whole JSON value. It is not
// marked idempotent, as repeating a create is not the same as doing it once.
const Spec<CreateProductParams> kCreate(
    {.name = "create_product",
     .description = "Create a new product/service in the catalog (Utwórz produkt/usługę).",
     .description_extra = kCreateExtra,
     .exposure = Exposure::both,
     .writes = true},
    &create_product, &create_product_json);

// Marked idempotent because the same fields sent twice leave the same values. cli_only keeps it,
// like delete, away from agents.
const Spec<UpdateProductParams> kUpdate(
    {.name = "update_product",
     .description = "Update a product/service; given fields replace the current ones (Zaktualizuj produkt/usługę)",
     .exposure = Exposure::cli_only,
     .idempotent = true,
     .writes = true},
    &update_product, &update_product_json);

const Spec<DeleteProductParams> kDelete({.name = "delete_product",
                                         .description = "Delete (deactivate) a product/service (Usuń produkt/usługę)",
                                         .exposure = Exposure::cli_only,
                                         .destructive = true,
                                         .writes = true},
                                        &delete_product);

}  // namespace

// The addresses point at objects with static storage, so they stay valid until the program ends.
// The array size is part of the type and has to change with the list.
std::array<const Entry*, 5> entries() { return {&kList, &kGet, &kCreate, &kUpdate, &kDelete}; }

}  // namespace fakton::cli::registry::products
