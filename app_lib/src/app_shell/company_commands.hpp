#pragma once

// The window's company commands: the profiles and the active company, the single settings of
// a profile, and the active company's configuration record. They sit with the router because
// switching moves the cached KSeF sessions, which live above the operation cores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company.hpp"
#include "db/models/company_payloads.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::app_shell {

inline constexpr std::string_view kCompanySwitched = "company:switched";

// ---------------------------------------------------------------- profiles

util::Result<std::vector<db::models::CompanyConfig>> list_companies(const app_state::AppState& state);
// None when no company is active, or when the active one has no live row any more (the slot
// is then emptied, unless a switch has filled it with another id meanwhile).
util::Result<std::optional<db::models::CompanyConfig>> get_active_company(app_state::AppState& state);
// The first company created while none is active becomes the active one.
util::Result<db::models::CompanyConfig> create_company(app_state::AppState& state, core_events::WindowEmitter& window,
                                                       const db::models::CreateCompanyPayload& payload);
util::Result<db::models::CompanyConfig> update_company(app_state::AppState& state, std::int64_t id,
                                                       const db::models::UpdateCompanyConfigPayload& payload);
util::Result<void> delete_company(const app_state::AppState& state, std::int64_t id);
util::Result<db::models::CompanyConfig> switch_company(app_state::AppState& state, core_events::WindowEmitter& window,
                                                       std::int64_t company_id);

// ---------------------------------------------------------------- single settings

util::Result<void> update_auth_context_idwew(app_state::AppState& state, std::int64_t company_id,
                                             std::string_view idwew);
util::Result<void> update_podmiot3_filter(const app_state::AppState& state, std::int64_t company_id,
                                          std::string_view idwew);
util::Result<void> save_vat_exemption_defaults(const app_state::AppState& state, std::int64_t company_id,
                                               std::string_view reason_type, std::string_view reason);
std::expected<void, util::AppError> update_payment_qr_on_pdf(const app_state::AppState& state, std::int64_t company_id,
                                                             bool enabled);
inline constexpr std::size_t kMaxInvoiceExtraText = 500;
std::expected<void, util::AppError> update_invoice_extra_text(const app_state::AppState& state,
                                                              core_events::WindowEmitter& window,
                                                              std::int64_t company_id, std::string_view text);

// ---------------------------------------------------------------- configuration record

// The fields present in the payload written to the active company, then the record read back.
util::Result<db::models::CompanyConfig> update_company_config(app_state::AppState& state,
                                                              const db::models::UpdateCompanyConfigPayload& payload);

}  // namespace fakton::app_shell
