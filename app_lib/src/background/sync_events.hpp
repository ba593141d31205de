#pragma once

// The three events with which the automatic sync loop reports each company's run.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/ksef.hpp"
#include "db/models/json_record.hpp"

namespace fakton::background {

// Payload of "ksef:background-sync-started".
struct BackgroundSyncStarted {
    std::int64_t company_id = 0;
    bool operator==(const BackgroundSyncStarted&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        static const auto spec = db::models::json_record<BackgroundSyncStarted>(
            "BackgroundSyncStarted", field("company_id", &BackgroundSyncStarted::company_id));
        return spec;
    }
};

// Payload of "ksef:background-sync-done": the result's keys stand in the same object.
// `requested` marks the first answer to an explicit request for the company; `aborted`
// says why the run stopped early or did not start, and then the result is empty.
struct BackgroundSyncDone {
    std::int64_t company_id = 0;
    commands::ksef::SyncResult result;
    bool requested = false;
    std::optional<std::string> aborted;
    bool operator==(const BackgroundSyncDone&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = BackgroundSyncDone;
        static const auto spec = db::models::json_record<Self>(
            "BackgroundSyncDone", field("company_id", &Self::company_id), db::models::flatten(&Self::result),
            field("requested", &Self::requested).or_default(), field("aborted", &Self::aborted));
        return spec;
    }
};

// Payload of "ksef:background-sync-error".
struct BackgroundSyncError {
    std::int64_t company_id = 0;
    std::string message;  // one Polish sentence
    bool requested = false;
    bool operator==(const BackgroundSyncError&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = BackgroundSyncError;
        static const auto spec = db::models::json_record<Self>(
            "BackgroundSyncError", field("company_id", &Self::company_id), field("message", &Self::message),
            field("requested", &Self::requested).or_default());
        return spec;
    }
};

}  // namespace fakton::background
