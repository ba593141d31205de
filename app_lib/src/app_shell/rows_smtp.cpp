// The window's mail rows: the company's SMTP settings, the trial connection and the e-mail of
// one invoice. Each works on a copy of the current pool, so an environment switch never waits
// for an SMTP exchange.
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "mail/smtp.hpp"
#include "db/models/smtp.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

}  // namespace

void add_smtp_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"smtp_get_config",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company_pool(state, "smtp_get_config", [](const db::Pool& pool, std::int64_t company) {
                 return maybe(mail::smtp_get_config(pool, company));
             });
         }},
        {"smtp_save_config", Mode::Async, require_arg<db::models::SaveSmtpConfigPayload>("payload", "smtp_save_config"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             const auto payload = arg<db::models::SaveSmtpConfigPayload>(args, "payload", "smtp_save_config");
             // The payload's own rules come before the company: a refused form says why first.
             if (auto valid = payload.validate(); !valid) return fail(std::move(valid.error()));
             return with_company_pool(state, "smtp_save_config", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(mail::smtp_save_config(pool, company, payload)));
             });
         }},
        {"smtp_test_connection",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company_pool(state, "smtp_test_connection", [](const db::Pool& pool, std::int64_t company) {
                 return from(mail::smtp_test_connection(pool, company));
             });
         }},
        {"send_invoice_email", Mode::Async, require_arg<std::int64_t>("invoiceId", "send_invoice_email"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "send_invoice_email",
                                 [&](app_state::AppState& app, const db::Pool& pool, std::int64_t company) {
                                     return as_json(mail::send_invoice_email(
                                         pool, app.data_dir(), company, invoice_id_arg(args, "send_invoice_email")));
                                 });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
