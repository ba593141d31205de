#pragma once

// The backup archive as both sides see it: the member names in the order the export writes
// them, the format version, and the records that exist only in the archive with their JSON
// forms. Records of other areas (the company, contractors, accounts, templates, the whitelist
// journal) travel in their own forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

    static const auto& json_spec() {
        using records::field;
        using M = BackupManifest;
        static const auto spec = records::json_record<M>(
            "BackupManifest", field("format_version", &M::format_version), field("app_version", &M::app_version),
            field("exported_at", &M::exported_at), field("company_name", &M::company_name),
            field("company_nip", &M::company_nip), field("environment", &M::environment),
            field("invoice_count", &M::invoice_count), field("attachment_count", &M::attachment_count));
        return spec;
    }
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

    static const auto& json_spec() {
        using records::field;
        using A = AttachmentMetadata;
        static const auto spec =
            records::json_record<A>("AttachmentMetadata", field("id", &A::id), field("invoice_id", &A::invoice_id),
                                    field("company_id", &A::company_id), field("attachment_type", &A::attachment_type),
                                    field("filename", &A::filename), field("original_name", &A::original_name),
                                    field("mime_type", &A::mime_type), field("created_at", &A::created_at));
        return spec;
    }
};

// One element of "invoices.json": the invoice's own keys in the object itself, then what
// belongs to it. The stored FA(3) document and receipt come last; an archive without them
// reads with none.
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

    bool operator==(const InvoiceExport&) const = default;

    static const auto& json_spec() {
        using records::field;
        using E = InvoiceExport;
        static const auto spec = records::json_record<E>(
            "InvoiceExport", records::flatten(&E::invoice), field("contractor_snapshot", &E::contractor_snapshot),
            field("bank_account_snapshot", &E::bank_account_snapshot),
            field("bank_accounts", &E::bank_accounts).or_default(),
            field("payment_adjustments", &E::payment_adjustments).or_default(), field("line_items", &E::line_items),
            field("vat_summary", &E::vat_summary), field("attachments", &E::attachments),
            field("additional_subjects", &E::additional_subjects), field("xml_content", &E::xml_content),
            field("upo_xml", &E::upo_xml));
        return spec;
    }
};

// "invoice_links.json".
struct InvoiceLinkExport {
    std::vector<db::models::InvoiceAdvanceLink> advance_links;
    std::vector<db::models::InvoiceCorrectionLink> correction_links;

    bool operator==(const InvoiceLinkExport&) const = default;

    static const auto& json_spec() {
        using records::field;
        using L = InvoiceLinkExport;
        static const auto spec = records::json_record<L>("InvoiceLinkExport", field("advance_links", &L::advance_links),
                                                         field("correction_links", &L::correction_links));
        return spec;
    }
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

    static const auto& json_spec() {
        using records::field;
        using S = SyncStateRow;
        static const auto spec = records::json_record<S>(
            "SyncStateRow", field("id", &S::id), field("company_id", &S::company_id),
            field("subject_type", &S::subject_type),
            field("permanent_storage_hwm_date", &S::permanent_storage_hwm_date),
            field("last_permanent_storage_date", &S::last_permanent_storage_date),
            field("last_sync_at", &S::last_sync_at), field("last_export_reference", &S::last_export_reference),
            field("is_truncated", &S::is_truncated), field("total_synced_count", &S::total_synced_count),
            field("created_at", &S::created_at), field("updated_at", &S::updated_at));
        return spec;
    }
};

// A row of `ksef_synced_numbers`.
struct SyncedNumberRow {
    std::int64_t company_id = 0;
    std::string ksef_number;
    std::string synced_at;

    bool operator==(const SyncedNumberRow&) const = default;

    static const auto& json_spec() {
        using records::field;
        using S = SyncedNumberRow;
        static const auto spec =
            records::json_record<S>("SyncedNumberRow", field("company_id", &S::company_id),
                                    field("ksef_number", &S::ksef_number), field("synced_at", &S::synced_at));
        return spec;
    }
};

// "sync_state.json".
struct SyncStateExport {
    std::vector<SyncStateRow> sync_state;
    std::vector<SyncedNumberRow> synced_numbers;

    bool operator==(const SyncStateExport&) const = default;

    static const auto& json_spec() {
        using records::field;
        using S = SyncStateExport;
        static const auto spec = records::json_record<S>("SyncStateExport", field("sync_state", &S::sync_state),
                                                         field("synced_numbers", &S::synced_numbers));
        return spec;
    }
};

// A row of `invoice_upo` ("upo.json").
struct UpoRow {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string ksef_reference_number;
    std::optional<std::string> upo_xml;
    std::string downloaded_at;

    bool operator==(const UpoRow&) const = default;

    static const auto& json_spec() {
        using records::field;
        using U = UpoRow;
        static const auto spec =
            records::json_record<U>("UpoRow", field("id", &U::id), field("invoice_id", &U::invoice_id),
                                    field("ksef_reference_number", &U::ksef_reference_number),
                                    field("upo_xml", &U::upo_xml), field("downloaded_at", &U::downloaded_at));
        return spec;
    }
};

// One element of "upo_data.json": the receipt data as the configuration file carries it, and
// the receipt document last (none from archives without it).
struct UpoDataExport {
    db::models::InvoiceUpoExport upo;
    std::optional<std::string> upo_xml;

    bool operator==(const UpoDataExport&) const = default;

    static const auto& json_spec() {
        using records::field;
        using U = UpoDataExport;
        static const auto spec =
            records::json_record<U>("UpoDataExport", records::flatten(&U::upo), field("upo_xml", &U::upo_xml));
        return spec;
    }
};

}  // namespace fakton::backup
