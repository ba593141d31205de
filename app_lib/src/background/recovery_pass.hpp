#pragma once

// Recovery of invoices left in 'sending' by a process that died or closed mid-send, company by
// company, each only under the company's lease: received ones return to local; an issued one
// never becomes a draft: KSeF may hold it, so the send path asks KSeF what became of its
// document and sends it again only when KSeF does not hold it. One that cannot be settled
// (KSeF unreachable, still processing, a rate limit, the company outside background work)
// stays in 'sending' with the reason until a later pass gets through.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "background/services.hpp"
#include "background/work.hpp"
#include "app_state/recovery_notice.hpp"

namespace fakton::background {

inline constexpr std::string_view restart_text = "Wysyłanie przerwane przez restart aplikacji";
inline constexpr std::string_view not_in_background_reason =
    "firma nie jest w pracy w tle (praca w tle wyłączona, wstrzymana po błędzie danych logowania KSeF, brak tokenu "
    "i certyfikatu albo firma usunięta). Wyślij fakturę ręcznie";
inline constexpr std::string_view environment_reason = "przełączono środowisko";
inline constexpr std::string_view rate_limit_reason =
    "KSeF ograniczył liczbę zapytań dla NIP-u tej firmy. Gdy limit minie, aplikacja sama zapyta KSeF o wynik "
    "wysyłki, bez drugiej wysyłki";
inline constexpr std::string_view lease_reason = "lease utracony albo niepotwierdzony";

inline constexpr std::chrono::seconds recovery_interval{600};
inline constexpr std::chrono::seconds recovery_rerun_wait{15};
inline constexpr std::chrono::seconds recovery_rerun_window{150};
inline constexpr std::chrono::seconds resend_spacing{2};

struct ResendOutcome {
    struct Sent {
        std::string ksef_status;
    };
    // The resend failed before the invoice went out again; it is back in 'sending'.
    struct NotStarted {
        std::string error;
    };
    struct LeftSending {
        std::string error;
    };
    struct StateUnknown {
        std::string error;
    };
    std::variant<Sent, NotStarted, LeftSending, StateUnknown> value;
};

struct RecoveryReport {
    std::vector<std::pair<std::int64_t, ResendOutcome>> resent;
    std::vector<std::int64_t> reverted;
    // Issued invoices left in 'sending' without a resend (a blocker, a rate limit, a lost lease).
    std::vector<std::int64_t> kept_sending;
    std::vector<std::int64_t> unfinished_companies;
    bool interrupted = false;
    bool listing_failed = false;

    // Appends the rerun's resends, reverts and kept ones; takes its unfinished companies and
    // listing flag.
    void absorb(RecoveryReport other);
};

// One run over the invoices in 'sending' (of `only_companies` when given). Never fails:
// failures end up in the report and the log. `asked_for`: a person asked for the company's
// sends, so a company outside background work is handled as well.
RecoveryReport recover_sending_documents(app_state::AppState& state, core_events::EventSink& sink,
                                         const std::optional<std::vector<std::int64_t>>& only_companies,
                                         const background::BackgroundServices& services, bool asked_for = false);

// A queue a person asked for first settles the company's invoices left in 'sending' (one run
// without reruns, then the log lines and the notice), so nothing new goes out before them.
RecoveryReport recover_company_on_request(app_state::AppState& state, core_events::EventSink& sink,
                                          std::int64_t company_id, const background::BackgroundServices& services);

void log_report(const RecoveryReport& report);

// Why a company's unsettled sends cannot be settled now (the company outside background work,
// the environment switched, a KSeF rate limit on its NIP, settling unavailable here, a failed
// login, which is noted as the credential failure it may be); none when they can.
std::optional<std::string> settle_blocker(app_state::AppState& state, core_events::EventSink& sink,
                                          std::int64_t company_id, bool in_background, std::uint64_t generation,
                                          const background::BackgroundServices& services, bool settling_available);

// The notice of a pass; the lists are read from the database, or from ids alone when a read fails.
app_state::SendingRecoveredPayload describe(const db::Pool& pool, const RecoveryReport& report);
util::Result<std::vector<app_state::RecoveredDocument>> documents_by_id(const db::Pool& pool,
                                                                        const std::vector<std::int64_t>& ids);

// One pass: a run, reruns every 15 s for up to 150 s while companies or the listing are open
// (the stop signal cuts those waits), then the log lines and the notice.
void recover_with_retry(app_state::AppState& state, core_events::EventSink& sink, const background::Stop& stop,
                        const background::BackgroundServices& services);

// The task: a pass at once, then one `interval` after the end of each pass, until stopped. Each
// pass is followed by the questions about invoices left 'pending' (settle_pending_sends).
void run_sending_recovery(const std::shared_ptr<app_state::AppState>& state, core_events::EventSink& sink,
                          const background::Stop& stop, std::chrono::seconds interval,
                          const background::BackgroundServices& services);

}  // namespace fakton::background
