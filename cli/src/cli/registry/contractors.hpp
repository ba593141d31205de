#pragma once

// The contractor tools: list, read, create (also from the company lookup by NIP), update,
// deactivate, and the lookup itself for agents.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/registry/registry.hpp"

namespace fakton::cli::registry::contractors {

struct ListContractorsParams {
    std::optional<std::string> search;
    bool all = false;  // command line only

    static const auto& params() {
        using P = ListContractorsParams;
        static const auto table = param_table<P>(
            "ListContractorsParams", "",
            param("search", &P::search).option("SEARCH").help("Search by name or NIP (Szukaj po nazwie lub NIP)"),
            param("all", &P::all).flag().cli_only().help("Pokaż także nieaktywnych"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

struct GetContractorParams {
    std::int64_t id = 0;
    static const auto& params() {
        static const auto table = param_table<GetContractorParams>(
            "GetContractorParams", "",
            param("id", &GetContractorParams::id).positional("ID").required().help("Contractor ID (ID kontrahenta)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

struct DeleteContractorParams {
    std::int64_t id = 0;
    static const auto& params() {
        static const auto table = param_table<DeleteContractorParams>(
            "DeleteContractorParams", "",
            param("id", &DeleteContractorParams::id)
                .positional("ID")
                .required()
                .help("Contractor ID to delete (ID kontrahenta do usunięcia)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

struct LookupNipParams {
    std::string nip;
    static const auto& params() {
        static const auto table = param_table<LookupNipParams>(
            "LookupNipParams", "",
            param("nip", &LookupNipParams::nip)
                .positional("NIP")
                .required()
                .help("Polish NIP to look up in GUS (10 digits, no dashes)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// The address and identity fields that create and update share.
struct ContractorFields {
    std::optional<std::string> name;
    std::optional<std::string> nip;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> short_name;
    std::optional<std::string> tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    std::optional<bool> is_jst;
    std::optional<bool> is_gv;
};

struct CreateContractorParams : ContractorFields {
    bool allow_duplicate = false;
    std::optional<std::string> from_nip;  // command line only

    // Defined with the handlers: only they read these records.
    static const auto& params();
    static const auto& json_spec();
};

struct UpdateContractorParams : ContractorFields {
    std::int64_t id = 0;

    // Defined with the handlers: only they read these records.
    static const auto& params();
    static const auto& json_spec();
};

// "eu_vat" in any ASCII case (exactly six characters) becomes "VAT_EU"; anything else stays.
std::string normalize_tax_id_type(std::string_view value);

util::Result<nlohmann::json> list_contractors(Ctx& ctx, const ListContractorsParams& params);
util::Result<nlohmann::json> get_contractor(Ctx& ctx, const GetContractorParams& params);
util::Result<nlohmann::json> create_contractor(Ctx& ctx, const CreateContractorParams& params);
util::Result<nlohmann::json> create_contractor_json(Ctx& ctx, const nlohmann::json& value);
util::Result<nlohmann::json> update_contractor(Ctx& ctx, const UpdateContractorParams& params);
util::Result<nlohmann::json> update_contractor_json(Ctx& ctx, const nlohmann::json& value);
util::Result<nlohmann::json> delete_contractor(Ctx& ctx, const DeleteContractorParams& params);
util::Result<nlohmann::json> lookup_company_by_nip(Ctx& ctx, const LookupNipParams& params);

// The create and update entries, each made in a source of its own (contractor_create.cpp,
// contractor_update.cpp) so that no source compiles both full record tables.
const Entry& create_entry();
const Entry& update_entry();

// Entries 4 to 9 of the registry.
std::array<const Entry*, 6> entries();

}  // namespace fakton::cli::registry::contractors
