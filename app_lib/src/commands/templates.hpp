#pragma once

// Invoice templates of a company: the full read of a template with its payment positions and
// additional subjects, the partial update, and the rules every template write applies (the
// invoice types a template may have, the payment-term limit, the payment method with its
// description and positions, line deposits, and references that stay within the company).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice_template.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}

namespace fakton::commands {

// The template's position references in display order.
util::Result<std::vector<db::models::TemplateBankAccountRow>> get_template_bank_accounts_conn(db::Connection& conn,
                                                                                              std::int64_t template_id);
util::Result<std::vector<db::models::TemplateBankAccountRow>> get_template_bank_accounts(const db::Pool& pool,
                                                                                         std::int64_t template_id);

// An active template of the company with its positions and subjects, else
// "Szablon nie istnieje lub nie należy do aktywnej firmy".
util::Result<db::models::InvoiceTemplate> get_invoice_template_core(const db::Pool& pool, std::int64_t template_id,
                                                                    std::int64_t company_id);

// The company's active templates by name, each read whole as by get_invoice_template_core.
util::Result<std::vector<db::models::InvoiceTemplate>> list_invoice_templates_core(const db::Pool& pool,
                                                                                   std::int64_t company_id);

// VAT, ADVANCE or MARGIN; any other type is refused (and logged).
util::Result<void> validate_template_invoice_type(records::InvoiceType type);

// The stored code, which is also the JSON form ("VAT", "MARGIN", …).
std::string_view invoice_type_to_db(records::InvoiceType type);

// An absent term passes; a given one must lie within 0..`max_days`.
util::Result<void> validate_template_payment_days(std::optional<std::int32_t> days, std::int32_t max_days);

// The description to store (trimmed; absent when nothing is left). With a payment method it
// must form an FA(3) payment form, where the method "other" may take its description from the
// first referenced position of kind "other" (that derived text is not stored).
util::Result<std::optional<std::string>> validate_template_payment(
    const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& payment_method,
    const std::optional<std::string>& payment_description,
    std::span<const db::models::TemplateBankAccountRow> bank_accounts);

// Every given deposit per unit must be above zero with at most two decimals; the refusal
// names the line by its position from 1.
util::Result<void> validate_template_line_deposits(std::span<const db::models::TemplateLineItem> lines);

// A template may point only at the company's own rows: a contractor visible to the company,
// and payment positions of the company (deleted ones included, as templates keep pointing at
// positions deleted later).
util::Result<void> validate_template_references(const db::Pool& pool, std::int64_t company_id,
                                                std::optional<std::int64_t> contractor_id,
                                                std::span<const db::models::TemplateBankAccountRow> bank_accounts);

// Applies the partial update and reads the template back. The template row, its subjects and
// its positions are committed one after the other, each all-or-nothing by itself.
util::Result<db::models::InvoiceTemplate> update_invoice_template_core(
    const db::Pool& pool, std::int64_t template_id, std::int64_t company_id,
    const db::models::UpdateInvoiceTemplatePayload& payload);

// A new template of the company, checked like an update (type, deposits, subjects, term
// limit, same-company references, payment); the row, its subjects and its position references
// are written in one immediate transaction, then read back whole.
util::Result<db::models::InvoiceTemplate> create_invoice_template_core(
    const db::Pool& pool, std::int64_t company_id, const db::models::CreateInvoiceTemplatePayload& payload);

// Deactivates the company's template; the row and its child rows stay, the name stays taken.
// Refuses only an id the company has no template under (a second deactivation passes).
util::Result<void> delete_invoice_template_core(const db::Pool& pool, std::int64_t template_id,
                                                std::int64_t company_id);

// Replaces the template's position references in one immediate transaction; display orders
// 0, 1, 2, … in list order. The references themselves are not checked here.
util::Result<void> replace_template_bank_accounts(const db::Pool& pool, std::int64_t template_id,
                                                  std::span<const db::models::TemplateBankAccountRow> bank_accounts);

}  // namespace fakton::commands
