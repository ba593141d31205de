#pragma once

// The backup archive as both sides see it: the member names in the order the export writes
// them, the format version, and the records that exist only in the archive with their JSON
// forms. Records of other areas (the company, contractors, accounts, templates, the whitelist
// journal) travel in their own forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <cstddef>
#include <string_view>
#include <vector>

#include "db/models/additional_subject.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_upo_attachment.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "records/json_record.hpp"

namespace fakton::backup {

// The only version the restore accepts, compared as exact text.
inline constexpr std::string_view kFormatVersion = "1.0";

inline constexpr std::string_view kManifestMember = "manifest.json";
inline constexpr std::string_view kCompanyMember = "company.json";
inline constexpr std::string_view kContractorsMember = "contractors.json";
inline constexpr std::string_view kBankAccountsMember = "bank_accounts.json";
inline constexpr std::string_view kInvoicesMember = "invoices.json";
inline constexpr std::string_view kInvoiceLinksMember = "invoice_links.json";
inline constexpr std::string_view kProductsMember = "products.json";
inline constexpr std::string_view kTemplatesMember = "templates.json";
inline constexpr std::string_view kRecurringMember = "recurring.json";
inline constexpr std::string_view kUpoDataMember = "upo_data.json";
inline constexpr std::string_view kUpoMember = "upo.json";
inline constexpr std::string_view kSyncStateMember = "sync_state.json";
inline constexpr std::string_view kWhitelistMember = "whitelist_checks.json";

// The most one element of an array member may hold (an invoice with its lines, written as
// the export writes it). The restore reads each element whole, at several hundred bytes of
// memory for each value in it, so the export refuses a larger one and the restore never
// meets one. Values are counted as `count_json_values` counts them, about 23 a line: a
// 10,000-line invoice, the most a KSeF document holds, every field of its lines filled to the
// length FA(3) allows, has 230,000 and 26 MB with its 9 MB FA(3) document (measured by the
// restore's memory test); the invoice's own fields, the hashes of its sent documents among
// them, add a few dozen. Bytes bound the text before its values are checked: two stored
// documents of 16 MiB and the lines.
inline constexpr std::size_t kMaxRecordValues = 450'000;
inline constexpr std::size_t kMaxRecordBytes = std::size_t{48} << 20;

// What a JSON text holds, counted outside its strings: `values`, its commas and opening
// brackets, about one for each value; `objects`, its opening braces.
struct JsonCount {
    std::size_t values = 0;
    std::size_t objects = 0;
};
JsonCount count_json(std::string_view text);
inline std::size_t count_json_values(std::string_view text) { return count_json(text).values; }

// The most records one archive holds, counted on the text of its array members' elements as
// `count_json` counts objects, so an invoice's lines, VAT rows and attachments each count, as
// the export writes them and the restore reads them; and the most entries of its tar. The
// restore keeps some bytes of every record and entry in memory until its transaction writes
// them (their row ids above all), so the export refuses a company of more and the restore
// never meets more: a company of 100,000 invoices of five lines takes about a million.
inline constexpr std::uint64_t kMaxArchiveRecords = 4'000'000;
inline constexpr std::uint64_t kMaxArchiveEntries = 250'000;

// The records of an archive counted against their limit as the export writes them or the
// restore reads them.
class RecordCount {
public:
    explicit RecordCount(std::uint64_t limit) : limit_(limit) {}
    // `records` more; false once there are more than the limit.
    [[nodiscard]] bool add(std::uint64_t records) {
        count_ += records;
        return count_ <= limit_;
    }
    [[nodiscard]] std::uint64_t count() const { return count_; }
    [[nodiscard]] std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
};

// The JSON members in the order written.
inline constexpr std::array<std::string_view, 13> kJsonMembers{
    kManifestMember,     kCompanyMember,   kContractorsMember, kBankAccountsMember, kInvoicesMember,
    kInvoiceLinksMember, kProductsMember,  kTemplatesMember,   kRecurringMember,    kUpoDataMember,
    kUpoMember,          kSyncStateMember, kWhitelistMember};

// An attachment file is the member of this prefix and its stored `filename`.
inline constexpr std::string_view kAttachmentPrefix = "attachments/";

// "manifest.json": what the archive holds; the restore reads only `format_version`.
struct BackupManifest {
    std::string format_version;
    std::string app_version;
    std::string exported_at;  // RFC 3339, UTC written "+00:00"
    std::string company_name;
    std::string company_nip;
    std::string environment;  // "test", "demo" or "production"
    std::uint64_t invoice_count = 0;
    std::uint64_t attachment_count = 0;  // records, also those whose file was missing

    bool operator==(const BackupManifest&) const = default;

    static const records::RecordSpec<BackupManifest>& json_spec();
};

// A row of `invoice_attachments` with its company; the member "attachments/" + `filename`
// holds the file's bytes when the file was there at export.
struct AttachmentMetadata {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0;
    std::string attachment_type;
    std::string filename;  // relative to the attachments folder, "/"-separated
    std::string original_name;
    std::optional<std::string> mime_type;
    std::string created_at;

    bool operator==(const AttachmentMetadata&) const = default;

    static const records::RecordSpec<AttachmentMetadata>& json_spec();
};

// One element of "invoices.json": the invoice's own keys in the object itself, then what
// belongs to it. The stored FA(3) document and receipt come next, then what its sends wrote
// down before their documents left: an archive without them reads with none.
struct InvoiceExport {
    db::models::Invoice invoice;
    std::optional<db::models::ContractorSnapshot> contractor_snapshot;
    // Read only from archives whose `bank_accounts` is empty; the export writes null.
    std::optional<db::models::BankAccountSnapshot> bank_account_snapshot;
    std::vector<db::models::BankAccountSnapshot> bank_accounts;
    std::vector<db::models::PaymentAdjustment> payment_adjustments;
    std::vector<db::models::InvoiceLineItem> line_items;
    std::vector<db::models::InvoiceVatSummary> vat_summary;
    std::vector<AttachmentMetadata> attachments;
    std::vector<db::models::AdditionalSubject> additional_subjects;
    std::optional<std::string> xml_content;
    std::optional<std::string> upo_xml;
    // The online session the last send's document went out in and the SHA-256 (Base64) of its
    // bytes, by which its outcome is asked of KSeF; and the SHA-256 of each document its sends
    // wrote down, oldest first, by which a copy KSeF holds under its number is known as its own.
    std::optional<std::string> ksef_session_reference_number;
    std::optional<std::string> ksef_document_hash;
    std::vector<std::string> ksef_sent_document_hashes;

    bool operator==(const InvoiceExport&) const = default;

    static const records::RecordSpec<InvoiceExport>& json_spec();
};

// "invoice_links.json".
struct InvoiceLinkExport {
    std::vector<db::models::InvoiceAdvanceLink> advance_links;
    std::vector<db::models::InvoiceCorrectionLink> correction_links;

    bool operator==(const InvoiceLinkExport&) const = default;

    static const records::RecordSpec<InvoiceLinkExport>& json_spec();
};

// A row of `ksef_sync_state`: the cursor of one company and subject type.
struct SyncStateRow {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string subject_type;
    std::optional<std::string> permanent_storage_hwm_date;
    std::optional<std::string> last_permanent_storage_date;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_export_reference;
    bool is_truncated = false;
    std::int64_t total_synced_count = 0;
    std::string created_at;
    std::string updated_at;

    bool operator==(const SyncStateRow&) const = default;

    static const records::RecordSpec<SyncStateRow>& json_spec();
};

// A row of `ksef_synced_numbers`.
struct SyncedNumberRow {
    std::int64_t company_id = 0;
    std::string ksef_number;
    std::string synced_at;

    bool operator==(const SyncedNumberRow&) const = default;

    static const records::RecordSpec<SyncedNumberRow>& json_spec();
};

// "sync_state.json".
struct SyncStateExport {
    std::vector<SyncStateRow> sync_state;
    std::vector<SyncedNumberRow> synced_numbers;

    bool operator==(const SyncStateExport&) const = default;

    static const records::RecordSpec<SyncStateExport>& json_spec();
};

// A row of `invoice_upo` ("upo.json").
struct UpoRow {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string ksef_reference_number;
    std::optional<std::string> upo_xml;
    std::string downloaded_at;

    bool operator==(const UpoRow&) const = default;

    static const records::RecordSpec<UpoRow>& json_spec();
};

// One element of "upo_data.json": the receipt data as the configuration file carries it, and
// the receipt document last (none from archives without it).
struct UpoDataExport {
    db::models::InvoiceUpoExport upo;
    std::optional<std::string> upo_xml;

    bool operator==(const UpoDataExport&) const = default;

    static const records::RecordSpec<UpoDataExport>& json_spec();
};

}  // namespace fakton::backup
