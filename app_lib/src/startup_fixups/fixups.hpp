#pragma once

// startup_fixups/ holds the repairs of stored data that need application logic (numbering
// periods, values only the stored FA(3) XML holds, verification links of invoices in KSeF),
// and the one way a program opens an environment's database: the pool, these repairs, then
// the clean-up of backup exports, restores and attachings killed part-way.

#include <chrono>
#include <filesystem>
#include <optional>

#include "db/enums.hpp"
#include "db/pool.hpp"
#include "util/error.hpp"

namespace fakton::startup_fixups {

// Every program opens an environment's file here: create_pool (migrations, pool), then the
// fix-ups on the new pool. Only the opening itself can fail; each fix-up logs its problems.
util::Result<db::Pool> open_environment_pool(const std::filesystem::path& data_dir, records::KsefEnvironment env);

// Whether any of the seven fix-ups has work: a mark missing, a parse failure of an older
// version to retry, an invoice in KSeF without verification data. One statement; true when
// it cannot be read.
bool startup_fixups_pending(const db::Pool& pool, std::optional<std::int64_t> version);

// The seven fix-ups in their order, unless none is pending. `version` is the code the XML
// passes record failures with.
void run_startup_fixups(const db::Pool& pool, records::KsefEnvironment env, std::optional<std::int64_t> version,
                        std::chrono::year_month_day today);

void init_sequence_periods_at(const db::Pool& pool, std::chrono::year_month_day today);
void backfill_parsed_xml_fields(const db::Pool& pool, std::optional<std::int64_t> version);
void backfill_gross_only_line_items(const db::Pool& pool, std::optional<std::int64_t> version);
void backfill_payment_method_from_xml(const db::Pool& pool, std::optional<std::int64_t> version);
void backfill_payment_adjustments_from_xml(const db::Pool& pool, std::optional<std::int64_t> version);
void normalize_unrepairable_recurring_other(const db::Pool& pool);
// The invoices in KSeF still missing verification data, read from the partial index that holds
// exactly them: without the index hint the planner walks idx_invoices_document_kind and visits
// every row, reading each stored document on the way.
inline constexpr const char* kVerificationPendingQuery =
    "SELECT id, company_id, ksef_number, issue_date FROM invoices INDEXED BY idx_invoices_verification_pending "
    "WHERE ksef_number IS NOT NULL AND xml_content IS NOT NULL AND xml_content <> '' AND (verification_code IS "
    "NULL OR qr_code_url IS NULL) AND document_kind = 'invoice'";
void backfill_verification_code_from_xml(const db::Pool& pool, records::KsefEnvironment env);

}  // namespace fakton::startup_fixups
