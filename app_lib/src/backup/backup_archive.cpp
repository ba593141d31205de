/*
 * Ties the keys of the archive's JSON records to their struct fields, and measures JSON text
 * without parsing it. Each `json_spec` builds its table on the first call and returns the same
 * object afterwards, so callers may keep the reference. `SyncStateExport` and `UpoDataExport` are
 * composed from other records. `count_json` is separate from the tables and works on text that is
 * already written.
 */
#include "backup/backup_archive.hpp"

namespace fakton::backup {

const records::RecordSpec<BackupManifest>& BackupManifest::json_spec() {
    using records::field;
    using M = BackupManifest;
    // The quoted keys are the archive's format: renaming one changes what is written and what is
    // looked up on reading. The pairing is by hand, and two fields of one type, such as
    // `company_name` and `company_nip`, can be swapped without a compile error.
    static const auto spec = records::record_spec<M>(
        "BackupManifest", field("format_version", &M::format_version), field("app_version", &M::app_version),
        field("exported_at", &M::exported_at), field("company_name", &M::company_name),
        field("company_nip", &M::company_nip), field("environment", &M::environment),
        field("invoice_count", &M::invoice_count), field("attachment_count", &M::attachment_count));
    return spec;
}

const records::RecordSpec<AttachmentMetadata>& AttachmentMetadata::json_spec() {
    using records::field;
    using A = AttachmentMetadata;
    static const auto spec =
        records::record_spec<A>("AttachmentMetadata", field("id", &A::id), field("invoice_id", &A::invoice_id),
                                field("company_id", &A::company_id), field("attachment_type", &A::attachment_type),
                                field("filename", &A::filename), field("original_name", &A::original_name),
                                field("mime_type", &A::mime_type), field("created_at", &A::created_at));
    return spec;
}

const records::RecordSpec<SyncStateRow>& SyncStateRow::json_spec() {
    using records::field;
    using S = SyncStateRow;
    static const auto spec = records::record_spec<S>(
        "SyncStateRow", field("id", &S::id), field("company_id", &S::company_id),
        field("subject_type", &S::subject_type),
        field("permanent_storage_hwm_date", &S::permanent_storage_hwm_date),
        field("last_permanent_storage_date", &S::last_permanent_storage_date),
        field("last_sync_at", &S::last_sync_at), field("last_export_reference", &S::last_export_reference),
        field("is_truncated", &S::is_truncated), field("total_synced_count", &S::total_synced_count),
        field("created_at", &S::created_at), field("updated_at", &S::updated_at));
    return spec;
}

const records::RecordSpec<SyncedNumberRow>& SyncedNumberRow::json_spec() {
    using records::field;
    using S = SyncedNumberRow;
    static const auto spec =
        records::record_spec<S>("SyncedNumberRow", field("company_id", &S::company_id),
                                field("ksef_number", &S::ksef_number), field("synced_at", &S::synced_at));
    return spec;
}

const records::RecordSpec<SyncStateExport>& SyncStateExport::json_spec() {
    using records::field;
    using S = SyncStateExport;
    static const auto spec = records::record_spec<S>("SyncStateExport", field("sync_state", &S::sync_state),
                                                     field("synced_numbers", &S::synced_numbers));
    return spec;
}

const records::RecordSpec<UpoRow>& UpoRow::json_spec() {
    using records::field;
    using U = UpoRow;
    static const auto spec =
        records::record_spec<U>("UpoRow", field("id", &U::id), field("invoice_id", &U::invoice_id),
                                field("ksef_reference_number", &U::ksef_reference_number),
                                field("upo_xml", &U::upo_xml), field("downloaded_at", &U::downloaded_at));
    return spec;
}

const records::RecordSpec<UpoDataExport>& UpoDataExport::json_spec() {
    using records::field;
    using U = UpoDataExport;
    // `flatten` puts the receipt's own keys straight into this object instead of under an "upo"
    // key, so `upo_xml` sits beside them and its name must stay distinct from theirs.
    static const auto spec =
        records::record_spec<U>("UpoDataExport", records::flatten(&U::upo), field("upo_xml", &U::upo_xml));
    return spec;
}

// One pass with no nesting kept and no check that the text is valid JSON. For `{"a":1,"b":[2,3]}`
// the brace, two commas and the bracket give `values` 4, and `objects` is 1. Empty text gives
// zeros. Going byte by byte is enough for UTF-8, whose multi-byte characters never contain these
// ASCII signs.
JsonCount count_json(std::string_view text) {
    JsonCount out;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // A backslash shields exactly one following character. In `"a\",b"` the inner quote
            // therefore doesn't end the string and the comma stays uncounted, while after `\\` the
            // next quote does end it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == '[') {
            ++out.values;
        } else if (c == '{') {
            // An object counts in both totals, so `objects` is never larger than `values`.
            ++out.values;
            ++out.objects;
        }
    }
    return out;
}

}  // namespace fakton::backup
