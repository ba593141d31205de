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

namespace fakton {
class AppState;
}
namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::app_shell {

inline constexpr std::string_view kCompanySwitched = "company:switched";

// ---------------------------------------------------------------- profiles

Result<std::vector<db::models::CompanyConfig>> list_companies(const AppState& state);
// None when no company is active, or when the active one has no live row any more (the slot
// is then emptied, unless a switch has filled it with another id meanwhile).
Result<std::optional<db::models::CompanyConfig>> get_active_company(AppState& state);
// The first company created while none is active becomes the active one.
Result<db::models::CompanyConfig> create_company(AppState& state, core_events::WindowEmitter& window,
                                                 const db::models::CreateCompanyPayload& payload);
Result<db::models::CompanyConfig> update_company(AppState& state, std::int64_t id,
                                                 const db::models::UpdateCompanyConfigPayload& payload);
Result<void> delete_company(const AppState& state, std::int64_t id);
Result<db::models::CompanyConfig> switch_company(AppState& state, core_events::WindowEmitter& window,
                                                 std::int64_t company_id);

// ---------------------------------------------------------------- single settings

Result<void> update_auth_context_idwew(AppState& state, std::int64_t company_id, std::string_view idwew);
Result<void> update_podmiot3_filter(const AppState& state, std::int64_t company_id, std::string_view idwew);
Result<void> save_vat_exemption_defaults(const AppState& state, std::int64_t company_id, std::string_view reason_type,
                                         std::string_view reason);
std::expected<void, AppError> update_payment_qr_on_pdf(const AppState& state, std::int64_t company_id, bool enabled);
inline constexpr std::size_t kMaxInvoiceExtraText = 500;
std::expected<void, AppError> update_invoice_extra_text(const AppState& state, core_events::WindowEmitter& window,
                                                        std::int64_t company_id, std::string_view text);

// ---------------------------------------------------------------- configuration record

// The fields present in the payload written to the active company, then the record read back.
Result<db::models::CompanyConfig> update_company_config(AppState& state,
                                                        const db::models::UpdateCompanyConfigPayload& payload);

}  // namespace fakton::app_shell
