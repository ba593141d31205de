/*
 * Fixes how application events are named, turned into JSON and delivered to the log and the
 * desktop window. to_payload turns a record into the JSON an event carries, payload_ids picks from
 * it the fields a short log line shows, and the two sinks either log the event or hand it to a
 * window. The tests follow that path. Most expectations are exact texts, so a renamed field, a
 * different key order or a reworded message shows up here. Where log lines matter, a LogCapture is
 * created before the call and read after it.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "background/sync_events.hpp"
#include "backup/backup.hpp"
#include "nbp/rates.hpp"
#include "ksef_sync/sync_result.hpp"
#include "commands/recurring.hpp"
#include "records/event.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "daemon/host.hpp"
#include "daemon_link/bodies.hpp"
#include "app_state/recovery_notice.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/auth.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/send.hpp"
#include "ksef/returned_to_draft.hpp"
#include "ksef_send/send_queue_blocker.hpp"
#include "ksef_sync/store.hpp"
#include "ksef/types.hpp"
#include "support/log_capture.hpp"
#include "whitelist/pass.hpp"

namespace fakton::core_events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The compact dump, without spaces or line breaks, is what the expected strings below are written
// in.
std::string wire(const json& payload) { return payload.dump(); }

// ---------------------------------------------------------------- names

TEST(EventTest, EveryKindHasItsWireNameBothWays) {
    // Rows stand in the order of the enumeration, because the loop compares each row's index with
    // the numeric value of its kind. A new kind has to be inserted at its own place, not appended
    // at the end.
    const std::vector<std::pair<records::Event, const char*>> table{
        {records::Event::InvoiceStatusChanged, "invoice:status-changed"},
        {records::Event::InvoiceUpdated, "invoice:updated"},
        {records::Event::InvoiceReceivedFromSync, "invoice:received-from-sync"},
        {records::Event::InvoiceIssuedSynced, "invoice:issued-synced"},
        {records::Event::InvoiceNbpRateMissing, "invoice:nbp-rate-missing"},
        {records::Event::KsefAuthExpired, "ksef:auth-expired"},
        {records::Event::KsefSendProgress, "ksef:send-progress"},
        {records::Event::KsefSyncProgress, "ksef:sync-progress"},
        {records::Event::KsefRateLimited, "ksef:rate-limited"},
        {records::Event::KsefOutageDetected, "ksef:outage-detected"},
        {records::Event::KsefOutageResolved, "ksef:outage-resolved"},
        {records::Event::KsefBackgroundSyncStarted, "ksef:background-sync-started"},
        {records::Event::KsefBackgroundSyncDone, "ksef:background-sync-done"},
        {records::Event::KsefBackgroundSyncError, "ksef:background-sync-error"},
        {records::Event::KsefCredentialError, "ksef:credential-error"},
        {records::Event::KsefQueueProcessed, "ksef:queue-processed"},
        {records::Event::KsefQueueProcessingFailed, "ksef:queue-processing-failed"},
        {records::Event::KsefQueueOverdue, "ksef:queue-overdue"},
        {records::Event::KsefQueueReturnedToDraft, "ksef:queue-returned-to-draft"},
        {records::Event::KsefQueueBlockerChanged, "ksef:queue-blocker-changed"},
        {records::Event::KsefSendingRecovered, "ksef:sending-recovered"},
        {records::Event::RecurringInvoicesGenerated, "recurring:invoices-generated"},
        {records::Event::RecurringProcessingError, "recurring:processing-error"},
        {records::Event::WhitelistChecksDone, "whitelist:checks-done"},
        {records::Event::WhitelistCheckFailed, "whitelist:check-failed"},
        {records::Event::WhitelistRateLimited, "whitelist:rate-limited"},
        {records::Event::BackupExportProgress, "backup:export-progress"},
        {records::Event::BackupImportProgress, "backup:import-progress"},
        {records::Event::DaemonHostState, "daemon:host-state"},
        {records::Event::DataChanged, "data:changed"},
        {records::Event::ExportZipProgress, "export:zip-progress"},
    };
    // A kind added without a row here stops the test, so no event can go without a checked name.
    ASSERT_EQ(table.size(), records::Event::count);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [event, name] = table[i];
        // Together with the count this shows that the kinds run from 0 without gaps, which
        // EachKindHasItsLevel relies on when it casts an index to a kind.
        EXPECT_EQ(static_cast<std::size_t>(records::Event::Kind(event)), i) << name;
        EXPECT_EQ(event.name(), name);
        std::ostringstream shown;
        // Streaming gives the wire name too, so failure messages that print an event are readable.
        shown << event;
        EXPECT_EQ(shown.str(), name);
        // The way back must return the same event. Two kinds sharing a name could not both pass.
        EXPECT_EQ(records::Event::from_name(name), event);
    }
}

TEST(EventTest, FromNameTakesOnlyTheExactName) {
    EXPECT_EQ(records::Event::from_name("data:changed"), records::Event(records::Event::DataChanged));
    // Near misses: other case, outer white space, an empty text, a bare prefix, a name of the same
    // length with one wrong letter, and an underscore in place of the hyphen.
    for (const char* name : {"Data:changed", "DATA:CHANGED", " data:changed", "data:changed ", "data:changed\n", "",
                             "data:", "data:changes", "invoice:status_changed"})
        EXPECT_EQ(records::Event::from_name(name), std::nullopt) << '"' << name << '"';
}

// ---------------------------------------------------------------- payloads

// Payload values keep their object keys in ascending order, as objects built in place do.
TEST(PayloadTest, RecordsBecomeTheirJsonValues) {
    using ksef::SubjectType;
    using ksef_send::KsefSendStep;
    using records::KsefStatus;

    // Fields not set here keep their defaults and still appear in the done event below.
    // failed_invoices stays 0 although one failure is listed, so the count is written as stored
    // and not worked out from the list.
    ksef_sync::SyncResult result{
        .new_invoices = 2,
        .updated_invoices = 1,
        .warnings = {"w"},
        .failures = {{.kind = ksef::SyncFailureKind::retry, .ksef_number = "K1", .message = "m"}},
        .authenticated = true};
    // Placeholder-like values such as company 0 and an empty company name must go out unchanged,
    // not as null or left out.
    app_state::RecoveredDocument doc{
        .invoice_id = 42, .invoice_number = "#42", .ksef_status = "unknown", .company_id = 0, .company_name = ""};

    // Absent optionals mostly become null, as ksef_number does in the first row, but some keys
    // disappear instead: an empty QueueReturnedToDraftPayload writes only its documents, and a
    // failed recurring item has no nbp_rate_missing. Two more shapes to keep: a bare id becomes a
    // plain number, not an object, and a done event spreads the fields of its result at the top
    // level beside company_id. PassReport leaves out stopped_by_limit and queried, so clients do
    // not see them.
    const std::vector<std::pair<json, std::string>> table{
        {to_payload(ksef::InvoiceStatusChangedPayload{.invoice_id = 42,
                                                      .old_status = records::KsefStatus::ready_to_send,
                                                      .new_status = records::KsefStatus::sending}),
         R"({"invoice_id":42,"ksef_number":null,"ksef_reference_number":null,"ksef_send_error":null,)"
         R"("new_status":"sending","old_status":"ready_to_send"})"},
        {to_payload(std::int64_t{42}), "42"},
        {to_payload(ksef::ReceivedFromSyncPayload{.invoice_id = 5,
                                                  .ksef_reference_number = "5265877635-20250301-X",
                                                  .sync_timestamp = "2025-03-01T10:00:00Z",
                                                  .xml_content = "<Faktura/>"}),
         R"({"invoice_id":5,"ksef_reference_number":"5265877635-20250301-X",)"
         R"("sync_timestamp":"2025-03-01T10:00:00Z","xml_content":"<Faktura/>"})"},
        {to_payload(ksef::IssuedSyncedPayload{
             .invoice_id = 5, .company_id = 2, .invoice_number = "FV/1", .ksef_reference_number = "K"}),
         R"({"company_id":2,"invoice_id":5,"invoice_number":"FV/1","ksef_reference_number":"K"})"},
        {to_payload(nbp::InvoiceNbpRateMissingPayload{
             .invoice_id = 3, .currency_code = "EUR", .issue_date = "2025-03-01", .error = "brak kursu"}),
         R"({"currency_code":"EUR","error":"brak kursu","invoice_id":3,"invoice_number":null,)"
         R"("issue_date":"2025-03-01"})"},
        {to_payload(ksef_send::KsefAuthExpiredPayload{.environment = records::KsefEnvironment::demo}),
         R"({"environment":"demo","reason":"token_expired"})"},
        {to_payload(ksef_send::KsefSendProgressPayload{.invoice_id = 4}),
         R"({"attempt":null,"invoice_id":4,"step":"waiting_for_lease"})"},
        {to_payload(
             ksef_send::KsefSendProgressPayload{.invoice_id = 4, .step = KsefSendStep::polling_status, .attempt = 30}),
         R"({"attempt":30,"invoice_id":4,"step":"polling_status"})"},
        {to_payload(ksef::SyncProgressPayload{{ksef::SyncProgressPayload::InvoiceProgress{
             .processed = 6, .total = 9, .subject_type = SubjectType::Subject2}}}),
         R"({"kind":"invoice_progress","processed":6,"subject_type":"Subject2","total":9})"},
        {to_payload(ksef::SyncProgressPayload{
             {ksef::SyncProgressPayload::WindowStart{.window_index = 1, .subject_type = SubjectType::Subject3}}}),
         R"({"kind":"window_start","subject_type":"Subject3","window_index":1})"},
        {to_payload(ksef_send::RateLimitedPayload{.retry_after_secs = 60}), R"({"retry_after_secs":60,"work":null})"},
        {to_payload(ksef_send::RateLimitedPayload{.retry_after_secs = 60, .work = "wysyłka faktur"}),
         R"({"retry_after_secs":60,"work":"wysyłka faktur"})"},
        {to_payload(background::BackgroundSyncStarted{.company_id = 2}), R"({"company_id":2})"},
        {to_payload(background::BackgroundSyncDone{.company_id = 2, .result = result}),
         R"({"aborted":null,"authenticated":true,"company_id":2,"failed_invoices":0,)"
         R"("failures":[{"counterparty_name":null,"details":null,"file_name":null,"invoice_number":null,)"
         R"("kind":"retry","ksef_number":"K1","message":"m"}],"ksef_floor_reached":false,"new_invoices":2,)"
         R"("requested":false,"skipped_duplicates":0,"updated_invoices":1,"warnings":["w"]})"},
        {to_payload(background::BackgroundSyncDone{.company_id = 2, .requested = true, .aborted = "przerwano"}),
         R"({"aborted":"przerwano","authenticated":false,"company_id":2,"failed_invoices":0,"failures":[],)"
         R"("ksef_floor_reached":false,"new_invoices":0,"requested":true,"skipped_duplicates":0,)"
         R"("updated_invoices":0,"warnings":[]})"},
        {to_payload(background::BackgroundSyncError{.company_id = 2, .message = "błąd"}),
         R"({"company_id":2,"message":"błąd","requested":false})"},
        {to_payload(ksef::CredentialErrorPayload{.company_id = 2,
                                                 .company_name = "Firma",
                                                 .kind = ksef::CredentialErrorKind::no_permission,
                                                 .message = "brak"}),
         R"({"company_id":2,"company_name":"Firma","kind":"no_permission","message":"brak"})"},
        {to_payload(ksef::QueueReturnedToDraftPayload{
             .documents = {{.invoice_id = 1, .invoice_number = "KOR/1", .reason = "brak powiązania"}},
             .company_id = 2,
             .company_name = "Firma"}),
         R"({"company_id":2,"company_name":"Firma","documents":)"
         R"([{"invoice_id":1,"invoice_number":"KOR/1","reason":"brak powiązania"}]})"},
        {to_payload(ksef::QueueReturnedToDraftPayload{}), R"({"documents":[]})"},
        {to_payload(ksef_send::QueueBlockerChangedPayload{
             .company_id = 2, .blocker = ksef_send::SendQueueBlocker{"2025-03-01 10:00:00", "brak NIP"}}),
         R"({"blocker":{"reason":"brak NIP","recorded_at":"2025-03-01 10:00:00"},"company_id":2})"},
        {to_payload(ksef_send::QueueBlockerChangedPayload{.company_id = 2}), R"({"blocker":null,"company_id":2})"},
        {to_payload(app_state::SendingRecoveredPayload{.resent = {}, .reverted = {doc}, .stuck = {}}),
         R"({"listing_failed":false,"resent":[],"reverted":[{"company_id":0,"company_name":"",)"
         R"("invoice_id":42,"invoice_number":"#42","ksef_status":"unknown"}],"stuck":[]})"},
        {to_payload(commands::recurring::RecurringRunReport{
             .company_id = 2,
             .generated = {{.recurring_id = 1,
                            .recurring_name = "Abonament",
                            .invoice_id = 10,
                            .invoice_number = "FV/10",
                            .nbp_rate_missing = nbp::InvoiceNbpRateMissingPayload{.invoice_id = 10,
                                                                                  .currency_code = "EUR",
                                                                                  .issue_date = "2025-03-01",
                                                                                  .error = "e"}}},
             .failed = {{.recurring_id = 2, .recurring_name = "Najem", .error = "brak kontrahenta"}}}),
         R"({"company_id":2,"failed":[{"error":"brak kontrahenta","invoice_id":null,"invoice_number":null,)"
         R"("recurring_id":2,"recurring_name":"Najem"}],"generated":[{"error":null,"invoice_id":10,)"
         R"("invoice_number":"FV/10","nbp_rate_missing":{"currency_code":"EUR","error":"e","invoice_id":10,)"
         R"("invoice_number":null,"issue_date":"2025-03-01"},"recurring_id":1,"recurring_name":"Abonament"}]})"},
        {to_payload(commands::recurring::RecurringRunError{.company_id = 2, .message = "m", .details = "d"}),
         R"({"company_id":2,"details":"d","message":"m"})"},
        {to_payload(whitelist::pass::PassReport{
             .checked = 3, .not_listed_new = 1, .errors = 0, .stopped_by_limit = true, .queried = true}),
         R"({"checked":3,"errors":0,"not_listed_new":1})"},
        {to_payload(backup::ProgressPayload{.step = "invoices", .current = 10, .total = 250}),
         R"({"current":10,"step":"invoices","total":250})"},
        {to_payload(daemon_link::DataChanged{.environment = records::KsefEnvironment::production}),
         R"({"environment":"production"})"},
    };
    // Comparing text instead of JSON values makes key order and number format count as well; equal
    // JSON objects could hide a difference in either.
    for (const auto& [payload, expected] : table) EXPECT_EQ(wire(payload), expected);
}

TEST(PayloadTest, HostStateIsTaggedByState) {
    using H = daemon::HostState;
    // The fraction is there to show that milliseconds survive: 8h 30min 15s 250ms must come out as
    // 08:30:15.250Z, in UTC.
    const auto started = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 8h + 30min + 15s + 250ms;
    // States without data carry the tag alone. In the others the tag has no special place: it
    // sorts among the keys, so for a running host state stands between started_at and version.
    const std::vector<std::pair<H, std::string>> table{
        {H{H::Starting{}}, R"({"state":"starting"})"},
        {H{H::Running{.pid = 4321, .version = "0.19.1", .started_at = started, .hosted = true}},
         R"({"hosted":true,"pid":4321,"started_at":"2025-03-01T08:30:15.250Z","state":"running","version":"0.19.1"})"},
        {H{H::Disconnected{}}, R"({"state":"disconnected"})"},
        {H{H::Stopping{}}, R"({"state":"stopping"})"},
        {H{H::Stopped{}}, R"({"state":"stopped"})"},
        {H{H::Unavailable{"nie działa"}}, R"({"reason":"nie działa","state":"unavailable"})"},
        {H{H::Disabled{"wyłączone"}}, R"({"reason":"wyłączone","state":"disabled"})"},
    };
    for (const auto& [state, expected] : table) EXPECT_EQ(wire(to_payload(state)), expected);
}

// The records' own compact form (IPC replies) keeps declaration order, with the tag first.
TEST(PayloadTest, CompactFormsPutTheTagFirst) {
    using records::write_json_compact;
    // The same kind of value goes out as reason, then state, when it passes through to_payload.
    // Here the tag comes first, so the two forms cannot be swapped where the text is compared.
    EXPECT_EQ(records::write_json_compact(daemon::HostState{daemon::HostState::Unavailable{"x"}}),
              R"({"state":"unavailable","reason":"x"})");
    // The subject type is not set, so this also fixes its default, Subject1.
    EXPECT_EQ(records::write_json_compact(
                  ksef::SyncProgressPayload{{ksef::SyncProgressPayload::WindowStart{.window_index = 2}}}),
              R"({"kind":"window_start","window_index":2,"subject_type":"Subject1"})");
    // The absent company fields are left out in this form too, not written as null.
    EXPECT_EQ(records::write_json_compact(ksef::QueueReturnedToDraftPayload{}), R"({"documents":[]})");
}

// The daemon's clients read the done and error events back from its stream.
TEST(PayloadTest, BackgroundSyncPayloadsReadBack) {
    // The payload is flat while the record nests a result, so reading back has to gather those
    // fields into it again. Comparing whole records also covers the fields left at their defaults.
    background::BackgroundSyncDone done{.company_id = 2,
                                        .result = {.new_invoices = 1, .warnings = {"w"}, .authenticated = true},
                                        .requested = true};
    auto back = records::read_json_value<background::BackgroundSyncDone>(to_payload(done));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, done);

    auto without = to_payload(done);
    // A missing authenticated must be refused. Filling in false would let a damaged event pass for
    // a sync that was not authenticated.
    without.erase("authenticated");
    EXPECT_FALSE(records::read_json_value<background::BackgroundSyncDone>(without));

    // Records can also be read from an array, with values in declaration order: 7 is company_id
    // and the text is message. The third field, requested, is missing and falls back to false, so
    // unlike authenticated it may be absent.
    auto error = records::read_json_text<background::BackgroundSyncError>(R"([7, "błąd"])");
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(*error, (background::BackgroundSyncError{.company_id = 7, .message = "błąd", .requested = false}));
}

// A record whose conversion throws: the event still goes out, with null.
struct Unconvertible {
    int value = 0;
};

}  // namespace
}  // namespace fakton::core_events

namespace fakton::records {
// A specialisation has to stand in the namespace of its primary template and be declared before
// its first use, which is why core_events is closed above and opened again below.
template <>
struct JsonCodec<core_events::Unconvertible> {
    template <class J>
    static void write(const core_events::Unconvertible&, J&) {
        // The text reappears at the end of the error line expected below, which shows that the
        // cause is passed on and not swallowed.
        throw std::runtime_error("liczba poza zakresem");
    }
};
}  // namespace fakton::records

namespace fakton::core_events {
namespace {

TEST(PayloadTest, AFailedConversionGivesNullAndOneErrorLine) {
    test::LogCapture logs;
    // The exception must not leave to_payload: a caller that emits an event would otherwise fail
    // over its payload.
    EXPECT_TRUE(to_payload(Unconvertible{}).is_null());
    auto lines = logs.lines("app_lib::core_events");
    // One line per failed conversion; a second would mean the error is reported at two levels.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].message, "Nie udało się zserializować payloadu zdarzenia: liczba poza zakresem");
}

TEST(PayloadIdsTest, NamesTheListedKeysInListOrder) {
    // The order comes from a fixed list of keys, not from the payload: old_status is printed
    // before new_status although the object sorts them the other way. Strings are quoted, numbers
    // and booleans are not, and null values are skipped. Keys outside the list, such as attempt,
    // reason, message and error, are dropped. Anything but an object gives an empty text, even the
    // string "invoice_id". In nlohmann a braced list of pairs that start with a string becomes an
    // object, so the plain array needs json::array.
    const std::vector<std::pair<json, std::string>> table{
        {json{{"invoice_id", 42}, {"old_status", "ready_to_send"}, {"new_status", "sending"},
              {"ksef_number", nullptr}, {"ksef_reference_number", nullptr}, {"ksef_send_error", nullptr}},
         R"(invoice_id=42 old_status="ready_to_send" new_status="sending")"},
        {json{{"invoice_id", 42}, {"old_status", "sending"}, {"new_status", "accepted"}, {"ksef_number", "KN"},
              {"ksef_reference_number", "KR"}, {"ksef_send_error", nullptr}},
         R"(invoice_id=42 ksef_number="KN" ksef_reference_number="KR" old_status="sending" new_status="accepted")"},
        {json{{"retry_after_secs", 60}}, "retry_after_secs=60"},
        {json{{"step", "polling_status"}, {"attempt", 3}, {"invoice_id", 4}},
         R"(invoice_id=4 step="polling_status")"},
        {json{{"environment", "demo"}, {"reason", "token_expired"}}, R"(environment="demo")"},
        {json{{"company_id", 2}, {"invoice_number", true}, {"message", "x"}}, "company_id=2 invoice_number=true"},
        {json{{"error", "x"}}, ""},
        {json::object(), ""},
        {json::array({1, 2}), ""},
        {json(42), ""},
        {json(nullptr), ""},
        {json("invoice_id"), ""},
    };
    for (const auto& [payload, expected] : table) EXPECT_EQ(payload_ids(payload), expected) << payload.dump();
}

// ---------------------------------------------------------------- sinks

TEST(LogSinkTest, NonRoutineEventsWarnWithTheirIds) {
    test::LogCapture logs;
    LogSink sink;
    // The payload also holds a null work, which payload_ids skips, so the line ends after the
    // seconds.
    sink.emit(records::Event::KsefRateLimited, to_payload(ksef_send::RateLimitedPayload{.retry_after_secs = 60}));
    // A null payload has no ids, and the colon goes with them: the line is just the event name.
    sink.emit(records::Event::KsefOutageDetected, nullptr);
    // The error text is not among the listed keys, so the line looks as if there were no payload
    // at all. Whoever needs the reason has to log it elsewhere.
    sink.emit(records::Event::WhitelistCheckFailed, json{{"error", "brak sieci"}});
    auto lines = logs.lines("app_lib::core_events");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message, "zdarzenie ksef:rate-limited: retry_after_secs=60");
    EXPECT_EQ(lines[1].message, "zdarzenie ksef:outage-detected");
    EXPECT_EQ(lines[2].message, "zdarzenie whitelist:check-failed");
}

TEST(LogSinkTest, RoutineEventsLogTheirPayloadAtDebug) {
    test::LogCapture logs;
    LogSink sink;
    // Routine lines print the payload itself and not its ids, so even a bare number is shown.
    sink.emit(records::Event::InvoiceUpdated, to_payload(std::int64_t{42}));
    // This kind is routine although ksef:rate-limited warns. The empty object is printed as {},
    // while a warning would drop an empty id list.
    sink.emit(records::Event::WhitelistRateLimited, json::object());
    sink.emit(records::Event::BackupExportProgress,
              to_payload(backup::ProgressPayload{.step = "invoices", .current = 1, .total = 2}));
    auto lines = logs.lines("app_lib::core_events");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.level, spdlog::level::debug);
    EXPECT_EQ(lines[0].message, "zdarzenie invoice:updated: 42");
    EXPECT_EQ(lines[1].message, "zdarzenie whitelist:rate-limited: {}");
    EXPECT_EQ(lines[2].message, R"(zdarzenie backup:export-progress: {"current":1,"step":"invoices","total":2})");
}

TEST(LogSinkTest, ARoutineLineNamesTheSizeOfLongTextsInsteadOfThem) {
    test::LogCapture logs;
    LogSink sink;
    // 9 bytes for the opening tag, 5000 for the filler and 10 for the closing tag make the 5019
    // named in the expected line.
    const std::string xml = "<Faktura>" + std::string(5000, 'x') + "</Faktura>";
    sink.emit(records::Event::InvoiceReceivedFromSync,
              to_payload(ksef::ReceivedFromSyncPayload{.invoice_id = 5,
                                                       .ksef_reference_number = "K",
                                                       .sync_timestamp = "2025-03-01T10:00:00Z",
                                                       .xml_content = xml}));
    auto lines = logs.lines("app_lib::core_events");
    ASSERT_EQ(lines.size(), 1u);
    // Only the long value is replaced. Its key and the short texts stay, and the line remains
    // valid JSON after the event name.
    EXPECT_EQ(lines[0].message,
              R"(zdarzenie invoice:received-from-sync: {"invoice_id":5,"ksef_reference_number":"K",)"
              R"("sync_timestamp":"2025-03-01T10:00:00Z","xml_content":"[pominięto 5019 bajtów]"})");
}

TEST(LogSinkTest, EachKindHasItsLevel) {
    // Kinds listed here must log at debug and all others at warn. A new kind therefore warns until
    // it is added both to the library's choice and to this list.
    const std::vector<records::Event> routine{records::Event::InvoiceStatusChanged,
                                              records::Event::InvoiceUpdated,
                                              records::Event::InvoiceReceivedFromSync,
                                              records::Event::InvoiceIssuedSynced,
                                              records::Event::KsefSendProgress,
                                              records::Event::KsefSyncProgress,
                                              records::Event::KsefOutageResolved,
                                              records::Event::KsefBackgroundSyncStarted,
                                              records::Event::KsefBackgroundSyncDone,
                                              records::Event::KsefQueueProcessed,
                                              records::Event::RecurringInvoicesGenerated,
                                              records::Event::WhitelistChecksDone,
                                              records::Event::WhitelistRateLimited,
                                              records::Event::BackupExportProgress,
                                              records::Event::BackupImportProgress,
                                              records::Event::DaemonHostState,
                                              records::Event::DataChanged,
                                              records::Event::ExportZipProgress};
    test::LogCapture logs;
    LogSink sink;
    // The same payload goes to every kind, so the lines can differ only by name, level and format.
    for (std::size_t i = 0; i < records::Event::count; ++i)
        sink.emit(static_cast<records::Event::Kind>(i), json{{"company_id", 1}});
    // One line per event in the order of emitting, so line i belongs to kind i. The size check
    // keeps the indexing below within bounds.
    auto lines = logs.lines("app_lib::core_events");
    ASSERT_EQ(lines.size(), records::Event::count);
    for (std::size_t i = 0; i < records::Event::count; ++i) {
        const records::Event event = static_cast<records::Event::Kind>(i);
        const bool is_routine = std::find(routine.begin(), routine.end(), event) != routine.end();
        EXPECT_EQ(lines[i].level, is_routine ? spdlog::level::debug : spdlog::level::warn) << event;
        // The two formats side by side: a routine line ends in the JSON object, a warning in
        // company_id=1.
        EXPECT_EQ(lines[i].message, "zdarzenie " + std::string(event.name()) +
                                        (is_routine ? R"(: {"company_id":1})" : ": company_id=1"));
    }
}

// The desktop program's window shell, as far as the sink sees it.
class RecordingWindow : public WindowEmitter {
public:
    // A delivery can go wrong in two ways, by a returned error or by an exception, and the sink
    // has to turn both into a log line.
    enum class Mode { deliver, fail, throw_error };
    explicit RecordingWindow(Mode mode) : mode_(mode) {}

    // A failing mode leaves before anything is recorded, so sent() lists successful deliveries
    // only.
    util::Result<void> emit_to_all(std::string_view name, const json& payload) override {
        if (mode_ == Mode::throw_error) throw std::runtime_error("okno zamknięte");
        if (mode_ == Mode::fail) return std::unexpected(std::string("brak okna"));
        std::lock_guard lock(mutex_);
        sent_.emplace_back(std::string(name), payload);
        return {};
    }
    // Returns a copy made under the lock, so the caller can look through it while further events
    // arrive.
    std::vector<std::pair<std::string, json>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    Mode mode_;
    // Mutable because sent() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> sent_;
};

TEST(WindowEventSinkTest, ForwardsUnderTheWireName) {
    test::LogCapture logs;
    // The test keeps its own reference, because it reads the recorded events from the window after
    // handing it to the sink.
    auto window = std::make_shared<RecordingWindow>(RecordingWindow::Mode::deliver);
    // Held as the base type, so the calls below go through the EventSink interface.
    std::shared_ptr<EventSink> sink = std::make_shared<WindowEventSink>(window);
    sink->emit(records::Event::KsefOutageResolved, nullptr);
    sink->emit(records::Event::DataChanged,
               to_payload(daemon_link::DataChanged{.environment = records::KsefEnvironment::test}));
    auto sent = window->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "ksef:outage-resolved");
    // An event without data still reaches the window, with null as its payload.
    EXPECT_TRUE(sent[0].second.is_null());
    EXPECT_EQ(sent[1].first, "data:changed");
    EXPECT_EQ(wire(sent[1].second), R"({"environment":"test"})");
    // A successful delivery leaves no line under the window sink's own logger.
    EXPECT_TRUE(logs.lines("app_lib::core_events::window_sink").empty());
}

TEST(WindowEventSinkTest, AFailedDeliveryIsOneErrorLine) {
    struct Case {
        RecordingWindow::Mode mode;
        records::Event event;
        json payload;
        std::string line;
    };
    // The line names the event and the reason, then the ids after a semicolon if there are any. A
    // null payload and the bare number 42 have none, so those lines stop at the reason and the
    // number is not shown.
    const std::vector<Case> table{
        {RecordingWindow::Mode::fail, records::Event::KsefRateLimited, json{{"retry_after_secs", 60}},
         "Nie udało się wyemitować zdarzenia ksef:rate-limited: brak okna; retry_after_secs=60"},
        {RecordingWindow::Mode::fail, records::Event::KsefOutageDetected, nullptr,
         "Nie udało się wyemitować zdarzenia ksef:outage-detected: brak okna"},
        {RecordingWindow::Mode::throw_error, records::Event::InvoiceUpdated, json(42),
         "Nie udało się wyemitować zdarzenia invoice:updated: okno zamknięte"},
    };
    for (const auto& c : table) {
        // A fresh capture for each case, so that the count of one below does not include lines
        // from the case before.
        test::LogCapture logs;
        WindowEventSink sink(std::make_shared<RecordingWindow>(c.mode));
        // emit must return normally in the throwing mode too; an escaping exception would fail the
        // test here.
        sink.emit(c.event, c.payload);
        auto lines = logs.lines("app_lib::core_events::window_sink");
        // Stops before lines[0] is read if nothing was logged.
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message, c.line);
    }
}

}  // namespace
}  // namespace fakton::core_events
