/*
 * Declares the inputs of the product tools, their handlers and the list of registry entries. Each
 * params struct offers params(), a table binding its fields to arguments, and json_spec(), which
 * is derived from that table. The small structs define both inline; the create and update structs
 * leave them to the source file. Handlers take the Ctx plus filled params or a JSON value, and
 * return either JSON or an error.
 */
#pragma once

// The product tools: list, read, create; update and deactivate on the command line only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/registry/registry.hpp"
#include "db/models/product.hpp"

namespace fakton::cli::registry::products {

struct GetProductParams {
    std::int64_t id = 0;
    static const auto& params() {
        // A function-local static: built on the first call, with thread-safe initialization, and
        // returned by reference afterwards.
        static const auto table = param_table<GetProductParams>(
            "GetProductParams", "",
            param("id", &GetProductParams::id).positional("ID").required().help("Product ID (ID produktu)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

struct DeleteProductParams {
    std::int64_t id = 0;
    static const auto& params() {
        static const auto table = param_table<DeleteProductParams>(
            "DeleteProductParams", "",
            param("id", &DeleteProductParams::id).positional("ID").required().help("Product ID (ID produktu)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

struct ListProductsParams {
    // Empty when no search was given, which is distinct from an empty search text.
    std::optional<std::string> search;
    static const auto& params() {
        static const auto table = param_table<ListProductsParams>(
            "ListProductsParams", "",
            param("search", &ListProductsParams::search)
                .option("SEARCH")
                .help("Search by product name or PKWiU code (Szukaj po nazwie lub PKWiU)"));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// The fields of the stored-product input, offered as flags and MCP arguments.
struct CreateProductParams : db::models::CreateProductPayload {
    // The return type is deduced, so code that does not see the definition cannot call this or
    // json_spec().
    static const auto& params();
    static const auto& json_spec();
};

// Holds changes, not a product: an empty optional means "leave as stored". The handler merges
// these with the stored values.
struct UpdateProductParams {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> unit;
    std::optional<std::string> vat_rate;
    std::optional<double> unit_net_price;
    std::optional<double> quantity;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::optional<std::string> currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    // Needed because an empty deposit_per_unit already means "keep"; when true, the stored deposit
    // is dropped.
    bool clear_deposit = false;
    std::optional<std::string> notes;

    static const auto& params();
    static const auto& json_spec();
};

util::Result<nlohmann::json> list_products(Ctx& ctx, const ListProductsParams& params);
util::Result<nlohmann::json> get_product(Ctx& ctx, const GetProductParams& params);
util::Result<nlohmann::json> create_product(Ctx& ctx, const CreateProductParams& params);
util::Result<nlohmann::json> create_product_json(Ctx& ctx, const nlohmann::json& value);
util::Result<nlohmann::json> update_product(Ctx& ctx, const UpdateProductParams& params);
// The product ID is expected inside value, next to the product fields.
util::Result<nlohmann::json> update_product_json(Ctx& ctx, const nlohmann::json& value);
util::Result<nlohmann::json> delete_product(Ctx& ctx, const DeleteProductParams& params);

// Entries 27 to 31 of the registry.
std::array<const Entry*, 5> entries();

}  // namespace fakton::cli::registry::products
