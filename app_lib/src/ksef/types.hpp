#pragma once

// KSeF wire types shared by the client, the send pipeline and the synchronisation: the
// subject types and the event payloads that report an invoice's status and a sync's progress.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "db/enums.hpp"
#include "db/models/json_record.hpp"

namespace fakton::ksef {

// Whose invoices a query asks for: the company as issuer, as buyer or as a third party.
enum class SubjectType : std::uint8_t { Subject1, Subject2, Subject3 };

}  // namespace fakton::ksef

namespace fakton::db {
template <>
struct EnumSpec<ksef::SubjectType> {
    static constexpr std::string_view name = "SubjectType";
    static constexpr std::array<std::string_view, 3> codes{"Subject1", "Subject2", "Subject3"};
};
}  // namespace fakton::db

namespace fakton::ksef {

// Payload of "invoice:status-changed"; every key is always written.
struct InvoiceStatusChangedPayload {
    std::int64_t invoice_id = 0;
    db::KsefStatus old_status = db::KsefStatus::draft;
    db::KsefStatus new_status = db::KsefStatus::draft;
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_reference_number;
    std::optional<std::string> ksef_send_error;
    bool operator==(const InvoiceStatusChangedPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = InvoiceStatusChangedPayload;
        static const auto spec = db::models::json_record<Self>(
            "InvoiceStatusChangedPayload", field("invoice_id", &Self::invoice_id),
            field("old_status", &Self::old_status), field("new_status", &Self::new_status),
            field("ksef_number", &Self::ksef_number), field("ksef_reference_number", &Self::ksef_reference_number),
            field("ksef_send_error", &Self::ksef_send_error));
        return spec;
    }
};

// Payload of "ksef:sync-progress", tagged by "kind".
struct SyncProgressPayload {
    // The processed-th invoice of a downloaded package of `total` is being stored.
    struct InvoiceProgress {
        std::uint32_t processed = 0;
        std::uint32_t total = 0;
        SubjectType subject_type = SubjectType::Subject1;
        bool operator==(const InvoiceProgress&) const = default;

        static const auto& json_spec() {
            using db::models::field;
            static const auto spec = db::models::json_record<InvoiceProgress>(
                "InvoiceProgress", field("processed", &InvoiceProgress::processed),
                field("total", &InvoiceProgress::total), field("subject_type", &InvoiceProgress::subject_type));
            return spec;
        }
    };
    // The backward pass begins its window_index-th date window.
    struct WindowStart {
        std::uint32_t window_index = 0;
        SubjectType subject_type = SubjectType::Subject1;
        bool operator==(const WindowStart&) const = default;

        static const auto& json_spec() {
            using db::models::field;
            static const auto spec = db::models::json_record<WindowStart>(
                "WindowStart", field("window_index", &WindowStart::window_index),
                field("subject_type", &WindowStart::subject_type));
            return spec;
        }
    };

    std::variant<InvoiceProgress, WindowStart> progress;
    bool operator==(const SyncProgressPayload&) const = default;
};

}  // namespace fakton::ksef

namespace fakton::db::models {
// Written only: "kind" first, then the members of its form.
template <>
struct JsonCodec<ksef::SyncProgressPayload> {
    template <class J>
    static void write(const ksef::SyncProgressPayload& value, J& out) {
        using Payload = ksef::SyncProgressPayload;
        out = J::object();
        std::visit(
            [&out]<class Form>(const Form& form) {
                constexpr bool invoice = std::is_same_v<Form, Payload::InvoiceProgress>;
                detail::append_member(out, "kind", J(invoice ? "invoice_progress" : "window_start"));
                Form::json_spec().write_members(form, out);
            },
            value.progress);
    }
};
}  // namespace fakton::db::models
