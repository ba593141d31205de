/*
 * Asks the VAT list service about taxpayers or one bank account and turns each answer or failure
 * into a typed result. A query first checks its values, builds a path and sends it through
 * `HttpMf::get`, which tries the bases in order and hands back a status and body. Status 200 goes
 * to `parse_search` or `parse_check`, which read the JSON through the wire structs; any other
 * returned status goes to `parse_error`. Failures end as an `MfError`, whose kind for service
 * errors is chosen in `error_from_json`. The parsers keep no state between calls, so they can be
 * run on a body without a client.
 */
#include "whitelist/client.hpp"

#include <cstdlib>

#include <spdlog/fmt/fmt.h>

#include "records/json_record.hpp"
#include "util/log.hpp"

namespace fakton::whitelist::client {

namespace {

constexpr const char* kLogTarget = "app_lib::whitelist::client";
constexpr std::size_t kMaxNips = 30;
// Serves as both the connect limit and the limit of a whole request, set for each base tried and
// not for the query as a whole.
constexpr std::chrono::seconds kRequestTimeout{15};

using records::field;

// ---------------------------------------------------------------- wire documents

struct ErrorJson {
    std::optional<std::string> code;
    std::optional<std::string> message;
    // The spec is a function-local static: built on the first call, with initialization that is
    // safe between threads, and alive until the program ends, so returning a reference is sound.
    // The other wire structs follow the same pattern.
    static const auto& json_spec() {
        static const auto spec = records::json_record<ErrorJson>("ErrorJson", field("code", &ErrorJson::code),
                                                                 field("message", &ErrorJson::message));
        return spec;
    }
};

struct SubjectJson {
    std::optional<std::string> status_vat;
    std::optional<std::string> removal_date;
    std::optional<std::string> restoration_date;
    std::optional<bool> has_virtual_accounts;
    std::optional<std::vector<std::string>> account_numbers;
    static const auto& json_spec() {
        using S = SubjectJson;
        static const auto spec = records::json_record<S>(
            "SubjectJson", field("statusVat", &S::status_vat), field("removalDate", &S::removal_date),
            field("restorationDate", &S::restoration_date), field("hasVirtualAccounts", &S::has_virtual_accounts),
            field("accountNumbers", &S::account_numbers));
        return spec;
    }
};

// One queried identifier's answer. `subjects` and `error` are both optional because an entry can
// carry either one; `parse_search` decides what each combination means.
struct EntryJson {
    std::string identifier;
    std::optional<std::vector<SubjectJson>> subjects;
    std::optional<ErrorJson> error;
    static const auto& json_spec() {
        using E = EntryJson;
        static const auto spec = records::json_record<E>("EntryJson", field("identifier", &E::identifier),
                                                         field("subjects", &E::subjects), field("error", &E::error));
        return spec;
    }
};

struct EntryListResult {
    std::vector<EntryJson> entries;
    std::string request_id;
    std::string request_date_time;
    static const auto& json_spec() {
        using R = EntryListResult;
        // Only `entries` has a default, so a result without it reads as an empty list; the two
        // request fields get no such allowance.
        static const auto spec = records::json_record<R>("EntryListResult", field("entries", &R::entries).or_default(),
                                                         field("requestId", &R::request_id),
                                                         field("requestDateTime", &R::request_date_time));
        return spec;
    }
};

// `account_assigned` stays text here, so that `parse_check` can tell an unknown word from a plain
// no.
struct CheckResultJson {
    std::string account_assigned;
    std::string request_id;
    std::string request_date_time;
    static const auto& json_spec() {
        using R = CheckResultJson;
        static const auto spec = records::json_record<R>(
            "CheckResultJson", field("accountAssigned", &R::account_assigned), field("requestId", &R::request_id),
            field("requestDateTime", &R::request_date_time));
        return spec;
    }
};

struct SearchEnvelope {
    EntryListResult result;
    static const auto& json_spec() {
        // Both envelopes unwrap the same outer "result" object and share the label "Envelope";
        // they differ only in the type inside.
        static const auto spec =
            records::json_record<SearchEnvelope>("Envelope", field("result", &SearchEnvelope::result));
        return spec;
    }
};

struct CheckEnvelope {
    CheckResultJson result;
    static const auto& json_spec() {
        static const auto spec =
            records::json_record<CheckEnvelope>("Envelope", field("result", &CheckEnvelope::result));
        return spec;
    }
};

// ---------------------------------------------------------------- helpers

std::string http_error_message(long status) { return fmt::format("Błąd API MF (HTTP {})", status); }

// Only the first subject is used; further ones are ignored. An empty list gives a `Subject` with
// `found` false, which is an answer and not an error. Absent account numbers become an empty list
// and an absent virtual-accounts flag becomes false, so the caller can't tell "absent" from
// "empty" or "no".
Subject subject_from_json(const std::vector<SubjectJson>& subjects) {
    Subject out;
    if (subjects.empty()) return out;
    const SubjectJson& first = subjects.front();
    out.found = true;
    out.status_vat = first.status_vat;
    out.removal_date = first.removal_date;
    out.restoration_date = first.restoration_date;
    out.has_virtual_accounts = first.has_virtual_accounts.value_or(false);
    out.account_numbers = first.account_numbers.value_or(std::vector<std::string>{});
    return out;
}

// Compares bytes with '0' to '9' instead of using the locale-dependent `isdigit`, so signs, spaces
// and non-ASCII digits fail.
bool all_digits(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Checks the shape and not the calendar: "2024-02-31" passes, "2024-2-31" fails on its length. The
// size test must come first, since it makes the two index reads and the `substr` calls valid.
bool is_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    return all_digits(text.substr(0, 4), 4) && all_digits(text.substr(5, 2), 2) && all_digits(text.substr(8, 2), 2);
}

// Values go into the path unencoded, so only the shapes the service knows are let through.
std::optional<MfError> refuse_value(std::string_view what, std::string_view value, bool ok) {
    if (ok) return std::nullopt;
    // Permanent, because the same value would be refused again. The value is cut to an excerpt
    // before it enters the message.
    return MfError{.message = fmt::format("Nieprawidłowa wartość w zapytaniu do MF ({}): {}", what,
                                          util::excerpt_for_log(value, 64)),
                   .kind = MfErrorKind::permanent};
}

// An unset variable and one set to empty text both give the fallback. The result is an owned copy,
// since the pointer from `getenv` may stop being valid after a later change to the environment.
std::string setting(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return std::string(value && *value ? std::string_view(value) : fallback);
}

}  // namespace

std::string_view kind_text(MfErrorKind kind) {
    switch (kind) {
        case MfErrorKind::rate_limited: return "rate_limited";
        case MfErrorKind::temporary: return "temporary";
        case MfErrorKind::permanent: return "permanent";
    }
    // Reached only by a value outside the enumerators. With no `default` in the switch, compilers
    // can warn when a new kind is left out.
    return "temporary";
}

// ---------------------------------------------------------------- transport

util::Result<HttpMf> HttpMf::production() {
    // List order is the order of the tries. With neither variable set both entries are equal, so a
    // failed first request is repeated once against the same host.
    return with_bases({setting(primary_base_env, default_primary_base), setting(fallback_base_env, default_fallback_base)});
}

// Fails only when the HTTP client can't be created. The bases aren't checked here; an empty list
// shows up later as the no-answer error from `get`.
util::Result<HttpMf> HttpMf::with_bases(std::vector<std::string> bases) {
    auto client = util::HttpClient::create({.connect_timeout = kRequestTimeout, .request_timeout = kRequestTimeout});
    if (!client) return std::unexpected(fmt::format("Nie udało się utworzyć klienta HTTP API MF: {}", client.error()));
    return HttpMf(std::move(bases), std::move(*client));
}

MfResult<std::pair<long, std::string>> HttpMf::get(std::string_view path) {
    // The one error returned by every failing path below. The actual cause goes to the log, so the
    // user sees the same sentence whichever base failed.
    const MfError remembered{.message = std::string(no_answer_message), .kind = MfErrorKind::temporary};
    const auto log = util::log::get(kLogTarget);
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        const bool more = i + 1 < bases_.size();
        // Works on a copy, so `bases()` keeps the configured text. Trailing slashes go because the
        // paths start with one: "host//" and "/api/x" join as "host/api/x".
        std::string base = bases_[i];
        while (!base.empty() && base.back() == '/') base.pop_back();
        auto reply = client_.get_detailed(base + std::string(path));
        if (!reply) {
            const auto kind = reply.error().kind;
            if (kind == util::HttpFailure::Kind::too_large) {
                log->warn("Biała lista: błąd odczytu odpowiedzi {}: {}", base, reply.error().message);
                if (more) continue;
                return std::unexpected(remembered);
            }
            log->warn("Biała lista: brak połączenia z {}: {}", base, reply.error().message);
            // Of the remaining failure kinds only connect and timeout move on to the next base;
            // any other ends the query at once, even with a base left.
            if (more && (kind == util::HttpFailure::Kind::connect || kind == util::HttpFailure::Kind::timeout))
                continue;
            return std::unexpected(remembered);
        }
        // Tested before the status, because a 200 whose body broke off must not reach the parsers
        // as if it were whole.
        if (const auto& body_error = reply->body_error) {
            log->warn("Biała lista: błąd odczytu odpowiedzi {}: {}", base, *body_error);
            if (more) continue;
            return std::unexpected(remembered);
        }
        // A 503 never leaves this function as a status: it leads to the next base or, on the last
        // one, to the no-answer error.
        if (reply->status == 503) {
            log->info("Biała lista: {} odpowiada 503", base);
            if (more) continue;
            return std::unexpected(remembered);
        }
        // Every other status counts as success here, 404, 429 and 500 included, so callers must
        // compare it with 200 before parsing.
        return std::pair<long, std::string>{reply->status, std::move(reply->body)};
    }
    // Reached only when `bases_` is empty, since the last pass of the loop returns on each of its
    // paths.
    return std::unexpected(remembered);
}

// ---------------------------------------------------------------- queries

util::Result<MfClient> MfClient::production() {
    auto http = HttpMf::production();
    if (!http) return std::unexpected(std::move(http.error()));
    return MfClient(std::move(*http));
}

// Nothing is sent until the count, every NIP and the date have passed, so one bad NIP refuses the
// whole batch. Duplicates aren't removed.
MfResult<SearchOutcome> MfClient::search_nips(std::span<const std::string> nips, std::string_view date) {
    if (nips.empty() || nips.size() > kMaxNips)
        return std::unexpected(MfError{.message = fmt::format("Nieprawidłowa liczba NIP-ów w zapytaniu: {}", nips.size()),
                                       .kind = MfErrorKind::permanent});
    std::string joined;
    for (const std::string& nip : nips) {
        if (auto refused = refuse_value("NIP", nip, all_digits(nip, 10))) return std::unexpected(*refused);
        // Each accepted NIP has ten digits, so `joined` is empty only before the first one and no
        // stray comma appears. A full batch makes 30 * 10 digits plus 29 commas, 329 characters.
        if (!joined.empty()) joined += ',';
        joined += nip;
    }
    if (auto refused = refuse_value("data", date, is_date(date))) return std::unexpected(*refused);
    auto reply = http_.get(fmt::format("/api/search/nips/{}?date={}", joined, date));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->first != 200) return std::unexpected(parse_error(reply->first, reply->second));
    return parse_search(reply->second);
}

// Values are checked in the order NIP, account, date, and the first bad one is the one reported.
// The account must be bare digits: a country prefix or spaces make it fail.
MfResult<CheckOutcome> MfClient::check(std::string_view nip, std::string_view nrb, std::string_view date) {
    if (auto refused = refuse_value("NIP", nip, all_digits(nip, 10))) return std::unexpected(*refused);
    if (auto refused = refuse_value("rachunek", nrb, all_digits(nrb, 26))) return std::unexpected(*refused);
    if (auto refused = refuse_value("data", date, is_date(date))) return std::unexpected(*refused);
    auto reply = http_.get(fmt::format("/api/check/nip/{}/bank-account/{}?date={}", nip, nrb, date));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->first != 200) return std::unexpected(parse_error(reply->first, reply->second));
    return parse_check(reply->second);
}

// ---------------------------------------------------------------- readers

MfResult<SearchOutcome> parse_search(std::string_view body) {
    auto envelope = records::read_json_text<SearchEnvelope>(body);
    if (!envelope) {
        util::log::get(kLogTarget)
            ->warn("Biała lista: nieczytelna odpowiedź search: {}", util::excerpt_for_log(envelope.error()));
        return std::unexpected(MfError{.message = std::string(unreadable_message), .kind = MfErrorKind::temporary});
    }
    // A reference into the envelope, so the strings below are moved out of it instead of copied.
    // From here on the search as a whole succeeds, and a failure belongs to its own entry.
    EntryListResult& result = envelope->result;
    SearchOutcome out{.request_id = std::move(result.request_id),
                      .request_date_time = std::move(result.request_date_time),
                      .results = {}};
    out.results.reserve(result.entries.size());
    for (EntryJson& entry : result.entries) {
        // An error wins even when the entry also has subjects. The entry has no HTTP status of its
        // own, so 400 is passed: a code not listed in `error_from_json` then becomes permanent,
        // while an error without a code stays temporary.
        if (entry.error) {
            out.results.emplace_back(std::move(entry.identifier),
                                     error_from_json(entry.error->code, entry.error->message, 400));
        } else if (!entry.subjects) {
            out.results.emplace_back(
                std::move(entry.identifier),
                MfError{.message = "Nieoczekiwany format odpowiedzi MF", .kind = MfErrorKind::temporary});
        } else {
            // An empty subject list lands here and gives `found` false, unlike a missing list,
            // which is the format error above.
            out.results.emplace_back(std::move(entry.identifier), subject_from_json(*entry.subjects));
        }
    }
    return out;
}

MfResult<CheckOutcome> parse_check(std::string_view body) {
    const MfError unreadable{.message = std::string(unreadable_message), .kind = MfErrorKind::temporary};
    auto envelope = records::read_json_text<CheckEnvelope>(body);
    if (!envelope) {
        util::log::get(kLogTarget)
            ->warn("Biała lista: nieczytelna odpowiedź check: {}", util::excerpt_for_log(envelope.error()));
        return std::unexpected(unreadable);
    }
    CheckResultJson& result = envelope->result;
    bool assigned = false;
    // The match is exact, so "tak" is unknown. An unknown word becomes an error and not `false`,
    // because `false` would claim that the account isn't assigned.
    if (result.account_assigned == "TAK") {
        assigned = true;
    } else if (result.account_assigned != "NIE") {
        util::log::get(kLogTarget)
            ->warn("Biała lista: nieznana wartość accountAssigned: {}", util::excerpt_for_log(result.account_assigned));
        return std::unexpected(unreadable);
    }
    return CheckOutcome{.request_id = std::move(result.request_id),
                        .request_date_time = std::move(result.request_date_time),
                        .account_assigned = assigned};
}

// The body may not be JSON at all, or may hold neither field; both cases fall back to the bare
// status text. A 429 with an HTML page thus gives a rate-limited error that names HTTP 429.
MfError parse_error(long status, std::string_view body) {
    auto document = records::read_json_text<ErrorJson>(body);
    if (document && (document->code || document->message))
        return error_from_json(document->code, document->message, status);
    return MfError{.message = http_error_message(status),
                   .kind = status == 429 ? MfErrorKind::rate_limited : MfErrorKind::temporary};
}

MfError error_from_json(const std::optional<std::string>& code, const std::optional<std::string>& message,
                        long status) {
    // The Ministry's words reach the journal and the window: bounded, without control characters.
    MfError out;
    if (code && message)
        out.message = fmt::format("{}: {}", util::excerpt_for_log(*code, 64), util::excerpt_for_log(*message));
    else if (code)
        out.message = util::excerpt_for_log(*code, 64);
    else if (message)
        out.message = util::excerpt_for_log(*message);
    else
        out.message = http_error_message(status);

    // Uses the raw code and not the shortened excerpt. The codes named here outrank the status:
    // WL-191 with 400 is rate-limited, and WL-100 with 429 is temporary. For any other code the
    // status decides: 429 is rate-limited, 400 permanent, 500 temporary. Without a code even 400
    // stays temporary.
    if (!code) {
        out.kind = status == 429 ? MfErrorKind::rate_limited : MfErrorKind::temporary;
    } else if (*code == "WL-191") {
        out.kind = MfErrorKind::rate_limited;
    } else if (*code == "WL-100" || *code == "WL-195" || *code == "WL-196" || *code == "WL-197") {
        out.kind = MfErrorKind::temporary;
    } else {
        out.kind = status == 429   ? MfErrorKind::rate_limited
                   : status == 400 ? MfErrorKind::permanent
                                   : MfErrorKind::temporary;
    }
    return out;
}

}  // namespace fakton::whitelist::client
