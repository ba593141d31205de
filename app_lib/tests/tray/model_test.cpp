// The tray's model: events into signals, action outcomes into notices, and the view.

#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "tray/model.hpp"
#include "util/rfc3339.hpp"

namespace fakton::tray {
namespace {

using daemon_link::ClientError;
using nlohmann::json;
using namespace std::chrono;

// The parse result is used without a check, so the text must be a valid timestamp. Fractions of a
// second are dropped.
sys_seconds at(std::string_view text) { return time_point_cast<seconds>(*util::parse_rfc3339(text)); }

daemon_link::CompanyStatus company(std::int64_t id, std::string name, std::int64_t fresh = 0,
                                   std::int64_t to_send = 0) {
    daemon_link::CompanyStatus c;
    c.id = id;
    c.name = std::move(name);
    // view() lists only companies with background work, so it is on here and tests of the other
    // case turn it off.
    c.background = true;
    c.unread_received = fresh;
    c.ready_to_send = to_send;
    return c;
}

// The time of receipt matters because view() subtracts the status's age from the rate limits it
// shows.
StatusSnapshot snapshot(std::vector<daemon_link::CompanyStatus> companies, system_clock::time_point received) {
    daemon_link::DaemonStatus status;
    status.environment = records::KsefEnvironment::demo;
    status.parent_pid = 4242;
    status.companies = std::move(companies);
    return {.status = std::move(status), .received_at = received};
}

// Flattens the menu into plain strings with "---" for a separator, so one comparison covers text,
// order and grouping. With one listed company, index 2 is its counts line and index 3 its rate
// limit, if there is one.
std::vector<std::string> texts(const TrayView& v) {
    std::vector<std::string> out;
    out.reserve(v.lines.size());
    for (const auto& line : v.lines) out.push_back(line.kind == MenuLine::Kind::Separator ? "---" : line.text);
    return out;
}

// The zone belongs to the date library's database, so nobody here frees it. An unknown name
// throws.
const date::time_zone* zone(std::string_view name) { return date::locate_zone(name); }

TEST(TraySignals, EachEventChangesWhatItNamesAndSaysWhetherToFetchTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, json>> events;  // applied in order; the last one's result is checked
        bool refresh;
        Signals expected;
    };
    // A run in progress together with a notice, kept for the check after the table.
    Signals failing;
    failing.syncing = 7;
    failing.notice = "n";
    const json none = json::object();
    // A company id counts only as an integer that fits 64 signed bits: "7", 7.5 and
    // 9223372036854775808 leave syncing empty, while -3 is taken. An expiry is tied to the company
    // being synchronised at that moment. A finished run for company 8 ends syncing but keeps the
    // expiry of 7, and one for 7 clears both. A null "aborted" means a normal finish; a text there
    // leaves errors and expiry alone. An 85-character message is stored as 79 characters and an
    // ellipsis, 80 in all.
    const std::vector<Case> cases{
        {"received", {{"invoice:received-from-sync", none}}, true, {}},
        {"rate limited", {{"ksef:rate-limited", none}}, true, {}},
        {"queue processed", {{"ksef:queue-processed", none}}, true, {}},
        {"not a core name", {{"ksef:nothing", none}}, false, {}},
        {"data changed by another program", {{"data:changed", {{"environment", "test"}}}}, true, {}},
        {"a core name the tray ignores", {{"invoice:updated", none}}, false, {}},
        {"outage", {{"ksef:outage-detected", none}}, true, {.ksef_unavailable = true}},
        {"outage over", {{"ksef:outage-detected", none}, {"ksef:outage-resolved", none}}, true, {}},
        {"started", {{"ksef:background-sync-started", {{"company_id", 7}}}}, false, {.syncing = 7}},
        {"started, id a string", {{"ksef:background-sync-started", {{"company_id", "7"}}}}, false, {}},
        {"started, id a fraction", {{"ksef:background-sync-started", {{"company_id", 7.5}}}}, false, {}},
        {"started, id past 64 bits", {{"ksef:background-sync-started", json::parse(R"({"company_id":9223372036854775808})")}}, false, {}},
        {"started, negative id", {{"ksef:background-sync-started", {{"company_id", -3}}}}, false, {.syncing = -3}},
        {"expired while syncing",
         {{"ksef:background-sync-started", {{"company_id", 7}}}, {"ksef:auth-expired", none}},
         true,
         {.syncing = 7, .auth_expired = {.state = AuthExpiry::State::expired_for_company, .company_id = 7}}},
        {"expired, nothing syncing", {{"ksef:auth-expired", none}}, true,
         {.auth_expired = {.state = AuthExpiry::State::expired}}},
        {"done for another company keeps the expiry",
         {{"ksef:background-sync-started", {{"company_id", 7}}}, {"ksef:auth-expired", none},
          {"ksef:background-sync-done", {{"company_id", 8}, {"aborted", nullptr}}}},
         true,
         {.auth_expired = {.state = AuthExpiry::State::expired_for_company, .company_id = 7}}},
        {"done for that company clears it",
         {{"ksef:background-sync-started", {{"company_id", 7}}}, {"ksef:auth-expired", none},
          {"ksef:background-sync-done", {{"company_id", 7}, {"aborted", nullptr}}}},
         true, {}},
        {"error stored, shortened to 80",
         {{"ksef:background-sync-error", {{"company_id", 3}, {"message", std::string(85, 'x')}}}},
         true,
         {.sync_errors = {{3, std::string(79, 'x') + "…"}}}},
        {"error with a message that is no text", {{"ksef:background-sync-error", {{"company_id", 3}, {"message", 5}}}},
         true, {.sync_errors = {{3, ""}}}},
        {"done clears the company's error",
         {{"ksef:background-sync-error", {{"company_id", 3}, {"message", "zła"}}},
          {"ksef:background-sync-done", {{"company_id", 3}}}},
         true, {}},
        {"aborted done leaves errors and expiry",
         {{"ksef:auth-expired", none},
          {"ksef:background-sync-error", {{"company_id", 3}, {"message", "zła"}}},
          {"ksef:background-sync-started", {{"company_id", 3}}},
          {"ksef:background-sync-done", {{"company_id", 3}, {"aborted", "anulowano"}}}},
         true,
         {.auth_expired = {.state = AuthExpiry::State::expired}, .sync_errors = {{3, "zła"}}}},
        {"payload no object", {{"ksef:background-sync-done", json::array()}}, true, {}},
    };
    for (const auto& c : cases) {
        Signals s;
        bool result = false;
        // Earlier events only build up the state; the result kept is that of the last one.
        for (const auto& [name, payload] : c.events) result = s.apply(name, payload);
        EXPECT_EQ(result, c.refresh) << c.name;
        // The whole state is compared, so an event that touches a further field fails too.
        EXPECT_EQ(s, c.expected) << c.name;
    }
    // An error without a company records nothing but ends the run and its notice.
    Signals s = failing;
    // Without a company id there is no key to store the message under, yet syncing and the notice
    // are cleared, which leaves the default state. The status is still to be fetched.
    EXPECT_TRUE(s.apply("ksef:background-sync-error", {{"message", "zła"}}));
    EXPECT_EQ(s, Signals{});
}

TEST(TraySignals, ActionOutcomesBecomeNotices) {
    // The wording tells a delay by the rate limit, a refusal by the daemon and a failed request
    // apart. Waiting time is rounded up to minutes and is at least one: 0 s gives 1, 120 s gives 2
    // and 121 s gives 3.
    const std::vector<std::pair<daemon_link::ClientResult<void>, std::string>> sync{
        {{}, "Synchronizacja zlecona"},
        {std::unexpected(ClientError::rate_limited(0)), "Synchronizacja odłożona: limit KSeF, ponów za 1 min"},
        {std::unexpected(ClientError::rate_limited(120)), "Synchronizacja odłożona: limit KSeF, ponów za 2 min"},
        {std::unexpected(ClientError::rate_limited(121)), "Synchronizacja odłożona: limit KSeF, ponów za 3 min"},
        {std::unexpected(ClientError::shutting_down()), "Synchronizacja odrzucona: praca w tle się zamyka"},
        {std::unexpected(ClientError::conflict("już trwa")), "Synchronizacja odrzucona: już trwa"},
        {std::unexpected(ClientError::not_running()), "Nie udało się zlecić synchronizacji: demon nie działa"},
        {std::unexpected(ClientError::unauthorized()),
         "Nie udało się zlecić synchronizacji: demon odrzucił token z daemon.json"},
        {std::unexpected(ClientError::with_status(500, "boom")),
         "Nie udało się zlecić synchronizacji: demon odpowiedział 500: boom"},
        {std::unexpected(ClientError::connection("reset")),
         "Nie udało się zlecić synchronizacji: błąd połączenia z demonem: reset"},
    };
    for (const auto& [outcome, text] : sync) {
        Signals s;
        s.sync_requested(outcome);
        EXPECT_EQ(s.notice, text);
    }
    Signals s;
    s.shutdown_requested(std::unexpected(ClientError::not_running()));
    EXPECT_EQ(s.notice, "Nie udało się zatrzymać pracy w tle: demon nie działa");
    // A successful request leaves no text of its own and removes the earlier failure notice.
    s.shutdown_requested({});
    EXPECT_EQ(s.notice, std::nullopt);
    // A notice ends with the next finished run, and every signal with a lost stream.
    s.sync_requested({});
    // Gives disconnected() a signal to clear besides the notice.
    s.ksef_unavailable = true;
    s.apply("ksef:background-sync-done", {{"company_id", 1}});
    EXPECT_EQ(s.notice, std::nullopt);
    s.disconnected();
    EXPECT_EQ(s, Signals{});
}

TEST(TrayText, CountsShorteningAndMinutes) {
    EXPECT_EQ(counts(3, 1), "nowe 3, do wysłania 1");
    EXPECT_EQ(counts(3, 0), "nowe 3");
    EXPECT_EQ(counts(0, 2), "do wysłania 2");
    EXPECT_EQ(counts(0, 0), "nic nowego");
    // Only zero hides a part, so a negative count is shown as it is.
    EXPECT_EQ(counts(-1, 0), "nowe -1");
    const std::string name45 = "Przedsiębiorstwo Handlowo-Usługowe Żółw Sp. j";  // 45 characters
    ASSERT_EQ(name45.size(), 50U);  // five two-byte letters
    // The limit counts characters, not bytes, and includes the ellipsis: 39 characters are kept,
    // whose last word ends just there.
    EXPECT_EQ(shorten_to(name45, 40), "Przedsiębiorstwo Handlowo-Usługowe Żółw…");
    // A text exactly at the limit is not shortened.
    EXPECT_EQ(shorten_to(std::string(40, 'a'), 40), std::string(40, 'a'));
    // Four letters in eight bytes: two whole letters and the ellipsis make three, and no letter is
    // cut in half.
    EXPECT_EQ(shorten_to("ąęść", 3), "ąę…");
    EXPECT_EQ(shorten_to(std::string(81, 'e'), 80), std::string(79, 'e') + "…");
    // Signs that some GUI toolkits read as access-key marks come through unchanged.
    EXPECT_EQ(menu_label("A&B_C"), "A&B_C");
    for (const auto& [s, m] : std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {60, 1}, {61, 2}, {120, 2},
                                                                               {121, 3}})
        EXPECT_EQ(minutes_up(s), m) << s;
}

// The outage signal is set on purpose: without a status it must not add a line of its own. No time
// is formatted here, so the zone can be null.
TEST(TrayView, WithoutAStatusOnlyTheUnavailableLine) {
    Signals s;
    s.ksef_unavailable = true;
    const auto v = view(std::nullopt, s, system_clock::now(), nullptr);
    EXPECT_EQ(v.title, "Fakton: praca w tle niedostępna");
    EXPECT_EQ(texts(v), std::vector<std::string>{"Praca w tle niedostępna"});
    EXPECT_FALSE(v.badge || v.can_sync || v.can_stop);
}

TEST(TrayView, LinesInOrderWithCountsLimitsErrorsAndNotices) {
    const auto now = at("2026-07-03T12:30:00Z");
    auto a = company(1, "Alfa & Syn_ka", 3, 0);
    // The status is 30 s old, so 60 s of the 90 remain and the line says 1 min.
    a.rate_limited_for_secs = 90;
    // Warsaw is two hours ahead of UTC in July, hence 12:05 in the menu.
    a.last_background_sync_at = "2026-07-03T10:05:00Z";
    auto b = company(2, std::string(45, 'B'), 0, 2);
    b.rate_limited_for_secs = 20;  // older than the status: no line
    // A stamp that cannot be parsed is passed over and does not hide the valid one of the other
    // company.
    b.last_background_sync_at = "nie data";
    auto hidden = company(3, "Ukryta", 9, 9);
    hidden.background = false;
    // Newer than the first company's stamp, so it would be shown as the last run if companies
    // without background work were counted.
    hidden.last_background_sync_at = "2026-07-03T12:29:00Z";
    auto snap = snapshot({a, b, hidden}, now - seconds(30));
    snap.status.shutting_down = true;
    Signals s;
    s.ksef_unavailable = true;
    s.auth_expired = {.state = AuthExpiry::State::expired};
    // The second entry belongs to the hidden company and must not appear.
    s.sync_errors = {{2, "brak sieci"}, {3, "nie pokazuj"}};
    s.notice = "Synchronizacja zlecona";
    const auto v = view(snap, s, now, zone("Europe/Warsaw"));
    const std::string b_short = std::string(39, 'B') + "…";
    EXPECT_EQ(texts(v), (std::vector<std::string>{"Środowisko: Demo", "---", "Alfa & Syn_ka: nowe 3",
                                                  "Alfa & Syn_ka: limit KSeF, kolejna próba za 1 min",
                                                  b_short + ": do wysłania 2",
                                                  b_short + ": synchronizacja nie powiodła się: brak sieci", "---",
                                                  "Ostatnia synchronizacja: 12:05", "Praca w tle się zamyka",
                                                  "KSeF niedostępny", "Autoryzacja KSeF wygasła: odnów ją w aplikacji",
                                                  "Synchronizacja zlecona"}));
    // The totals are 3 and 2; the hidden company's nines are left out.
    EXPECT_EQ(v.title, "Fakton: nowe 3, do wysłania 2");
    EXPECT_TRUE(v.badge);
    EXPECT_FALSE(v.can_sync);  // shutting down
    EXPECT_FALSE(v.can_stop);
}

TEST(TrayView, RateLimitMinutesCountFromTheStatusAge) {
    const auto now = at("2026-07-03T12:00:00Z");
    // The age is taken off before rounding: 90 - 30 = 60 s is 1 min, and 91 s is 2 min. At 60 - 60
    // nothing is left, and an age of 61 must not wrap around to a huge unsigned number. The
    // largest limit is held to the signed 64-bit maximum: 9223372036854775807 / 60 rounds up to
    // 153722867280912931.
    const std::vector<std::tuple<std::uint64_t, int, std::optional<std::string>>> cases{
        {90, 30, "1 min"}, {91, 0, "2 min"}, {60, 60, std::nullopt}, {60, 61, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), 0, "153722867280912931 min"}};
    for (const auto& [limit, age, text] : cases) {
        auto c = company(1, "A");
        c.rate_limited_for_secs = limit;
        const auto lines = texts(view(snapshot({c}, now - seconds(age)), {}, now, nullptr));
        // Index 3 exists in either case: without a limit line, the separator after the companies
        // stands there.
        const bool has = lines[3].starts_with("A: limit KSeF");
        EXPECT_EQ(has, text.has_value()) << limit << " " << age;
        if (text && has) {
            EXPECT_EQ(lines[3], "A: limit KSeF, kolejna próba za " + *text) << limit;
        }
    }
}

TEST(TrayView, ARateLimitSaysWhichWorkWaits) {
    const auto now = at("2026-07-03T12:00:00Z");
    auto c = company(1, "A");
    c.rate_limited_for_secs = 120;
    // The name of the waiting work goes in brackets into the same line; when it is not set, the
    // brackets are left out, as in the test above.
    c.rate_limited_work = "wysyłka faktur";
    const auto lines = texts(view(snapshot({c}, now), {}, now, nullptr));
    EXPECT_EQ(lines[3], "A: limit KSeF (wysyłka faktur), kolejna próba za 2 min");
}

TEST(TrayView, NoBackgroundCompanyAndWhoMayStop) {
    auto off = company(1, "A", 5, 5);
    off.background = false;
    auto snap = snapshot({off}, system_clock::now());
    // snapshot() fills in a parent pid. Here it is removed, and with no shutdown under way
    // stopping must be offered.
    snap.status.parent_pid.reset();
    const auto v = view(snap, {}, system_clock::now(), nullptr);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"Środowisko: Demo", "---", "Brak firm z pracą w tle", "---",
                                                  "Ostatnia synchronizacja: jeszcze nie było"}));
    // The switched-off company has five of each, but neither the title nor the badge takes them
    // into account.
    EXPECT_EQ(v.title, "Fakton: nic nowego");
    EXPECT_FALSE(v.badge || v.can_sync);
    EXPECT_TRUE(v.can_stop);
}

TEST(TrayView, LastSyncInLocalTimeByTheZoneRules) {
    struct Case {
        const char* stamp;
        const char* now;
        const char* zone;
        const char* text;
    };
    // Etc/GMT-2 means two hours ahead of UTC, so 12:05Z is shown as 14:05. The date is added only
    // when the local days differ: 23:30Z on 3 July is already 01:30 on the 4th in Warsaw, the same
    // day as now, so the time stands alone. On 29 March clocks there jump at 01:00Z, so 00:30Z is
    // 01:30 and 01:30Z is 03:30.
    const std::vector<Case> cases{
        {"2026-07-03T12:05:00Z", "2026-07-03T15:00:00Z", "Etc/GMT-2", "14:05"},
        {"2026-07-03T12:05:00Z", "2026-07-04T09:00:00Z", "Etc/GMT-2", "3.07 14:05"},
        {"2026-07-03T12:05:00+02:00", "2026-07-03T12:30:00Z", "Europe/Warsaw", "12:05"},
        {"2026-07-03T23:30:00Z", "2026-07-04T06:00:00Z", "Europe/Warsaw", "01:30"},
        // Before the spring change (CET) seen after it (CEST): the stamp keeps its own offset.
        {"2026-03-28T12:05:00Z", "2026-03-29T12:00:00Z", "Europe/Warsaw", "28.03 13:05"},
        {"2026-03-29T00:30:00Z", "2026-03-29T12:00:00Z", "Europe/Warsaw", "01:30"},
        {"2026-03-29T01:30:00Z", "2026-03-29T12:00:00Z", "Europe/Warsaw", "03:30"},
    };
    for (const auto& c : cases) {
        auto a = company(1, "A");
        a.last_background_sync_at = c.stamp;
        auto b = company(2, "B");
        // An older stamp on the company listed first: the line must show the latest run, not the
        // first one found.
        b.last_background_sync_at = "2020-01-01T00:00:00Z";
        const auto lines = texts(view(snapshot({b, a}, at(c.now)), {}, at(c.now), zone(c.zone)));
        EXPECT_EQ(lines.back(), std::string("Ostatnia synchronizacja: ") + c.text) << c.stamp << " " << c.zone;
    }
}

TEST(TrayView, ViewsAreEqualOnlyWhenEveryMemberIs) {
    const auto now = at("2026-07-03T12:00:00Z");
    const auto base = view(snapshot({company(1, "A", 1)}, now), {}, now, nullptr);
    EXPECT_EQ(base, view(snapshot({company(1, "A", 1)}, now), {}, now, nullptr));
    auto other = base;
    // Each change starts from a fresh copy of base, so every inequality rests on a single member.
    other.lines.back() = MenuLine::separator();
    EXPECT_NE(base, other);
    other = base;
    other.can_stop = !other.can_stop;
    EXPECT_NE(base, other);
    other = base;
    other.badge = !other.badge;
    EXPECT_NE(base, other);
}

}  // namespace
}  // namespace fakton::tray
