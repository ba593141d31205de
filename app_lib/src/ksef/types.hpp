/*
 * Ties plain structs to JSON, mostly by a static json_spec: a list of key names and member
 * pointers, built on the first call, through which the record code reads or writes. Types that
 * need more have an EnumSpec or JsonCodec specialisation, placed ahead of the structs that hold
 * them, so the order of declarations matters. The KSeF structs follow a conversation: challenge
 * and tokens, opening a session, sending an invoice, asking its status, starting an export and
 * polling it. A reference number from one reply identifies the subject of later questions. Event
 * payloads use snake_case keys, KSeF's own bodies camelCase.
 */
#pragma once

// KSeF wire types shared by the client, the send pipeline and the synchronisation: the JSON
// replies KSeF sends (read only), the request bodies the system writes (camelCase keys, absent
// optional members left out), the subject types and the event payloads that report an
// invoice's status and a sync's progress.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/enums.hpp"
#include "records/json_record.hpp"

namespace fakton::ksef {

// Whose invoices a query asks for: the company as issuer, as buyer or as a third party.
enum class SubjectType : std::uint8_t { Subject1, Subject2, Subject3 };

}  // namespace fakton::ksef

namespace fakton::records {
// A specialisation has to be declared before anything instantiates the template for this type;
// hence the records namespace opens here, between the enum and the first struct that holds it.
template <>
struct EnumSpec<ksef::SubjectType> {
    static constexpr std::string_view name = "SubjectType";
    // In the order of the enumerators: Subject1 has the value 0 and the first code, Subject3 the
    // value 2 and the last. Reorder or extend both lists together.
    static constexpr std::array<std::string_view, 3> codes{"Subject1", "Subject2", "Subject3"};
};
}  // namespace fakton::records

namespace fakton::ksef {

// Payload of "invoice:status-changed"; every key is always written.
struct InvoiceStatusChangedPayload {
    std::int64_t invoice_id = 0;
    // Both states start as draft, so a sender has to set both; a payload left at its defaults
    // reports a change from draft to draft.
    records::KsefStatus old_status = records::KsefStatus::draft;
    records::KsefStatus new_status = records::KsefStatus::draft;
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_reference_number;
    std::optional<std::string> ksef_send_error;
    bool operator==(const InvoiceStatusChangedPayload&) const = default;

    static const auto& json_spec() {
        using records::field;
        using Self = InvoiceStatusChangedPayload;
        // No field has a skip_if, so an absent optional keeps its key and is written as null: a
        // receiver finds the same six keys in every event.
        static const auto spec = records::json_record<Self>(
            "InvoiceStatusChangedPayload", records::field("invoice_id", &Self::invoice_id),
            records::field("old_status", &Self::old_status), records::field("new_status", &Self::new_status),
            records::field("ksef_number", &Self::ksef_number),
            records::field("ksef_reference_number", &Self::ksef_reference_number),
            records::field("ksef_send_error", &Self::ksef_send_error));
        return spec;
    }
};

// Window event "invoice:read-status-changed".
struct InvoiceReadStatusChangedPayload {
    std::int64_t invoice_id = 0;
    // The state after the change, not a toggle: a receiver that applies the same event twice ends
    // in the same state.
    bool new_is_read = false;
    bool operator==(const InvoiceReadStatusChangedPayload&) const = default;

    static const auto& json_spec() {
        using records::field;
        using Self = InvoiceReadStatusChangedPayload;
        static const auto spec = records::json_record<Self>("InvoiceReadStatusChangedPayload",
                                                            records::field("invoice_id", &Self::invoice_id),
                                                            records::field("new_is_read", &Self::new_is_read));
        return spec;
    }
};

// Window event "invoice:paid-status-changed".
struct InvoicePaidStatusChangedPayload {
    std::int64_t invoice_id = 0;
    // Absolute like new_is_read. The two payloads have the same shape, an id and a flag, so on the
    // wire only the event's name and this key tell them apart.
    bool new_is_paid = false;
    bool operator==(const InvoicePaidStatusChangedPayload&) const = default;

    static const auto& json_spec() {
        using records::field;
        using Self = InvoicePaidStatusChangedPayload;
        static const auto spec = records::json_record<Self>("InvoicePaidStatusChangedPayload",
                                                            records::field("invoice_id", &Self::invoice_id),
                                                            records::field("new_is_paid", &Self::new_is_paid));
        return spec;
    }
};

// Payload of "ksef:sync-progress", tagged by "kind".
struct SyncProgressPayload {
    // The processed-th invoice of a downloaded package of `total` is being stored.
    struct InvoiceProgress {
        // Counts within one package, not over the whole sync. `total` is 0 by default, so a
        // percentage needs a check before the division.
        std::uint32_t processed = 0;
        std::uint32_t total = 0;
        SubjectType subject_type = SubjectType::Subject1;
        bool operator==(const InvoiceProgress&) const = default;

        static const auto& json_spec() {
            using records::field;
            static const auto spec = records::json_record<InvoiceProgress>(
                "InvoiceProgress", records::field("processed", &InvoiceProgress::processed),
                records::field("total", &InvoiceProgress::total),
                records::field("subject_type", &InvoiceProgress::subject_type));
            return spec;
        }
    };
    // The backward pass begins its window_index-th date window.
    struct WindowStart {
        // The number of windows is not part of the payload: a receiver can show how far the pass
        // has come, but no share of the whole.
        std::uint32_t window_index = 0;
        SubjectType subject_type = SubjectType::Subject1;
        bool operator==(const WindowStart&) const = default;

        static const auto& json_spec() {
            using records::field;
            static const auto spec = records::json_record<WindowStart>(
                "WindowStart", records::field("window_index", &WindowStart::window_index),
                records::field("subject_type", &WindowStart::subject_type));
            return spec;
        }
    };

    // A default-constructed payload holds the first alternative, InvoiceProgress with 0 of 0, so a
    // sender of a window start must assign it explicitly. Two payloads are equal only if they hold
    // the same form with equal members.
    std::variant<InvoiceProgress, WindowStart> progress;
    bool operator==(const SyncProgressPayload&) const = default;
};

}  // namespace fakton::ksef

namespace fakton::records {
// Written only: "kind" first, then the members of its form.
template <>
struct JsonCodec<ksef::SyncProgressPayload> {
    // `J` is the JSON type being built, left open so that the codec is not bound to one.
    // InvoiceProgress{3, 40, Subject2} becomes kind "invoice_progress", processed 3, total 40,
    // subject_type "Subject2", all in one flat object.
    template <class J>
    static void write(const ksef::SyncProgressPayload& value, J& out) {
        using Payload = ksef::SyncProgressPayload;
        // Replaces whatever `out` held by an empty object, since the tag and the members are
        // appended to it one after the other.
        out = J::object();
        std::visit(
            [&out]<class Form>(const Form& form) {
                // A two-way test: a form other than InvoiceProgress gets the tag "window_start". A
                // third alternative in the variant compiles here without complaint, so it needs a
                // tag of its own in this place.
                constexpr bool invoice = std::is_same_v<Form, Payload::InvoiceProgress>;
                detail::append_member(out, "kind", J(invoice ? "invoice_progress" : "window_start"));
                // The form's own spec adds its members beside "kind", not in a nested object, so
                // no form may have a member with the key "kind".
                Form::json_spec().write_members(form, out);
            },
            value.progress);
    }
};
}  // namespace fakton::records

// ---------------------------------------------------------------- replies (read only)

namespace fakton::ksef {

// A token from a reply. It is a secret: the type can be read from JSON but has no JSON or text
// form, so a record that holds one cannot be written into a log line or a reply by accident.
struct SecretText {
    // The protection belongs to the type, not to the characters: once `value` is copied into a
    // plain std::string, that copy can be logged or written like any other text.
    std::string value;
    bool operator==(const SecretText&) const = default;
};

// Extension values of a status: a null value is kept as an absent one.
using StatusExtensions = std::map<std::string, std::optional<std::string>>;

}  // namespace fakton::ksef

namespace fakton::records {
// Declared before TokenInfo, whose spec needs it. It has no write on purpose of the type's rule
// above; adding one would open the way to writing the records that hold a token.
template <>
struct JsonCodec<ksef::SecretText> {
    // Hands the node to the string codec, so a token is accepted or refused exactly as a string
    // member would be, with the error recorded in the same context.
    static bool read(ksef::SecretText& out, const records::JsonNode& node, records::JsonReadContext& ctx) {
        return records::JsonCodec<std::string>::read(out.value, node, ctx);
    }
};
// StatusExtensions is an alias of a plain std::map, so this codec applies to that map type
// wherever it occurs, not just to the extensions of a status.
template <>
struct JsonCodec<ksef::StatusExtensions> {
    static bool read(ksef::StatusExtensions& out, const records::JsonNode& node, records::JsonReadContext& ctx) {
        if (node.kind() != records::JsonKind::object) return ctx.invalid_type(node, "a map");
        // A target that is used again must start empty; a key left from an earlier read would
        // otherwise count as a duplicate below.
        out.clear();
        for (const records::JsonNode& member : node.children()) {
            // Made anew for each member, so a null cannot inherit the value before it. An object
            // with "a" null and "b" "x" gives two entries, "a" without a value and "b" with "x".
            std::optional<std::string> value;
            if (!records::JsonCodec<std::optional<std::string>>::read(value, member, ctx)) return false;
            // emplace does not overwrite: for a key that is already there it reports false, and
            // the read fails instead of choosing one of the two values. The message takes the key
            // from the node, as `value` may have been moved from by then.
            if (!out.emplace(member.key(), std::move(value)).second)
                return ctx.fail(member, "duplicate field `" + member.key() + "`");
        }
        // Reached for an empty object too, which gives an empty map. After a failure `out` may
        // hold the members read up to that point, so it is of use only when the result is true.
        return true;
    }
};
}  // namespace fakton::records

namespace fakton::ksef {

// One shape for the status of an authentication, a session, an invoice and an export. `code` is
// KSeF's status of that subject, carried in the body; it is not the HTTP status of the reply, and
// what it means depends on what was asked.
struct StatusInfo {
    std::uint32_t code = 0;
    std::string description;
    // Absent and empty are different values here, so test for presence first and for emptiness
    // second before taking an element.
    std::optional<std::vector<std::string>> details;
    // Read single values through extension(), which treats a missing map, a missing key, a null
    // and a blank text alike; a direct lookup has to handle all four.
    std::optional<StatusExtensions> extensions;

    // The value under `name` when present, not null and not blank; returned untrimmed.
    [[nodiscard]] std::optional<std::string> extension(std::string_view name) const;

    static const auto& json_spec() {
        using Self = StatusInfo;
        static const auto spec = records::json_record<Self>(
            "StatusInfo", records::field("code", &Self::code), records::field("description", &Self::description),
            records::field("details", &Self::details), records::field("extensions", &Self::extensions));
        return spec;
    }
};

// Its SecretText member makes this type read-only, and with it the three replies built on it:
// AuthTokenResponse, TokenRedeemResponse and TokenRefreshResponse.
struct TokenInfo {
    SecretText token;
    // Kept as the text KSeF sent, neither parsed nor checked here; when it is absent the reply
    // says nothing about the token's expiry.
    std::optional<std::string> valid_until;
    static const auto& json_spec() {
        static const auto spec =
            records::json_record<TokenInfo>("TokenInfo", records::field("token", &TokenInfo::token),
                                            records::field("validUntil", &TokenInfo::valid_until));
        return spec;
    }
};

// The start of a login: `challenge` goes back unchanged in AuthTokenRequest, and the time stamp is
// encrypted together with the KSeF token.
struct ChallengeResponse {
    std::string challenge;
    std::string timestamp;
    // Needs 64 bits: a present-day Unix time in milliseconds has 13 digits, while 32 bits end at
    // 4294967295, which has 10. Those 13 digits and a "|" are the 14 bytes check_ksef_token_form
    // sets aside; a token of 160 ASCII characters makes 174 bytes of the 190 available.
    std::uint64_t timestamp_ms = 0;
    static const auto& json_spec() {
        using Self = ChallengeResponse;
        static const auto spec = records::json_record<Self>(
            "ChallengeResponse", records::field("challenge", &Self::challenge),
            records::field("timestamp", &Self::timestamp), records::field("timestampMs", &Self::timestamp_ms));
        return spec;
    }
};

// The token here belongs to the login in progress, not to later work with invoices;
// `reference_number` names that login when its status is asked.
struct AuthTokenResponse {
    TokenInfo authentication_token;
    std::string reference_number;
    static const auto& json_spec() {
        using Self = AuthTokenResponse;
        static const auto spec = records::json_record<Self>(
            "AuthTokenResponse", records::field("authenticationToken", &Self::authentication_token),
            records::field("referenceNumber", &Self::reference_number));
        return spec;
    }
};

// KSeF checks a login after accepting the request, so the outcome comes from this status and not
// from the AuthTokenResponse.
struct AuthStatusResponse {
    StatusInfo status;
    static const auto& json_spec() {
        static const auto spec = records::json_record<AuthStatusResponse>(
            "AuthStatusResponse", records::field("status", &AuthStatusResponse::status));
        return spec;
    }
};

// The only reply here that brings a refresh token, so a caller that wants to renew its access
// later has to keep it from this one.
struct TokenRedeemResponse {
    TokenInfo access_token;
    TokenInfo refresh_token;
    static const auto& json_spec() {
        using Self = TokenRedeemResponse;
        static const auto spec =
            records::json_record<Self>("TokenRedeemResponse", records::field("accessToken", &Self::access_token),
                                       records::field("refreshToken", &Self::refresh_token));
        return spec;
    }
};

// Brings a new access token alone; the refresh token from TokenRedeemResponse stays the one to
// use, and overwriting the whole pair from this reply would lose it.
struct TokenRefreshResponse {
    TokenInfo access_token;
    static const auto& json_spec() {
        static const auto spec = records::json_record<TokenRefreshResponse>(
            "TokenRefreshResponse", records::field("accessToken", &TokenRefreshResponse::access_token));
        return spec;
    }
};

struct PublicKeyCertificateItem {
    std::string certificate;  // Base64 of the DER certificate
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_to;
    // A list, because one certificate can serve several purposes: look for the wanted usage among
    // the entries instead of comparing with the first.
    std::vector<std::string> usage;
    static const auto& json_spec() {
        using Self = PublicKeyCertificateItem;
        // `usage` is marked or_default, so an item without the key reads as one with an empty
        // list, and such a certificate matches no usage searched for.
        static const auto spec = records::json_record<Self>(
            "PublicKeyCertificateItem", records::field("certificate", &Self::certificate),
            records::field("validFrom", &Self::valid_from), records::field("validTo", &Self::valid_to),
            records::field("usage", &Self::usage).or_default());
        return spec;
    }
};

// The error body of a failed request. Its lists may come as null, read as absent.
struct KsefExceptionDetail {
    // Optional rather than 0 by default, so that a missing code cannot be mistaken for a code KSeF
    // gave.
    std::optional<std::uint32_t> exception_code;
    std::optional<std::string> exception_description;
    std::optional<std::vector<std::string>> details;
    static const auto& json_spec() {
        using Self = KsefExceptionDetail;
        static const auto spec =
            records::json_record<Self>("KsefExceptionDetail", records::field("exceptionCode", &Self::exception_code),
                                       records::field("exceptionDescription", &Self::exception_description),
                                       records::field("details", &Self::details));
        return spec;
    }
};

struct KsefExceptionWrapper {
    // Can be absent, empty or filled, and each entry in turn may lack its code and its
    // description; check all of these before quoting the first entry as the reason of a failure.
    std::optional<std::vector<KsefExceptionDetail>> exception_detail_list;
    std::optional<std::string> service_code;
    static const auto& json_spec() {
        using Self = KsefExceptionWrapper;
        static const auto spec = records::json_record<Self>(
            "KsefExceptionWrapper", records::field("exceptionDetailList", &Self::exception_detail_list),
            records::field("serviceCode", &Self::service_code));
        return spec;
    }
};

// One entry of `errors` in a problem-details body (what a 400 carries in that form).
struct KsefProblemError {
    // The counterpart of exception_code in the other form of error body. Code that reports errors
    // has to look at both, as a reply in one form leaves the members of the other absent.
    std::optional<std::uint32_t> code;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> details;
    static const auto& json_spec() {
        static const auto spec =
            records::json_record<KsefProblemError>("KsefProblemError", records::field("code", &KsefProblemError::code),
                                                   records::field("description", &KsefProblemError::description),
                                                   records::field("details", &KsefProblemError::details));
        return spec;
    }
};

// Either KSeF's exception document or a problem-details body ("title", "detail", "errors").
struct KsefApiErrorBody {
    // All four members are optional, since either form may come. With all of them absent the body
    // has explained nothing, and a caller must still have something to report.
    std::optional<KsefExceptionWrapper> exception;
    std::optional<std::vector<KsefProblemError>> errors;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    static const auto& json_spec() {
        static const auto spec = records::json_record<KsefApiErrorBody>(
            "KsefApiErrorBody", records::field("exception", &KsefApiErrorBody::exception),
            records::field("errors", &KsefApiErrorBody::errors), records::field("title", &KsefApiErrorBody::title),
            records::field("detail", &KsefApiErrorBody::detail));
        return spec;
    }
};

struct SessionOpenResponse {
    // The `session_reference` that session_invoice_status, find_session_invoice and session_counts
    // ask for. If it is lost, the session's invoices can no longer be asked for through them.
    std::string reference_number;
    std::string valid_until;
    static const auto& json_spec() {
        using Self = SessionOpenResponse;
        static const auto spec = records::json_record<Self>("SessionOpenResponse",
                                                            records::field("referenceNumber", &Self::reference_number),
                                                            records::field("validUntil", &Self::valid_until));
        return spec;
    }
};

struct InvoiceSendResponse {
    // The `invoice_reference` for session_invoice_status. It identifies the sending within its
    // session and is not the KSeF number, which comes later in InvoiceStatusResponse; the reply by
    // itself does not say that the invoice was accepted.
    std::string reference_number;
    static const auto& json_spec() {
        static const auto spec = records::json_record<InvoiceSendResponse>(
            "InvoiceSendResponse", records::field("referenceNumber", &InvoiceSendResponse::reference_number));
        return spec;
    }
};

// Serves twice: as the answer about a single invoice and as an entry of SessionInvoicesResponse,
// so a change of its keys affects both ways of asking.
struct InvoiceStatusResponse {
    std::string reference_number;
    // Absent as long as KSeF has given the document no number, so having a status does not mean
    // having a number.
    std::optional<std::string> ksef_number;
    // SHA-256 (Base64) of the document KSeF received: how a send whose reply was lost finds it.
    std::optional<std::string> invoice_hash;
    StatusInfo status;
    static const auto& json_spec() {
        using Self = InvoiceStatusResponse;
        static const auto spec = records::json_record<Self>(
            "InvoiceStatusResponse", records::field("referenceNumber", &Self::reference_number),
            records::field("ksefNumber", &Self::ksef_number), records::field("invoiceHash", &Self::invoice_hash),
            records::field("status", &Self::status));
        return spec;
    }
};

struct ExportStartResponse {
    // An export runs on KSeF's side after this reply; the reference is what the later questions
    // for an ExportStatusResponse name.
    std::string reference_number;
    static const auto& json_spec() {
        static const auto spec = records::json_record<ExportStartResponse>(
            "ExportStartResponse", records::field("referenceNumber", &ExportStartResponse::reference_number));
        return spec;
    }
};

// One part of an export package: encrypted on its own, with the sizes and SHA-256 hashes
// (Base64) of its encrypted and plain bytes.
struct ExportPart {
    std::string url;
    // The part's number as KSeF gave it, kept beside the position in `parts`, so the order of a
    // package does not have to rest on the order of the JSON array.
    std::uint32_t ordinal_number = 0;
    std::optional<std::string> part_name;
    // The sizes and hashes are optional, so a check against them is possible only where the value
    // came. Compare the encrypted pair before decryption and this plain pair after it; they
    // describe different bytes.
    std::optional<std::uint64_t> part_size;
    std::optional<std::string> part_hash;
    std::optional<std::uint64_t> encrypted_part_size;
    std::optional<std::string> encrypted_part_hash;
    static const auto& json_spec() {
        using Self = ExportPart;
        static const auto spec = records::json_record<Self>(
            "ExportPart", records::field("url", &Self::url), records::field("ordinalNumber", &Self::ordinal_number),
            records::field("partName", &Self::part_name), records::field("partSize", &Self::part_size),
            records::field("partHash", &Self::part_hash),
            records::field("encryptedPartSize", &Self::encrypted_part_size),
            records::field("encryptedPartHash", &Self::encrypted_part_hash));
        return spec;
    }
};

struct ExportPackage {
    std::vector<ExportPart> parts;
    // Three states: absent, false and true. Testing the optional itself asks only whether the key
    // came, so a false sent by KSeF would pass as true; compare the value, for example with
    // value_or(false).
    std::optional<bool> is_truncated;
    std::optional<std::uint32_t> invoice_count;
    std::optional<std::string> last_permanent_storage_date;
    // Below this time KSeF's data are complete: a later export of the same range finds no more.
    std::optional<std::string> permanent_storage_hwm_date;
    static const auto& json_spec() {
        using Self = ExportPackage;
        // `parts` is marked or_default: a package without the key reads as one with no parts,
        // which a range without invoices may also give. The other members stay absent, so a
        // missing count is not taken for 0.
        static const auto spec = records::json_record<Self>(
            "ExportPackage", records::field("parts", &Self::parts).or_default(),
            records::field("isTruncated", &Self::is_truncated), records::field("invoiceCount", &Self::invoice_count),
            records::field("lastPermanentStorageDate", &Self::last_permanent_storage_date),
            records::field("permanentStorageHwmDate", &Self::permanent_storage_hwm_date));
        return spec;
    }
};

struct ExportStatusResponse {
    StatusInfo status;
    // A reply can consist of the status alone, so the package must be tested for before use,
    // whatever the code says.
    std::optional<ExportPackage> package;
    static const auto& json_spec() {
        using Self = ExportStatusResponse;
        static const auto spec = records::json_record<Self>(
            "ExportStatusResponse", records::field("status", &Self::status), records::field("package", &Self::package));
        return spec;
    }
};

struct SessionListItem {
    std::string reference_number;
    StatusInfo status;
    std::string date_created;
    // Total less successful is not the number of failures: with 5 and 3, the other 2 may have
    // failed or still be in processing. Both are unsigned, so a subtraction the wrong way round, 3
    // - 5, wraps to 4294967294.
    std::uint32_t total_invoice_count = 0;
    std::uint32_t successful_invoice_count = 0;
    static const auto& json_spec() {
        using Self = SessionListItem;
        static const auto spec = records::json_record<Self>(
            "SessionListItem", records::field("referenceNumber", &Self::reference_number),
            records::field("status", &Self::status), records::field("dateCreated", &Self::date_created),
            records::field("totalInvoiceCount", &Self::total_invoice_count),
            records::field("successfulInvoiceCount", &Self::successful_invoice_count));
        return spec;
    }
};

struct SessionsQueryResponse {
    // Leads to the next page; a list is complete only when a page comes without it. The first page
    // alone is no proof that a session does not exist.
    std::optional<std::string> continuation_token;
    std::vector<SessionListItem> sessions;
    static const auto& json_spec() {
        using Self = SessionsQueryResponse;
        static const auto spec = records::json_record<Self>(
            "SessionsQueryResponse", records::field("continuationToken", &Self::continuation_token),
            records::field("sessions", &Self::sessions));
        return spec;
    }
};

// One page of a session's invoices. A search by hash has to follow the token from page to page,
// since an entry may stand on any of them; stopping early would take a document that was received
// for a missing one.
struct SessionInvoicesResponse {
    std::optional<std::string> continuation_token;
    std::vector<InvoiceStatusResponse> invoices;
    static const auto& json_spec() {
        using Self = SessionInvoicesResponse;
        static const auto spec = records::json_record<Self>(
            "SessionInvoicesResponse", records::field("continuationToken", &Self::continuation_token),
            records::field("invoices", &Self::invoices));
        return spec;
    }
};

// ---------------------------------------------------------------- request bodies

struct ContextIdentifier {
    std::string type;  // "Nip" or "InternalId"
    std::string value;
    static const auto& json_spec() {
        static const auto spec = records::json_record<ContextIdentifier>(
            "ContextIdentifier", records::field("type", &ContextIdentifier::type),
            records::field("value", &ContextIdentifier::value));
        return spec;
    }
};

struct AuthTokenRequest {
    // Has to be the text of the ChallengeResponse whose time stamp went into `encrypted_token`;
    // values from two different challenges do not belong together.
    std::string challenge;
    ContextIdentifier context_identifier;
    std::string encrypted_token;  // Base64 of the RSA-OAEP ciphertext, never the token itself
    static const auto& json_spec() {
        using Self = AuthTokenRequest;
        static const auto spec =
            records::json_record<Self>("AuthTokenRequest", records::field("challenge", &Self::challenge),
                                       records::field("contextIdentifier", &Self::context_identifier),
                                       records::field("encryptedToken", &Self::encrypted_token));
        return spec;
    }
};

// The defaults are the values sent, so a SessionOpenRequest that leaves `form_code` alone already
// declares the form. They are exact strings, the space in "FA (3)" included, and the three change
// together when another form is to be declared.
struct FormCode {
    std::string system_code = "FA (3)";
    std::string schema_version = "1-0E";
    std::string value = "FA";
    static const auto& json_spec() {
        static const auto spec = records::json_record<FormCode>(
            "FormCode", records::field("systemCode", &FormCode::system_code),
            records::field("schemaVersion", &FormCode::schema_version), records::field("value", &FormCode::value));
        return spec;
    }
};

// The symmetric key is here in encrypted form only, so this type can be written, unlike a
// SecretText. The plain key stays with the caller, who needs it for the encryption or decryption
// that follows; it cannot be recovered from this struct.
struct EncryptionInfo {
    std::string encrypted_symmetric_key;
    std::string initialization_vector;
    static const auto& json_spec() {
        static const auto spec = records::json_record<EncryptionInfo>(
            "EncryptionInfo", records::field("encryptedSymmetricKey", &EncryptionInfo::encrypted_symmetric_key),
            records::field("initializationVector", &EncryptionInfo::initialization_vector));
        return spec;
    }
};

// The key announced here is for the session, so the invoices sent in it have to be encrypted with
// the same one; InvoiceSendRequest has no place for another.
struct SessionOpenRequest {
    FormCode form_code;
    EncryptionInfo encryption;
    static const auto& json_spec() {
        static const auto spec = records::json_record<SessionOpenRequest>(
            "SessionOpenRequest", records::field("formCode", &SessionOpenRequest::form_code),
            records::field("encryption", &SessionOpenRequest::encryption));
        return spec;
    }
};

// Describes one document twice, before and after encryption. The plain hash and size must be taken
// from the very bytes that are then encrypted: serialising the invoice a second time could give
// other bytes, and the hash would no longer match.
struct InvoiceSendRequest {
    // Worth keeping with the invoice: it is the value find_session_invoice looks for, and so the
    // way back to a document whose InvoiceSendResponse never arrived.
    std::string invoice_hash;
    std::uint64_t invoice_size = 0;
    std::string encrypted_invoice_hash;
    std::uint64_t encrypted_invoice_size = 0;
    std::string encrypted_invoice_content;
    static const auto& json_spec() {
        using Self = InvoiceSendRequest;
        static const auto spec =
            records::json_record<Self>("InvoiceSendRequest", records::field("invoiceHash", &Self::invoice_hash),
                                       records::field("invoiceSize", &Self::invoice_size),
                                       records::field("encryptedInvoiceHash", &Self::encrypted_invoice_hash),
                                       records::field("encryptedInvoiceSize", &Self::encrypted_invoice_size),
                                       records::field("encryptedInvoiceContent", &Self::encrypted_invoice_content));
        return spec;
    }
};

// Which date of an invoice a range is measured by. KSeF's completeness mark concerns the
// permanent-storage date, so an export that relies on the mark has to use the first.
enum class DateType : std::uint8_t { PermanentStorage, Invoicing };

}  // namespace fakton::ksef

namespace fakton::records {
template <>
struct EnumSpec<ksef::DateType> {
    static constexpr std::string_view name = "DateType";
    // Written to KSeF as they stand and in the order of the enumerators, so PermanentStorage must
    // remain first in both lists.
    static constexpr std::array<std::string_view, 2> codes{"PermanentStorage", "Invoicing"};
};
}  // namespace fakton::records

namespace fakton::ksef {

struct ExportDateRange {
    DateType date_type = DateType::PermanentStorage;
    std::string from;  // "%Y-%m-%dT%H:%M:%SZ"
    // Without a value the key is left out and the range has no upper end of its own.
    std::optional<std::string> to;
    std::optional<bool> restrict_to_permanent_storage_hwm_date;
    static const auto& json_spec() {
        using Self = ExportDateRange;
        // The skip_if tests look for presence, not for the value: an optional<bool> that holds
        // false is still written, as false, and only one without a value loses its key. Testing
        // the bool itself would drop a deliberate false.
        static const auto spec = records::json_record<Self>(
            "ExportDateRange", records::field("dateType", &Self::date_type), records::field("from", &Self::from),
            records::field("to", &Self::to).skip_if([](const std::optional<std::string>& v) { return !v; }),
            records::field("restrictToPermanentStorageHwmDate", &Self::restrict_to_permanent_storage_hwm_date)
                .skip_if([](const std::optional<bool>& v) { return !v; }));
        return spec;
    }
};

// Holds a single subject type, so covering a company as issuer and as buyer takes two exports, one
// with Subject1 and one with Subject2.
struct ExportFilters {
    SubjectType subject_type = SubjectType::Subject1;
    ExportDateRange date_range;
    static const auto& json_spec() {
        static const auto spec = records::json_record<ExportFilters>(
            "ExportFilters", records::field("subjectType", &ExportFilters::subject_type),
            records::field("dateRange", &ExportFilters::date_range));
        return spec;
    }
};

// Carries its own encryption data, apart from that of a session. The caller must keep the plain
// key and the vector until the package has been fetched, for its parts arrive encrypted and the
// replies do not repeat them.
struct ExportRequest {
    ExportFilters filters;
    EncryptionInfo encryption;
    static const auto& json_spec() {
        static const auto spec =
            records::json_record<ExportRequest>("ExportRequest", records::field("filters", &ExportRequest::filters),
                                                records::field("encryption", &ExportRequest::encryption));
        return spec;
    }
};

}  // namespace fakton::ksef
