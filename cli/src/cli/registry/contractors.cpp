/*
 * Serves the contractor tools that list, read, deactivate and look up, and holds the identity
 * check, reply and tax type helpers that the update handlers also use. The handlers for stored
 * contractors pass the pool and the active company's id to a core command, then return its error
 * or a JSON reply. The lookup needs neither. entries() joins the tools defined here with the
 * create and update entries from their own sources.
 */
#include "cli/registry/contractors.hpp"

#include "cli/registry/contractor_fields.hpp"
#include "commands/company_lookup.hpp"
#include "commands/contractors.hpp"
#include "db/models/contractor.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"

namespace fakton::cli::registry::contractors {

namespace {

using db::models::CreateContractorPayload;

// A Polish NIP in its canonical form (white space, hyphens and a leading "PL" dropped), or
// the refusal of what is not one. An identifier of another kind (EU VAT, PESEL, ...) is kept
// as given: its checks are not the NIP's. A blank value stays as it is (no NIP).
util::Result<std::optional<std::string>> checked_nip(const std::optional<std::string>& nip,
                                                     const std::optional<std::string>& tax_id_type) {
    if (!nip || util::text_util::is_blank(*nip)) return nip;
    // A missing type counts as NIP, so the number is checked. "eu_vat" is normalised to "VAT_EU"
    // first, differs from "NIP" and skips the check.
    if (tax_id_type && normalize_tax_id_type(*tax_id_type) != "NIP") return nip;
    if (auto valid = util::valid_nip(nip)) return valid;
    // Reading the NIP is valid here because the first test has already returned when there was
    // none.
    return std::unexpected("Niepoprawny NIP '" + *nip +
                           "': oczekiwano 10 cyfr z poprawną sumą kontrolną (myślniki i spacje są dozwolone)");
}

}  // namespace

// Also changes its argument: "PL 123-456-32-18" leaves as "1234563218", so callers must write the
// payload after this call. The name is tested first, and on either refusal the payload stays as it
// was.
util::Result<void> check_identity(CreateContractorPayload& payload) {
    if (util::text_util::is_blank(payload.name))
        return std::unexpected(std::string("Nazwa kontrahenta nie może być pusta"));
    auto nip = checked_nip(payload.nip, payload.tax_id_type);
    if (!nip) return std::unexpected(std::move(nip.error()));
    payload.nip = std::move(*nip);
    return {};
}

// Takes the result by value so that a core call can be passed straight in and its error moved out
// without a copy.
util::Result<nlohmann::json> contractor_reply(util::Result<db::models::Contractor> contractor) {
    if (!contractor) return std::unexpected(std::move(contractor.error()));
    return reply_json(*contractor);
}

std::string normalize_tax_id_type(std::string_view value) {
    if (util::text_util::equals_ignore_ascii_case(value, "eu_vat")) return "VAT_EU";
    return std::string(value);
}

util::Result<nlohmann::json> list_contractors(Ctx& ctx, const ListContractorsParams& p) {
    // The last argument asks for active contractors only, hence the negation: with `all` false it
    // is true.
    auto rows = commands::list_contractors_core(ctx.pool, ctx.company_id, p.search, !p.all);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return reply_json(*rows);
}

util::Result<nlohmann::json> get_contractor(Ctx& ctx, const GetContractorParams& p) {
    return contractor_reply(commands::get_contractor_core(ctx.pool, ctx.company_id, p.id));
}

util::Result<nlohmann::json> delete_contractor(Ctx& ctx, const DeleteContractorParams& p) {
    if (auto deleted = commands::delete_contractor_core(ctx.pool, ctx.company_id, p.id); !deleted)
        return std::unexpected(std::move(deleted.error()));
    // The reply is built from the requested id, as the value of the core result is not used. The
    // record itself is only marked inactive.
    return nlohmann::json{{"deleted", true}, {"id", p.id}};
}

util::Result<nlohmann::json> lookup_company_by_nip(Ctx&, const LookupNipParams& p) {
    auto found = commands::search_company_by_nip(p.nip);
    if (!found) return std::unexpected(std::move(found.error()));
    // A blank apartment number becomes null instead of an empty string, so a reader can tell that
    // there is none: "12" stays "12", " " becomes null.
    nlohmann::json apartment = nullptr;
    if (!util::text_util::is_blank(found->apartment_number)) apartment = found->apartment_number;
    // The keys repeat the parameter names of create_contractor, which lets an agent pass the reply
    // on; renaming one breaks that. The country is fixed because a NIP lookup finds Polish
    // companies.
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

// The description speaks of active contractors only, since the `all` flag is limited to the
// command line.
const Spec<ListContractorsParams> kList(
    {.name = "list_contractors",
     .description = "List active contractors with optional search (Lista kontrahentów)",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &list_contractors);

const Spec<GetContractorParams> kGet({.name = "get_contractor",
                                      .description = "Get full details of a contractor by ID (Szczegóły kontrahenta)",
                                      .exposure = Exposure::both,
                                      .read_only = true,
                                      .idempotent = true},
                                     &get_contractor);

using detail::kProductionWarning;

// Defined before kDelete, which reads it while both are initialised in order.
const std::string kDeleteExtra =
    std::string(" The contractor is marked inactive and will no longer appear in listings. ") +
    std::string(kProductionWarning);

const Spec<DeleteContractorParams> kDelete({.name = "delete_contractor",
                                            .description = "Delete a contractor (Usuń kontrahenta).",
                                            .description_extra = kDeleteExtra,
                                            .exposure = Exposure::both,
                                            .destructive = true,
                                            .idempotent = true,
                                            .writes = true},
                                           &delete_contractor);

// Marked open_world because the answer comes from an outside register and not from the local
// database.
const Spec<LookupNipParams> kLookup(
    {.name = "lookup_company_by_nip",
     .description = "Look up a company by NIP in the GUS BIR1 registry (Wyszukaj firmę po NIP w GUS).",
     .description_extra = "\nReturns fields that can be passed directly as create_contractor parameters.",
     .exposure = Exposure::mcp_only,
     .read_only = true,
     .idempotent = true,
     .open_world = true},
    &lookup_company_by_nip);

}  // namespace

// The order is the order in the registry, and the size is part of the return type, so adding a
// tool means changing the 6 here and in the header.
std::array<const Entry*, 6> entries() {
    return {&kList, &kGet, &create_entry(), &update_entry(), &kDelete, &kLookup};
}

}  // namespace fakton::cli::registry::contractors
