#pragma once

// The ZIP export of the documents of selected invoices of the active company: their PDFs, the
// FA(3) documents stored for invoices with a KSeF number, and their attachments, named by the
// company's NIP, the direction, the issue date and the number, in month folders when the
// selection spans months. The archive takes the place of the chosen file only when it is
// complete; a failed or empty export leaves an earlier file there as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/enum_codes.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}
namespace fakton::backup::zip {
class ZipWriter;
}

namespace fakton::backup::export_zip {

enum class ExportFormat : std::uint8_t { pdf, xml, attachments };

}  // namespace fakton::backup::export_zip

template <>
struct fakton::records::EnumSpec<fakton::backup::export_zip::ExportFormat> {
    static constexpr std::string_view name = "ExportFormat";
    static constexpr std::array<std::string_view, 3> codes{"pdf", "xml", "attachments"};
};

namespace fakton::backup::export_zip {

struct ExportSummary {
    std::uint64_t pdfs_written = 0;
    std::uint64_t xmls_written = 0;
    std::uint64_t attachments_written = 0;
    std::uint64_t invoices_processed = 0;  // with at least one entry
    std::vector<std::int64_t> skipped_invoice_ids;
    std::vector<std::int64_t> missing_xml_invoice_ids;
    bool operator==(const ExportSummary&) const = default;
    static const records::RecordSpec<ExportSummary>& json_spec();
};

// One exportable invoice, in the order asked.
struct InvoiceMeta {
    std::string issue_date;             // YYYY-MM-DD
    std::string month_assignment_date;  // starts YYYY-MM
    std::string invoice_number;
    std::optional<std::string> ksef_number;
    std::int64_t invoice_id = 0;
    bool received = false;
};

struct MetaSelection {
    std::vector<InvoiceMeta> metas;
    std::vector<std::int64_t> skipped;  // pro-formas and unusable dates
};

// The entries written by `write_archive`.
struct ArchiveCounts {
    std::uint64_t pdfs = 0;
    std::uint64_t xmls = 0;
    std::uint64_t attachments = 0;
    std::uint64_t invoices = 0;
    std::vector<std::int64_t> missing_xml;
};

// Told the invoices done and the invoices to write: with 0 before the first, then after each.
using ZipProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The archive of `invoice_ids` (repeats count once) at `dest_path`. Fails before anything
// else on an empty `formats`.
util::Result<ExportSummary> export_to_zip_core(const db::Pool& pool, std::int64_t company_id,
                                               records::KsefEnvironment environment, std::string_view company_nip,
                                               const std::filesystem::path& data_dir,
                                               std::span<const std::int64_t> invoice_ids,
                                               std::span<const ExportFormat> formats,
                                               const std::filesystem::path& dest_path,
                                               const ZipProgress& progress = {});

// Reads and checks the invoices in order: skips pro-formas and unusable dates (logged), fails
// on a missing or foreign invoice or an unreadable row.
util::Result<MetaSelection> fetch_and_filter_metas(const db::Pool& pool, std::int64_t company_id,
                                                   std::span<const std::int64_t> invoice_ids);

// The entries of the metas into `writer`, which it finishes.
util::Result<ArchiveCounts> write_archive(backup::zip::ZipWriter& writer, const db::Pool& pool, std::int64_t company_id,
                                          records::KsefEnvironment environment, std::string_view company_nip,
                                          const std::filesystem::path& data_dir, std::span<const InvoiceMeta> metas,
                                          const std::set<ExportFormat>& formats, const ZipProgress& progress = {});

// ---------------------------------------------------------------- names

std::string build_pdf_filename(records::KsefEnvironment environment, std::string_view nip, bool received,
                               std::string_view issue_date, std::string_view invoice_number);
std::string build_xml_filename(records::KsefEnvironment environment, std::string_view nip, bool received,
                               std::string_view issue_date, std::string_view invoice_number);
std::string build_attachment_filename(records::KsefEnvironment environment, std::string_view nip, bool received,
                                      std::string_view issue_date, std::string_view invoice_number,
                                      std::string_view original_name);
// ASCII letters, digits, "_", "-" and "." stay; every other character becomes one "_".
std::string sanitize_filename_component(std::string_view text);
// "/" and "\" become "-", then `sanitize_filename_component`.
std::string sanitize_invoice_number(std::string_view text);
// Ten bytes "DDDD-DD-DD"; the calendar is not checked.
bool is_valid_issue_date(std::string_view text);
// The candidate, or the first free "-1", "-2", … before its last extension (at its end without one).
std::string disambiguate_name(std::string_view candidate, const std::set<std::string, std::less<>>& used);

// "{prefix}{nip}-eksport-{today}.zip"
std::string zip_archive_name(records::KsefEnvironment environment, std::string_view nip, std::string_view today);

// How many of the invoices have at least one attachment; the ids go in as one JSON array, so
// any number of them fits one statement.
util::Result<std::int64_t> count_invoices_with_attachments_core(const db::Pool& pool, std::int64_t company_id,
                                                                std::span<const std::int64_t> invoice_ids);

// ---------------------------------------------------------------- window commands
// Errors are plain sentences; arguments were checked by the router.

// "invoiceIds": the count.
util::Result<nlohmann::ordered_json> count_invoices_with_attachments(const app_state::AppState& state,
                                                                     const nlohmann::json& args);
// The proposed archive name for today's local date.
util::Result<nlohmann::ordered_json> default_zip_archive_name(const app_state::AppState& state);
// "invoiceIds", "formats", "destPath": the `ExportSummary`; the invoices done go to `sink` as
// "export:zip-progress" {done, total}.
util::Result<nlohmann::ordered_json> export_to_zip(const app_state::AppState& state, core_events::EventSink& sink,
                                                   const nlohmann::json& args);

}  // namespace fakton::backup::export_zip
