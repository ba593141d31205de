/*
 * Delivers events either to the log or to the program's windows. LogSink splits events into
 * routine and other, and writes the payload itself only for routine ones; WindowEventSink passes
 * the payload on unshortened and logs only failed deliveries. Both keep every exception inside,
 * since one leaving a noexcept emit would end the program.
 */
#include "core_events/sinks.hpp"

#include <cstddef>
#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "core_events/payload.hpp"
#include "util/log.hpp"

namespace fakton::core_events {
namespace {

// A received invoice's XML rides in its payload; the debug line names its size instead, so a
// log file is not filled with whole documents.
constexpr std::size_t logged_text_limit = 256;

// An event that is not listed counts as not routine, so a new one is logged at warn level until it
// is added here.
bool is_routine(records::Event event) {
    switch (event) {
        case records::Event::InvoiceStatusChanged:
        case records::Event::InvoiceUpdated:
        case records::Event::InvoiceReceivedFromSync:
        case records::Event::InvoiceIssuedSynced:
        case records::Event::KsefSendProgress:
        case records::Event::KsefSyncProgress:
        case records::Event::KsefOutageResolved:
        case records::Event::KsefBackgroundSyncStarted:
        case records::Event::KsefBackgroundSyncDone:
        case records::Event::KsefQueueProcessed:
        case records::Event::RecurringInvoicesGenerated:
        case records::Event::WhitelistChecksDone:
        case records::Event::WhitelistRateLimited:
        case records::Event::BackupExportProgress:
        case records::Event::BackupImportProgress:
        case records::Event::DaemonHostState:
        case records::Event::DataChanged:
        case records::Event::ExportZipProgress:
            return true;
        default: return false;
    }
}

// Changes the value in place, down through arrays and objects; object keys are left alone.
void shorten_long_texts(nlohmann::json& value) {
    if (value.is_string()) {
        const auto size = value.get_ref<const std::string&>().size();
        // The size was copied out first because this assignment destroys the string. 256 bytes
        // stay as they are, 257 are replaced by the note.
        if (size > logged_text_limit) value = "[pominięto " + std::to_string(size) + " bajtów]";
    } else if (value.is_structured()) {
        for (auto& element : value) shorten_long_texts(element);
    }
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ids_suffix(std::string_view separator, const nlohmann::json& payload) {
    std::string ids = payload_ids(payload);
    return ids.empty() ? ids : std::string(separator) + ids;
}

}  // namespace

void LogSink::emit(records::Event event, nlohmann::json payload) noexcept {
    try {
        auto logger = util::log::get("app_lib::core_events");
        if (is_routine(event)) {
            // Checked before the payload is walked and serialized, work that would be wasted when
            // debug lines are off.
            if (!logger->should_log(spdlog::level::debug)) return;
            shorten_long_texts(payload);
            logger->debug("zdarzenie {}: {}", event.name(), compact(payload));
        } else {
            logger->warn("zdarzenie {}{}", event.name(), ids_suffix(": ", payload));
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): logging must never fail an operation
    }
}

void WindowEventSink::emit(records::Event event, nlohmann::json payload) noexcept {
    try {
        util::Result<void> sent;
        // The inner handler turns a std::exception from the shell into the same kind of error text
        // as a returned failure, so both reach the log line below with their ids.
        try {
            sent = app_ ? app_->emit_to_all(event.name(), payload)
                        : util::Result<void>(std::unexpected(std::string("brak powłoki okna")));
        } catch (const std::exception& error) {
            sent = std::unexpected(std::string(error.what()));
        }
        if (!sent)
            util::log::get("app_lib::core_events::window_sink")
                ->error("Nie udało się wyemitować zdarzenia {}: {}{}", event.name(), sent.error(),
                        ids_suffix("; ", payload));
    } catch (...) {  // NOLINT(bugprone-empty-catch): an event that cannot reach the window is dropped
    }
}

}  // namespace fakton::core_events
