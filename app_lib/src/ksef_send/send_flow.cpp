#include "ksef_send/send_flow.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "invoice_xml/duplicate_check.hpp"
#include "ksef/auth.hpp"
#include "ksef/client.hpp"
#include "ksef/session_invoices.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"
#include "util/text_util.hpp"

namespace fakton::ksef_send {
namespace {

std::shared_ptr<util::log::Logger> logger() { return util::log::get("app_lib::ksef::orchestration::send"); }
std::shared_ptr<util::log::Logger> session_logger() { return util::log::get("app_lib::ksef::orchestration::session"); }

constexpr std::uint32_t kConsecutiveFailureLimit = 5;
constexpr std::uint32_t kTotalFailureLimit = 16;
constexpr std::chrono::milliseconds kPollInterval{2000};
// A Retry-After longer than this is waited only this long before the next status poll.
constexpr std::chrono::seconds kLongestPollWait{300};

// The session key lives only for the flow and is wiped on every path out of it.
struct WipedKey {
    crypto::AesKey key = crypto::generate_aes_key();
    ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// A bearer value that would break the request's header block is refused before sending.
std::optional<ksef::KsefError> check_header_value(std::string_view token) {
    const std::string value = "Bearer " + std::string(token);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && byte != '\t') || byte == 127)
            return ksef::KsefError::other("Invalid auth header value: niedozwolony znak w nagłówku Authorization");
    }
    return std::nullopt;
}

bool is_http_401(const ksef::KsefError& error) {
    return error.kind == ksef::KsefError::Kind::Http && error.status == 401;
}

struct PollState {
    std::string token;
    bool renewal_used = false;
    // KSeF broke the invoice's processing off on its side: it holds nothing to wait for.
    bool interrupted = false;
    // KSeF refused the invoice for the login's permissions (410): it holds nothing, and the
    // company's blocker stands until its permissions change.
    bool permission_refused = false;
    // A settling's questions keep to their groups' published pace.
    bool paced = false;
};

// Waits for the slot of a settling's request in its group, or says when it comes.
ksef::KsefResult<void> keep_pace(const SendFlowInput& input, ksef::RateGroup group);

// `ask`, once its request has its slot in `group`.
template <class Ask>
auto asked_in_pace(const SendFlowInput& input, ksef::RateGroup group, Ask ask) -> decltype(ask()) {
    if (auto slot = keep_pace(input, group); !slot) return std::unexpected(std::move(slot.error()));
    return ask();
}

// A renewal inside the flow; the new token replaces the flow's copy.
util::Result<std::string> renew(const SendFlowInput& input, PollState& poll) {
    poll.renewal_used = true;
    auto token = reauth_on_401_for(*input.state, input.company_id);
    if (token) poll.token = *token;
    return token;
}

// A 429 blocks the company's next calls of its group, wherever it came: on closing the
// session too, where the send's own outcome stands.
void record_rate_limit(const SendFlowInput& input, const ksef::KsefError& error) {
    if (error.kind != ksef::KsefError::Kind::RateLimited) return;
    record_rate_limit_block_guarded(*input.state, input.company_id, error.rate_group, error.retry_after_secs,
                                    input.generation);
}

// KSeF's 440 names the document it holds under this invoice's number. It is this invoice only
// when its bytes are the ones sent; another document is refused by name; an original that
// cannot be had or read yet leaves the outcome open, to be asked again.
ksef::KsefResult<SendFlowResult> confirm_duplicate_of(const SendFlowInput& input, PollState& poll,
                                                      const std::string& invoice_reference,
                                                      const DuplicateOf& duplicate) {
    auto fetch = [&] {
        auto download = [&] {
            return invoice_xml::fetch_original(*input.client, poll.token, duplicate.original_ksef_number);
        };
        return poll.paced ? asked_in_pace(input, ksef::RateGroup::InvoiceDownload, download) : download();
    };
    auto fetched = fetch();
    if (!fetched && is_http_401(fetched.error()) && !poll.renewal_used) {
        if (auto renewed = renew(input, poll); renewed)
            fetched = fetch();
        else
            fetched = std::unexpected(
                ksef::KsefError::other("ponowne uwierzytelnienie w KSeF nie powiodło się: " + renewed.error()));
    }
    auto unsettled = [&](const std::string& why) {
        logger()->warn("KSeF: oryginał {} faktury {} niedostępny do porównania: {}", duplicate.original_ksef_number,
                       invoice_reference, why);
        return std::unexpected(ksef::KsefError::other(
            "KSeF ma już fakturę o numerze " + std::string(input.invoice_number) + " (numer KSeF " +
            duplicate.original_ksef_number + "), ale nie dało się jej jeszcze pobrać do porównania (" + why +
            "); wynik zostanie sprawdzony ponownie"));
    };
    if (!fetched) {
        record_rate_limit(input, fetched.error());
        logger()->warn("KSeF: pobranie oryginału {}: {}", duplicate.original_ksef_number, fetched.error().to_string());
        return unsettled(fetched.error().user_text());
    }
    std::optional<std::string> held_document;
    switch (invoice_xml::match_original(input.xml, *fetched, input.sent_hashes)) {
        case invoice_xml::OriginalMatch::unreadable: return unsettled("pobrany dokument nie jest fakturą FA(3)");
        case invoice_xml::OriginalMatch::earlier_send:
            // This invoice's own document from an earlier send, built anew since: KSeF's bytes
            // are the invoice's document from now on.
            logger()->info("KSeF: pod numerem {} faktury {} KSeF ma dokument wcześniejszej wysyłki tej faktury ({})",
                           input.invoice_number, invoice_reference, duplicate.original_ksef_number);
            held_document = std::move(*fetched);
            break;
        case invoice_xml::OriginalMatch::another_document:
            logger()->warn("KSeF: pod numerem {} faktury {} KSeF ma inny dokument ({})", input.invoice_number,
                           invoice_reference, duplicate.original_ksef_number);
            return Rejected{.reference_number = invoice_reference,
                            .reason = invoice_xml::another_document_text(input.invoice_number,
                                                                         duplicate.original_ksef_number)};
        case invoice_xml::OriginalMatch::ours: break;
    }
    logger()->info("KSeF: faktura {} to ten sam dokument co {} — odzyskano numer KSeF pierwotnej wysyłki",
                   invoice_reference, duplicate.original_ksef_number);
    return Accepted{.reference_number = invoice_reference,
                    .ksef_number = duplicate.original_ksef_number,
                    .session_reference_number = duplicate.original_session_reference_number,
                    .held_document = std::move(held_document)};
}

ksef::KsefResult<SendFlowResult> poll_status(const SendFlowInput& input, PollState& poll,
                                             const std::string& session_reference,
                                             const std::string& invoice_reference) {
    const std::string path =
        "/sessions/" + ksef::path_segment(session_reference) + "/invoices/" + ksef::path_segment(invoice_reference);
    std::uint32_t consecutive = 0;
    std::uint32_t total = 0;
    std::optional<ksef::KsefError> last_error;
    std::chrono::milliseconds wait = kPollInterval;
    bool limit_recorded = false;
    std::uint32_t attempts = input.status_polls;
    // Whether KSeF answered at all: polls that all failed are no "still processing".
    bool answered = false;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        // At the process's end the answer is not waited for: the invoice keeps its session and
        // reference, and the next start asks KSeF about it.
        if (!input.state->clock().sleep_for(std::exchange(wait, kPollInterval), input.state->ending())) {
            logger()->info("Invoice {}: the process ends, status polls given up", invoice_reference);
            return Processing{.reference_number = invoice_reference};
        }
        emit_send_progress(*input.sink, input.invoice_id, KsefSendStep::polling_status, attempt);
        if (poll.paced) {
            if (auto paced = keep_pace(input, ksef::RateGroup::InvoiceStatus); !paced) {
                if (paced.error().ends_work()) return Processing{.reference_number = invoice_reference};
                return std::unexpected(std::move(paced.error()));
            }
        }
        auto answer = input.client->get_page<ksef::InvoiceStatusResponse>(path, poll.token);
        if (!answer && answer.error().ends_work()) {
            logger()->info("Invoice {}: the process ends, its status poll cut off", invoice_reference);
            return Processing{.reference_number = invoice_reference};
        }
        if (!answer) {
            if (is_http_401(answer.error()) && !poll.renewal_used) {
                logger()->warn("KSeF polling attempt {}/{}: token expired (401), attempting re-auth...", attempt,
                               attempts);
                auto renewed = renew(input, poll);
                if (renewed) {
                    logger()->info("KSeF polling: token renewed after 401, continuing polling");
                    // A renewal that took the last question leaves room to ask it with the new token.
                    if (attempt == attempts && !answered) ++attempts;
                    continue;
                }
                logger()->error("KSeF polling: re-auth after 401 failed: {}", renewed.error());
                ++consecutive;
                ++total;
                last_error = ksef::KsefError::other("Ponowne uwierzytelnienie nie powiodło się podczas pollingu: " +
                                                    renewed.error());
            } else {
                ++consecutive;
                ++total;
                logger()->warn("KSeF invoice status poll attempt {}/{} error ({} consecutive, {} total): {}", attempt,
                               attempts, consecutive, total, answer.error().to_string());
                if (answer.error().kind == ksef::KsefError::Kind::RateLimited) {
                    // The next poll waits as long as KSeF asked; the block is the company's.
                    wait = std::max(kPollInterval, std::chrono::milliseconds(std::chrono::seconds(std::min<std::uint64_t>(
                                                       answer.error().retry_after_secs, kLongestPollWait.count()))));
                    if (!std::exchange(limit_recorded, true))
                        record_rate_limit_block_guarded(*input.state, input.company_id, answer.error().rate_group,
                                                        answer.error().retry_after_secs, input.generation);
                }
                last_error = std::move(answer.error());
            }
            if (consecutive >= kConsecutiveFailureLimit) return std::unexpected(*last_error);
            continue;
        }
        consecutive = 0;
        answered = true;
        logger()->info("KSeF invoice status poll attempt {}/{}: code={}, desc={}", attempt, attempts,
                       answer->status.code, answer->status.description);
        auto classified =
            classify_invoice_status(std::move(*answer), invoice_reference, session_reference, input.accept_duplicate);
        if (!classified) {
            poll.interrupted = ksef::KsefError::is_interruption_code(answer->status.code);
            poll.permission_refused = ksef::KsefError::is_permission_status_code(answer->status.code);
            return std::unexpected(std::move(classified.error()));
        }
        if (std::holds_alternative<StillProcessing>(*classified)) continue;
        if (const auto* duplicate = std::get_if<DuplicateOf>(&*classified))
            return confirm_duplicate_of(input, poll, invoice_reference, *duplicate);
        return std::get<FinalStatus>(*classified).result;
    }
    if ((total >= kTotalFailureLimit || !answered) && last_error) {
        logger()->error("KSeF polling mostly failed ({}/{} errors) for invoice {}", total, attempts, invoice_reference);
        return std::unexpected(*last_error);
    }
    logger()->info("Invoice {} polling timed out ({} errors in {} attempts)", invoice_reference, total, attempts);
    return Processing{.reference_number = invoice_reference};
}

}  // namespace

ksef::KsefResult<InvoiceStatusClass> classify_invoice_status(ksef::InvoiceStatusResponse status,
                                                             std::string_view invoice_reference,
                                                             std::string_view session_reference,
                                                             bool accept_duplicate) {
    const std::uint32_t code = status.status.code;
    if (code == 440 && accept_duplicate) {
        if (auto original = status.status.extension("originalKsefNumber")) {
            const std::string session =
                status.status.extension("originalSessionReferenceNumber").value_or(std::string(session_reference));
            logger()->info(
                "KSeF: faktura {} to duplikat (440) faktury {} z sesji {} — porównanie treści przed przyjęciem numeru",
                invoice_reference, *original, session);
            return DuplicateOf{.original_ksef_number = *original, .original_session_reference_number = session};
        }
    }
    if (code == 200) {
        // Without the number KSeF has not finished: keep polling rather than store the reference
        // number as if it were the KSeF number.
        if (!status.ksef_number || status.ksef_number->empty()) {
            logger()->warn("KSeF returned status 200 for invoice {} but ksef_number is missing, polling on",
                           invoice_reference);
            return StillProcessing{};
        }
        return FinalStatus{Accepted{.reference_number = std::string(invoice_reference),
                                    .ksef_number = *status.ksef_number,
                                    .session_reference_number = std::string(session_reference)}};
    }
    if (code <= 299) return StillProcessing{};
    // Cancelled or failed inside KSeF ("Spróbuj ponownie"): not a verdict on the invoice.
    if (ksef::KsefError::is_interruption_code(code))
        return std::unexpected(ksef::KsefError::interrupted(
            code, status.status.description, status.status.details.value_or(std::vector<std::string>{})));
    // The session's permissions fell short: the company's blocker, the invoice waits for it.
    if (ksef::KsefError::is_permission_status_code(code))
        return std::unexpected(ksef::KsefError::permission_denied(status.status.description));
    if (code <= 399)
        return std::unexpected(ksef::KsefError::http(
            static_cast<std::uint16_t>(code),
            "Nieoczekiwany kod statusu: " + std::to_string(code) + " " + status.status.description));
    std::string reason = status.status.description;
    if (status.status.details && !status.status.details->empty())
        reason += " [" + util::text_util::join(*status.status.details, "; ") + "]";
    return FinalStatus{Rejected{.reference_number = std::string(invoice_reference), .reason = std::move(reason)}};
}

SendFlowRun execute_send_flow(const SendFlowInput& input) {
    PollState poll{.token = input.access_token};
    FlowStage stage = FlowStage::not_sent;
    std::optional<std::string> reference;
    auto done = [&](ksef::KsefResult<SendFlowResult> result) {
        return SendFlowRun{std::move(result), poll.token, stage, reference};
    };
    emit_send_progress(*input.sink, input.invoice_id, KsefSendStep::opening_session, std::nullopt);

    WipedKey session_key;
    const crypto::AesIv iv = crypto::generate_iv();
    auto wrapped = crypto::encrypt_aes_key(*input.session_key, session_key.key);
    if (!wrapped)
        return done(std::unexpected(ksef::KsefError::crypto("Failed to encrypt AES key: " + wrapped.error())));

    if (auto bad = check_header_value(poll.token)) return done(std::unexpected(*bad));
    auto opened = input.client->post<ksef::SessionOpenResponse>(
        "/sessions/online",
        ksef::SessionOpenRequest{
            .form_code = ksef::FormCode{},
            .encryption = ksef::EncryptionInfo{.encrypted_symmetric_key = *wrapped,
                                               .initialization_vector = crypto::base64_encode(iv)}},
        poll.token);
    if (!opened) return done(std::unexpected(std::move(opened.error())));
    const std::string session_reference = opened->reference_number;
    session_logger()->info("KSeF session opened: ref={}", session_reference);
    auto close_after_failure = [&](std::string_view when) {
        if (auto closed = ksef::close_session(*input.client, session_reference, poll.token); !closed) {
            logger()->warn("Failed to close session {} after {}: {}", session_reference, when,
                           closed.error().to_string());
            record_rate_limit(input, closed.error());
        }
    };
    if (input.before_invoice_leaves) {
        if (auto ready = input.before_invoice_leaves(session_reference); !ready) {
            close_after_failure("a failure before the send");
            return done(std::unexpected(ksef::KsefError::other(std::move(ready.error()))));
        }
    }

    // The process ends before the document leaves: it goes back where it was.
    if (input.state->ending().stop_requested()) {
        close_after_failure("the process's end");
        return done(std::unexpected(ksef::KsefError::work_ended()));
    }
    emit_send_progress(*input.sink, input.invoice_id, KsefSendStep::sending_xml, std::nullopt);
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(input.xml.data()), input.xml.size());
    const std::vector<std::uint8_t> encrypted = crypto::aes_encrypt(session_key.key, iv, plain);
    const std::string document_hash = crypto::sha256_base64(plain);
    auto sent = input.client->post<ksef::InvoiceSendResponse>(
        "/sessions/online/" + ksef::path_segment(session_reference) + "/invoices",
        ksef::InvoiceSendRequest{.invoice_hash = document_hash,
                                 .invoice_size = plain.size(),
                                 .encrypted_invoice_hash = crypto::sha256_base64(encrypted),
                                 .encrypted_invoice_size = encrypted.size(),
                                 .encrypted_invoice_content = crypto::base64_encode(encrypted)},
        poll.token);
    if (!sent) {
        // The process's end cut the reply off: the session and the document's hash are on the
        // disk, and the next start asks KSeF what it holds.
        if (sent.error().ends_work()) {
            logger()->info(
                "KSeF: the process ends while the invoice in session {} waits for its reply; the outcome "
                "is asked at the next start",
                session_reference);
            stage = FlowStage::send_unknown;
            return done(std::unexpected(std::move(sent.error())));
        }
        // No reply, a reply cut short or unreadable, or one that is not KSeF's refusal (a 5xx of
        // a gateway in front of it): KSeF may hold it, and its session's list says so. Absent
        // from the list, it may still be on its way: it stays unknown until asked again later,
        // never sent again at once.
        const bool unknown = !refused_the_document(sent.error());
        close_after_failure("send error");
        if (!unknown) return done(std::unexpected(std::move(sent.error())));
        logger()->warn("KSeF: odpowiedź na wysyłkę faktury w sesji {} nie rozstrzyga, czy KSeF ją przyjął: {}",
                       session_reference, sent.error().to_string());
        stage = FlowStage::send_unknown;
        auto found = ksef::find_session_invoice(*input.client, poll.token, session_reference, document_hash);
        if (!found) record_rate_limit(input, found.error());
        if (!found || !*found) {
            logger()->warn("KSeF: wynik wysyłki faktury w sesji {} nieznany ({}); sprawdzenie później", session_reference,
                           found ? "brak na liście faktur sesji" : found.error().to_string());
            return done(std::unexpected(std::move(sent.error())));
        }
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): both checked just above
        reference = (*found)->reference_number;
        stage = FlowStage::sent;
        session_logger()->info("KSeF invoice found in session {} after a lost reply: ref={}", session_reference,
                               *reference);
        auto result = poll_status(input, poll, session_reference, *reference);
        if (poll.interrupted || poll.permission_refused) stage = FlowStage::not_sent;
        return done(std::move(result));
    }
    const std::string invoice_reference = sent->reference_number;
    stage = FlowStage::sent;
    reference = invoice_reference;
    session_logger()->info("KSeF invoice sent within session {}: ref={}", session_reference, invoice_reference);

    emit_send_progress(*input.sink, input.invoice_id, KsefSendStep::closing_session, std::nullopt);
    if (auto closed = ksef::close_session(*input.client, session_reference, poll.token); !closed) {
        logger()->warn("Failed to close session {} after successful send: {}", session_reference,
                       closed.error().to_string());
        record_rate_limit(input, closed.error());
    }

    auto result = poll_status(input, poll, session_reference, invoice_reference);
    // An invoice KSeF dropped or refused for the login's permissions goes back where it was,
    // like one that never went out.
    if (poll.interrupted || poll.permission_refused) stage = FlowStage::not_sent;
    return done(std::move(result));
}

bool refused_the_document(const ksef::KsefError& error) {
    switch (error.kind) {
        case ksef::KsefError::Kind::RateLimited: return true;
        case ksef::KsefError::Kind::Api:
            return error.is_coded_refusal() || error.status == 401 || error.status == 403;
        case ksef::KsefError::Kind::Http: return error.status == 401 || error.status == 403;
        default: return false;
    }
}

namespace {

// KSeF knows no session of that number (21173).
bool session_unknown(const ksef::KsefError& error) { return error.is_coded_refusal() && error.code == "21173"; }
// KSeF cannot read the continuation token (21418): the list is read again from its first page.
bool token_refused(const ksef::KsefError& error) { return error.is_coded_refusal() && error.code == "21418"; }

// A session KSeF no longer knows was opened on the day its reference names; a document sent
// in it could be stored at the latest by the end of that day, the session's life into the
// next and the longest processing KSeF is given.
constexpr std::chrono::hours kSessionDocumentStoredBy{72};

// "20250626-SO-…": the session's day, midnight UTC.
std::optional<std::chrono::sys_days> session_day(std::string_view reference) {
    if (reference.size() < 8) return std::nullopt;
    unsigned year = 0, month = 0, day = 0;
    auto digits = [&](std::size_t at, std::size_t count, unsigned& out) {
        const auto [end, ec] = std::from_chars(reference.data() + at, reference.data() + at + count, out);
        return ec == std::errc{} && end == reference.data() + at + count;
    };
    if (!digits(0, 4, year) || !digits(4, 2, month) || !digits(6, 2, day)) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                           std::chrono::day{day}};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date};
}

// A renewal after a 401, once a settling.
template <class Ask>
auto asked_with_renewal(const SendFlowInput& input, PollState& poll, Ask ask) -> decltype(ask()) {
    auto answer = ask();
    if (!answer && is_http_401(answer.error()) && !poll.renewal_used) {
        auto renewed = renew(input, poll);
        if (!renewed)
            return std::unexpected(ksef::KsefError::other("Ponowne uwierzytelnienie nie powiodło się: " + renewed.error()));
        answer = ask();
    }
    return answer;
}

// The hashes a settling looks for: the document's, then those of earlier sends.
std::vector<std::string> settled_hashes(const SendFlowInput& input) {
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(input.xml.data()),
                                              input.xml.size());
    std::vector<std::string> hashes{crypto::sha256_base64(plain)};
    hashes.insert(hashes.end(), input.sent_hashes.begin(), input.sent_hashes.end());
    return hashes;
}

struct Settling {
    const SendFlowInput& input;
    PollState& poll;
    const std::string& session_reference;
    std::optional<std::string>& reference;
    std::vector<std::string> hashes;  // the document's, then those of earlier sends

    SettleRun settled(ksef::KsefResult<SendFlowResult> result, FlowStage stage) const {
        return SettleRun{SendFlowRun{std::move(result), poll.token, stage, reference}};
    }
    // No answer that can see the document: it stays unsettled, and `why` says so.
    SettleRun unknown(const std::string& why) const {
        logger()->info("KSeF: wynik wysyłki faktury {} nadal nieznany: {}", input.invoice_id, why);
        return settled(std::unexpected(ksef::KsefError::other(why)), FlowStage::send_unknown);
    }
    // A failed question: a 429 blocks its group; a 403 is the company's blocker, named by
    // what was asked.
    SettleRun failed(ksef::KsefError error, bool reading_invoices = false) const {
        record_rate_limit(input, error);
        if (error.denies_permission() && error.kind != ksef::KsefError::Kind::Other)
            error = reading_invoices ? ksef::KsefError::read_permission_denied(error.message)
                                     : ksef::KsefError::permission_denied(error.message);
        return settled(std::unexpected(std::move(error)), FlowStage::send_unknown);
    }
    SettleRun linked(const std::string& ksef_number) const {
        logger()->info("KSeF: faktura {} jest zapisana w KSeF pod numerem {} (sesja {})", input.invoice_id,
                       ksef_number, session_reference);
        return settled(Accepted{.reference_number = reference.value_or(""),
                                .ksef_number = ksef_number,
                                .session_reference_number = session_reference},
                       FlowStage::sent);
    }
    std::string number() const { return std::string(input.invoice_number); }
    ksef::BeforeRequest pace() const {
        return [&input = input](ksef::RateGroup group) { return keep_pace(input, group); };
    }
};

std::string polish_time(std::chrono::system_clock::time_point at) {
    const auto minutes = std::chrono::floor<std::chrono::minutes>(at);
    const auto day = std::chrono::floor<std::chrono::days>(minutes);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{minutes - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
    return buffer;
}

std::string utc_text(std::chrono::system_clock::time_point at) {
    return util::format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(at));
}

// The longest wait for a slot a settling sits out (a second's or a minute's window); past it
// only the hour's window is full, and the question is asked at a later settling.
constexpr std::chrono::seconds kLongestPaceWait{60};

ksef::KsefResult<void> keep_pace(const SendFlowInput& input, ksef::RateGroup group) {
    // KSeF counts by the company's NIP; a company without one counts alone.
    const std::string key =
        input.seller_nip.empty() ? "company " + std::to_string(input.company_id) : std::string(input.seller_nip);
    const util::Clock& clock = input.state->clock();
    while (true) {
        const auto wait = input.state->ksef_pacer.reserve(key, group, clock.steady_now());
        if (wait == std::chrono::milliseconds{0}) return {};
        if (wait > kLongestPaceWait) {
            const auto at = std::chrono::ceil<std::chrono::minutes>(clock.now() + wait);
            logger()->warn("KSeF: limit grupy {} dla NIP {} wykorzystany na tę godzinę — pytanie odłożone o {} s",
                           ksef::rate_group_name(group), key,
                           std::chrono::ceil<std::chrono::seconds>(wait).count());
            return std::unexpected(ksef::KsefError::other(
                "godzinny limit zapytań KSeF (" + std::string(ksef::rate_group_work(group)) +
                ") jest już wykorzystany; KSeF zostanie zapytany ponownie najwcześniej " + polish_time(at)));
        }
        logger()->debug("KSeF: zapytanie z grupy {} czeka {} ms na swoje miejsce w limicie",
                        ksef::rate_group_name(group), wait.count());
        if (!clock.sleep_for(wait, input.state->ending())) return std::unexpected(ksef::KsefError::work_ended());
    }
}

SettleRun ask_stored_invoices(const SendFlowInput& input, PollState& poll, const std::string& session_reference,
                              std::optional<std::string>& reference, const StoredWindow& window);

// The session's counts, in its group's pace.
ksef::KsefResult<ksef::SessionCounts> asked_counts(const Settling& s) {
    return asked_with_renewal(s.input, s.poll, [&] {
        return asked_in_pace(s.input, ksef::RateGroup::SessionMisc,
                             [&] { return ksef::session_counts(*s.input.client, s.poll.token, s.session_reference); });
    });
}

// The session's own counts (one document a session): none taken, some still processed, or
// all processed. Asked when its list cannot answer.
SettleRun ask_session_counts(const Settling& s, bool closed) {
    auto counts = asked_counts(s);
    if (!counts) {
        if (!session_unknown(counts.error())) return s.failed(std::move(counts.error()));
        // KSeF no longer knows the session: only its stored invoices can be asked.
        const auto day = session_day(s.session_reference);
        if (!day)
            return s.unknown("KSeF nie zna już sesji wysyłki faktury " + s.number() +
                             ", a z jej numeru nie da się odczytać, kiedy ją otwarto");
        const StoredWindow window{.stored_from = *day - std::chrono::days{1},
                                  .stored_by = *day + kSessionDocumentStoredBy,
                                  .why = "KSeF nie zna już sesji wysyłki faktury " + s.number()};
        return ask_stored_invoices(s.input, s.poll, s.session_reference, s.reference, window);
    }
    if (!counts->invoice_count)
        return s.unknown("KSeF nie podał, ile faktur przyjął w sesji wysyłki faktury " + s.number());
    const std::uint32_t taken = *counts->invoice_count;
    const std::uint32_t done = counts->successful_invoice_count.value_or(0) + counts->failed_invoice_count.value_or(0);
    if (taken == 0) {
        // Nothing taken: so it stays only once the session takes nothing more.
        if (!closed && counts->code == 100)
            return s.unknown("sesja wysyłki faktury " + s.number() + " jest jeszcze otwarta w KSeF");
        logger()->info("KSeF: sesja {} nie przyjęła dokumentu faktury {} — można ją wysłać ponownie",
                       s.session_reference, s.input.invoice_id);
        return SettleRun{};
    }
    if (done < taken) return s.unknown("KSeF jeszcze przetwarza fakturę " + s.number());
    if (counts->successful_invoice_count.value_or(0) == 0) {
        logger()->info("KSeF: sesja {} odrzuciła dokument faktury {} — można ją wysłać ponownie", s.session_reference,
                       s.input.invoice_id);
        return SettleRun{};
    }
    // Stored: its number is found among the stored invoices once KSeF lists it there.
    auto stored = asked_with_renewal(s.input, s.poll, [&] {
        return ksef::find_stored_invoice(*s.input.client, s.poll.token, s.input.seller_nip, s.input.invoice_number,
                                         s.input.issue_date, s.hashes, s.pace());
    });
    if (!stored) return s.failed(std::move(stored.error()), true);
    if (stored->ksef_number) return s.linked(*stored->ksef_number);
    return s.unknown("KSeF przyjął fakturę " + s.number() + ", ale nie podaje jeszcze jej numeru KSeF");
}

// Closes the session the document may still land in: a closed session takes nothing more, so
// only then does its list that lacks the document say KSeF does not hold it.
bool close_before_trusting(const Settling& s) {
    auto closed = asked_with_renewal(s.input, s.poll, [&] {
        return asked_in_pace(s.input, ksef::RateGroup::OnlineSession,
                             [&] { return ksef::close_session(*s.input.client, s.session_reference, s.poll.token); });
    });
    if (closed) return true;
    record_rate_limit(s.input, closed.error());
    // Its status forbids the closing: it is closed already, or KSeF ended it.
    if (closed.error().is_coded_refusal() && closed.error().code == "21180") return true;
    logger()->warn("KSeF: zamknięcie sesji {} przed sprawdzeniem faktury {}: {}", s.session_reference,
                   s.input.invoice_id, closed.error().to_string());
    return false;
}

SettleRun ask_stored_invoices(const SendFlowInput& input, PollState& poll, const std::string& session_reference,
                              std::optional<std::string>& reference, const StoredWindow& window) {
    Settling s{input, poll, session_reference, reference, settled_hashes(input)};
    logger()->warn("KSeF: {} — pytanie o faktury zapisane pod numerem {}", window.why, input.invoice_number);
    auto stored = asked_with_renewal(input, poll, [&] {
        return ksef::find_stored_invoice(*input.client, poll.token, input.seller_nip, input.invoice_number,
                                         input.issue_date, s.hashes, s.pace());
    });
    if (!stored) return s.failed(std::move(stored.error()), true);
    if (stored->ksef_number) return s.linked(*stored->ksef_number);
    // What KSeF lists by the issue date is never proof that it holds nothing: a document it
    // processes or stored moments ago is not there yet. Only its mark of complete permanent
    // storage past the moment the document could have been stored is.
    const auto now = input.state->clock().now();
    auto from = window.stored_from;
    // KSeF answers for at most three months.
    if (now - from > std::chrono::days{89}) from = now - std::chrono::days{89};
    auto since = asked_with_renewal(input, poll, [&] {
        return ksef::find_stored_since(*input.client, poll.token, input.seller_nip, input.invoice_number,
                                       utc_text(from), s.hashes, s.pace());
    });
    if (!since) return s.failed(std::move(since.error()), true);
    if (since->ksef_number) return s.linked(*since->ksef_number);
    if (since->complete && since->hwm) {
        if (auto mark = util::parse_rfc3339(*since->hwm); mark && *mark >= window.stored_by) {
            logger()->info("KSeF: pod numerem faktury {} KSeF nie przechowuje jej dokumentu (kompletne do {}) — można "
                           "ją wysłać ponownie",
                           input.invoice_id, *since->hwm);
            return SettleRun{};
        }
    }
    return s.unknown(window.why + ". Czy KSeF ma tę fakturę, da się sprawdzić najwcześniej " +
                     polish_time(window.stored_by));
}

}  // namespace

SettleRun settle_by_asking(const SendFlowInput& input, const std::string& session_reference,
                           const std::optional<std::string>& invoice_reference) {
    PollState poll{.token = input.access_token, .paced = true};
    std::optional<std::string> reference = invoice_reference;
    Settling s{input, poll, session_reference, reference, settled_hashes(input)};
    const std::string& document_hash = s.hashes.front();
    if (!reference) {
        bool closed = close_before_trusting(s);
        auto read = [&] {
            return asked_with_renewal(input, poll, [&] {
                return ksef::find_session_invoice(*input.client, poll.token, session_reference, document_hash,
                                                  s.pace());
            });
        };
        auto found = read();
        // 21418 is about the token, not the session: the list is read again from its first page.
        if (!found && token_refused(found.error())) found = read();
        if (!found) {
            if (session_unknown(found.error()) || token_refused(found.error())) {
                logger()->warn("KSeF: lista faktur sesji {} nie odpowiada ({}) — pytanie o stan sesji",
                               session_reference, found.error().to_string());
                return ask_session_counts(s, closed);
            }
            return s.failed(std::move(found.error()));
        }
        const auto& listed = *found;
        if (!listed) {
            // The closing refused: the session's status tells whether it still takes documents.
            if (!closed) {
                auto counts = asked_counts(s);
                if (!counts) record_rate_limit(input, counts.error());
                closed = counts && counts->code != 100;
            }
            if (!closed)
                return s.unknown("KSeF nie potwierdził zamknięcia sesji wysyłki faktury " + s.number() +
                                 ", więc faktura może jeszcze do niej trafić");
            logger()->info("KSeF: zamknięta sesja {} nie ma dokumentu faktury {} — można ją wysłać ponownie",
                           session_reference, input.invoice_id);
            return SettleRun{};
        }
        reference = listed->reference_number;
    }
    logger()->info("KSeF: faktura {} jest w sesji {} jako {} — pytanie o jej status", input.invoice_id,
                   session_reference, *reference);
    auto result = poll_status(input, poll, session_reference, *reference);
    // KSeF broke the document's processing off: it holds nothing, and the invoice may go again.
    if (poll.interrupted) return SettleRun{};
    // Refused for the login's permissions: the company's blocker, as on the send; the invoice
    // goes again only once the blocker is lifted.
    if (poll.permission_refused) return s.settled(std::move(result), FlowStage::not_sent);
    return s.settled(std::move(result), FlowStage::sent);
}

SettleRun settle_without_session(const SendFlowInput& input, const StoredWindow& window) {
    PollState poll{.token = input.access_token, .paced = true};
    std::optional<std::string> reference;
    return ask_stored_invoices(input, poll, "", reference, window);
}

void emit_send_progress(core_events::EventSink& sink, std::int64_t invoice_id, KsefSendStep step,
                        std::optional<std::uint32_t> attempt) {
    sink.emit(records::Event::KsefSendProgress, core_events::to_payload(KsefSendProgressPayload{
                                                    .invoice_id = invoice_id, .step = step, .attempt = attempt}));
}

void emit_status_changed(core_events::EventSink& sink, std::int64_t invoice_id, records::KsefStatus old_status,
                         records::KsefStatus new_status, std::optional<std::string> ksef_number,
                         std::optional<std::string> reference_number, std::optional<std::string> send_error) {
    sink.emit(records::Event::InvoiceStatusChanged, core_events::to_payload(ksef::InvoiceStatusChangedPayload{
                                                        .invoice_id = invoice_id,
                                                        .old_status = old_status,
                                                        .new_status = new_status,
                                                        .ksef_number = std::move(ksef_number),
                                                        .ksef_reference_number = std::move(reference_number),
                                                        .ksef_send_error = std::move(send_error)}));
}

}  // namespace fakton::ksef_send
