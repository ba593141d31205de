/*
 * Turns daemon events and the results of menu actions into Signals, and Signals with the last
 * status into the TrayView that the tray shows. Events come in through apply, whose result tells
 * the caller whether a new status is worth fetching; sync_requested and shutdown_requested only
 * set or clear the notice. view reads all of this without changing it, so the same status,
 * signals, time and zone give the same lines.
 */
#include "tray/model.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/event.hpp"
#include "util/rfc3339.hpp"

namespace fakton::tray {
namespace {

using daemon_link::ClientError;
using records::Event;

constexpr std::string_view kUnavailable = "Praca w tle niedostępna";
constexpr std::size_t kNameLimit = 40;
constexpr std::size_t kErrorLimit = 80;

// A JSON integer that fits a signed 64-bit value; nothing else counts as a company id.
std::optional<std::int64_t> company_id_of(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find("company_id");
    if (it == payload.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    // The library parses non-negative numbers as unsigned, so they need a range check of their
    // own: 9223372036854775807 passes, one more gives no id.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

std::string_view environment_label(records::KsefEnvironment environment) {
    switch (environment) {
        case records::KsefEnvironment::test:
            return "Test";
        case records::KsefEnvironment::demo:
            return "Demo";
        case records::KsefEnvironment::production:
            return "Produkcja";
    }
    return "Produkcja";
}

// Bytes of multi-byte UTF-8 letters lie outside A to Z and pass unchanged, so the "ę" in the
// Polish text survives.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The offset is the one in force at `at`, so a summer and a winter time each get their own.
std::chrono::seconds local_offset(const date::time_zone* zone, std::chrono::system_clock::time_point at) {
    if (zone == nullptr) return std::chrono::seconds{0};
    return zone->get_info(std::chrono::time_point_cast<std::chrono::seconds>(at)).offset;
}

// The latest stamp as local time: "%H:%M" on today's date, "%-d.%m %H:%M" otherwise.
std::string last_sync_text(const std::vector<const daemon_link::CompanyStatus*>& listed,
                           std::chrono::system_clock::time_point now, const date::time_zone* zone) {
    std::optional<std::chrono::system_clock::time_point> latest;
    for (const auto* company : listed) {
        // Companies without a stamp, or with one that does not parse, are passed over; the latest
        // of the others wins.
        if (!company->last_background_sync_at) continue;
        auto at = util::parse_rfc3339(*company->last_background_sync_at);
        if (at && (!latest || *at > *latest)) latest = *at;
    }
    if (!latest) return "jeszcze nie było";
    using namespace std::chrono;
    const auto local_stamp = time_point_cast<seconds>(*latest) + local_offset(zone, *latest);
    const auto local_now = time_point_cast<seconds>(now) + local_offset(zone, now);
    // Days are cut after the shift to local time: 22:30 UTC on 2 May is 00:30 on 3 May at an
    // offset of two hours, and shows as "3.05 00:30" on a later day.
    const auto stamp_day = floor<days>(local_stamp);
    const year_month_day ymd{stamp_day};
    const hh_mm_ss<seconds> clock{local_stamp - stamp_day};
    const auto hours = clock.hours().count();
    const auto minutes = clock.minutes().count();
    if (stamp_day == floor<days>(local_now)) return fmt::format("{:02}:{:02}", hours, minutes);
    return fmt::format("{}.{:02} {:02}:{:02}", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                       hours, minutes);
}

}  // namespace

std::int64_t minutes_up(std::int64_t seconds) {
    if (seconds <= 0) return 0;
    // The remainder test rounds up without adding 59 first, which could overflow near the top of
    // the range: 60 gives 1, 61 gives 2.
    return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

std::string counts(std::int64_t fresh, std::int64_t to_send) {
    if (fresh != 0 && to_send != 0) return fmt::format("nowe {}, do wysłania {}", fresh, to_send);
    if (fresh != 0) return fmt::format("nowe {}", fresh);
    if (to_send != 0) return fmt::format("do wysłania {}", to_send);
    return "nic nowego";
}

std::string shorten_to(std::string_view text, std::size_t maximum) {
    // Code points start at every byte that is not a UTF-8 continuation byte.
    std::size_t characters = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Remembers where the text must end to leave room for "…". For "żółw" and a maximum of 3
        // that is byte 4, after two letters of two bytes each, giving "żó…"; a text that fits is
        // returned whole and the cut is ignored.
        if (maximum > 0 && characters == maximum - 1) cut = i;
        ++characters;
    }
    if (characters <= maximum) return std::string(text);
    if (maximum == 0) return {};
    return std::string(text.substr(0, cut)) + "…";
}

std::string menu_label(std::string_view text) { return std::string(text); }

bool Signals::apply(std::string_view event, const nlohmann::json& payload) {
    const auto kind = Event::from_name(event);
    // An unknown event name changes nothing and asks for no new status.
    if (!kind) return false;
    const auto company = company_id_of(payload);
    switch (*kind) {
        case Event::InvoiceReceivedFromSync:
        case Event::KsefRateLimited:
        case Event::KsefQueueProcessed:
        // Another program stored something (the command line, its MCP server): the queue and
        // the unread counts in the report may have moved.
        case Event::DataChanged: return true;
        case Event::KsefAuthExpired:
            // The company is taken from the synchronisation under way, not from this payload; with
            // none running the expiry belongs to no company and company_id stays 0.
            auth_expired = syncing ? AuthExpiry{.state = AuthExpiry::State::expired_for_company, .company_id = *syncing}
                                   : AuthExpiry{.state = AuthExpiry::State::expired, .company_id = 0};
            return true;
        case Event::KsefOutageDetected: ksef_unavailable = true; return true;
        case Event::KsefOutageResolved: ksef_unavailable = false; return true;
        case Event::KsefBackgroundSyncStarted: syncing = company; return false;
        case Event::KsefBackgroundSyncDone: {
            // A missing or null "aborted" means a completed run; any other value counts as aborted
            // and leaves the expiry and the stored errors as they are.
            const auto aborted = payload.is_object() ? payload.find("aborted") : payload.end();
            const bool was_aborted = payload.is_object() && aborted != payload.end() && !aborted->is_null();
            if (!was_aborted) {
                // An expiry tied to a company is cleared only by that company's run: one for
                // company 7 outlives a run of company 8. An expiry without a company goes with any
                // completed run.
                if (auth_expired.state == AuthExpiry::State::expired ||
                    (auth_expired.state == AuthExpiry::State::expired_for_company && company &&
                     *company == auth_expired.company_id))
                    auth_expired = {};
                if (company) sync_errors.erase(*company);
            }
            syncing.reset();
            notice.reset();
            return true;
        }
        case Event::KsefBackgroundSyncError: {
            syncing.reset();
            notice.reset();
            if (company) {
                // A company id was found, so the payload is an object here. A missing or non-text
                // message is kept as an empty error, which still produces a line in the menu.
                const auto message = payload.find("message");
                const std::string text =
                    message != payload.end() && message->is_string() ? message->get<std::string>() : std::string();
                sync_errors[*company] = shorten_to(text, kErrorLimit);
            }
            return true;
        }
        default: return false;
    }
}

void Signals::disconnected() { *this = Signals{}; }

void Signals::sync_requested(const daemon_link::ClientResult<void>& result) {
    if (result) {
        // Stays until a synchronisation ends or fails, a shutdown request succeeds, the contact is
        // lost or another notice replaces it.
        notice = "Synchronizacja zlecona";
        return;
    }
    const ClientError& error = result.error();
    switch (error.kind) {
        case ClientError::Kind::rate_limited: {
            // Capped before the cast so that a huge unsigned wait cannot turn negative; the
            // minimum of one keeps a wait of 0 seconds from reading "za 0 min".
            const auto capped = std::min<std::uint64_t>(error.retry_after_secs, std::numeric_limits<std::int64_t>::max());
            const auto minutes = std::max<std::int64_t>(minutes_up(static_cast<std::int64_t>(capped)), 1);
            notice = fmt::format("Synchronizacja odłożona: limit KSeF, ponów za {} min", minutes);
            return;
        }
        case ClientError::Kind::shutting_down: notice = "Synchronizacja odrzucona: praca w tle się zamyka"; return;
        case ClientError::Kind::conflict: notice = "Synchronizacja odrzucona: " + error.message; return;
        default: notice = "Nie udało się zlecić synchronizacji: " + error.display(); return;
    }
}

void Signals::shutdown_requested(const daemon_link::ClientResult<void>& result) {
    if (result)
        notice.reset();
    else
        notice = "Nie udało się zatrzymać pracy w tle: " + result.error().display();
}

TrayView view(const std::optional<StatusSnapshot>& snapshot, const Signals& signals,
              std::chrono::system_clock::time_point now, const date::time_zone* zone) {
    // Without a snapshot the defaults stay: no badge, and both actions disabled.
    TrayView out;
    if (!snapshot) {
        out.title = "Fakton: " + lower_ascii(kUnavailable);
        out.lines.push_back(MenuLine::line(std::string(kUnavailable)));
        return out;
    }
    const auto& status = snapshot->status;
    std::vector<const daemon_link::CompanyStatus*> listed;
    std::int64_t fresh = 0;
    std::int64_t to_send = 0;
    for (const auto& company : status.companies) {
        if (!company.background) continue;
        listed.push_back(&company);
        fresh += company.unread_received;
        to_send += company.ready_to_send;
    }
    // The rate limit is taken as counted from the arrival of the status, so the time since then is
    // subtracted; a clock set back counts as no time. A limit of 130 s in a status 20 s old leaves
    // 110 s, shown as 2 min.
    const auto age = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - snapshot->received_at).count(), 0);

    out.lines.push_back(MenuLine::line(fmt::format("Środowisko: {}", environment_label(status.environment))));
    out.lines.push_back(MenuLine::separator());
    if (listed.empty()) out.lines.push_back(MenuLine::line("Brak firm z pracą w tle"));
    for (const auto* company : listed) {
        const std::string name = shorten_to(company->name, kNameLimit);
        out.lines.push_back(
            MenuLine::line(fmt::format("{}: {}", name, counts(company->unread_received, company->ready_to_send))));
        if (company->rate_limited_for_secs) {
            const auto limit = static_cast<std::int64_t>(
                std::min<std::uint64_t>(*company->rate_limited_for_secs, std::numeric_limits<std::int64_t>::max()));
            const std::int64_t remaining = limit - age;
            if (remaining > 0 && company->rate_limited_work)
                out.lines.push_back(MenuLine::line(fmt::format("{}: limit KSeF ({}), kolejna próba za {} min", name,
                                                               *company->rate_limited_work, minutes_up(remaining))));
            else if (remaining > 0)
                out.lines.push_back(MenuLine::line(
                    fmt::format("{}: limit KSeF, kolejna próba za {} min", name, minutes_up(remaining))));
        }
        // Only listed companies are looked up, so an error stored for another one is not shown.
        if (const auto error = signals.sync_errors.find(company->id); error != signals.sync_errors.end())
            out.lines.push_back(
                MenuLine::line(fmt::format("{}: synchronizacja nie powiodła się: {}", name, error->second)));
    }
    out.lines.push_back(MenuLine::separator());
    out.lines.push_back(MenuLine::line("Ostatnia synchronizacja: " + last_sync_text(listed, now, zone)));
    if (status.shutting_down) out.lines.push_back(MenuLine::line("Praca w tle się zamyka"));
    if (signals.ksef_unavailable) out.lines.push_back(MenuLine::line("KSeF niedostępny"));
    if (signals.auth_expired.expired())
        out.lines.push_back(MenuLine::line("Autoryzacja KSeF wygasła: odnów ją w aplikacji"));
    if (signals.notice) out.lines.push_back(MenuLine::line(*signals.notice));

    out.title = "Fakton: " + counts(fresh, to_send);
    out.badge = fresh > 0 || to_send > 0;
    // Once a shutdown is under way neither action is offered, and a daemon that reports a parent
    // PID cannot be stopped from the menu.
    out.can_sync = !listed.empty() && !status.shutting_down;
    out.can_stop = !status.parent_pid && !status.shutting_down;
    return out;
}

const date::time_zone* local_zone() {
    try {
        // An unset or empty TZ leads straight to the system's zone. A leading ":" is dropped, so
        // ":Europe/Warsaw" is looked up as "Europe/Warsaw".
        if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
            std::string_view name(tz);
            if (name.front() == ':') name.remove_prefix(1);
            try {
                return date::locate_zone(name);
            } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the system's zone follows
                // Not a zone name (a POSIX rule, say): the system's zone is the best guess.
            }
        }
        return date::current_zone();
    } catch (const std::exception&) {
        // Null makes local_offset return zero, so the menu shows UTC instead of failing.
        return nullptr;
    }
}

}  // namespace fakton::tray
