#pragma once

// The pro-forma tools: list (with a status filter), read one with the invoice it became,
// create (numbered PF/<seq>/<year>), convert a pending one into a VAT or advance invoice, and
// cancel a pending one. A pro-forma never reaches KSeF.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/registry/invoice_create.hpp"
#include "cli/registry/invoice_ref.hpp"
#include "cli/registry/registry.hpp"

namespace fakton::cli::registry::proformas {

struct ListProformasParams {
    std::optional<std::string> status;
    std::optional<std::uint64_t> limit;
    static const auto& params();
    static const auto& json_spec();
};

struct GetProformaParams {
    InvoiceRef id;
    static const auto& params();
    static const auto& json_spec();
};

// `proforma` comes from agents only; the command line reads the same document from --from-json.
struct CreateProformaParams {
    nlohmann::json proforma;
    bool allow_duplicate = false;
    std::optional<std::string> from_json;
    static const auto& params();
    static const auto& json_spec();
};

struct ConvertProformaParams {
    InvoiceRef id;
    std::string target_type;
    std::optional<std::string> payment_date;
    static const auto& params();
    static const auto& json_spec();
};

struct CancelProformaParams {
    InvoiceRef id;
    static const auto& params();
    static const auto& json_spec();
};

util::Result<nlohmann::json> list_proformas(Ctx& ctx, const ListProformasParams& params);
util::Result<nlohmann::json> get_proforma(Ctx& ctx, const GetProformaParams& params);
util::Result<nlohmann::json> create_proforma(Ctx& ctx, const CreateProformaParams& params);
util::Result<nlohmann::json> convert_proforma(Ctx& ctx, const ConvertProformaParams& params);
util::Result<nlohmann::json> cancel_proforma(Ctx& ctx, const CancelProformaParams& params);

// list, get, create, convert, cancel.
std::array<const Entry*, 5> entries();

}  // namespace fakton::cli::registry::proformas
