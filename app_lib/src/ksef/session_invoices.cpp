/*
 * Asks KSeF what became of sent invoices: by reference or hash inside a session, or by number,
 * seller and hash among its stored invoices. The two searches walk their pages in order up to a
 * bound, and call the caller's BeforeRequest hook ahead of each page; an error from the hook or
 * the client ends the search and is handed back. find_stored_invoice and find_stored_since differ
 * in the date range they ask for, and ask_metadata does the walking for both.
 */
#include "ksef/session_invoices.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ksef/client.hpp"
#include "records/json_record.hpp"

namespace fakton::ksef {
namespace {

// KSeF's largest page; an online session holding more than this many pages is not ours.
constexpr std::string_view kPageSize = "1000";
// With pages of 1000, the search reads up to 100 000 invoices before it gives up with an error.
constexpr int kMaxPages = 100;

// Base of the list's address and of a single invoice's. rate_group_of puts the bare form in
// SessionInvoiceList and the form with an invoice reference in InvoiceStatus, so the two are
// limited separately.
std::string invoices_path(std::string_view session_reference) {
    return "/sessions/" + path_segment(session_reference) + "/invoices";
}

// The invoice metadata query: its filters and the parts of its answer read here.
struct MetadataDateRange {
    // The default serves find_stored_invoice, which searches by issue date; find_stored_since
    // replaces it.
    std::string date_type = "Issue";
    std::string from;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::optional<std::string> to;  // none: until now
    static const auto& json_spec() {
        using Self = MetadataDateRange;
        static const auto spec = records::json_record<Self>(
            "MetadataDateRange", records::field("dateType", &Self::date_type), records::field("from", &Self::from),
            records::field("to", &Self::to));
        return spec;
    }
};

struct MetadataQuery {
    std::string subject_type = "Subject1";
    MetadataDateRange date_range;
    std::string invoice_number;
    std::string seller_nip;
    static const auto& json_spec() {
        using Self = MetadataQuery;
        static const auto spec = records::json_record<Self>(
            "MetadataQuery", records::field("subjectType", &Self::subject_type),
            records::field("dateRange", &Self::date_range), records::field("invoiceNumber", &Self::invoice_number),
            records::field("sellerNip", &Self::seller_nip));
        return spec;
    }
};

// The number and the hash are compared with the invoice sought; ksef_number is what a match hands
// back.
struct MetadataEntry {
    std::string ksef_number;
    std::string invoice_number;
    std::string invoice_hash;
    static const auto& json_spec() {
        using Self = MetadataEntry;
        static const auto spec = records::json_record<Self>(
            "MetadataEntry", records::field("ksefNumber", &Self::ksef_number),
            records::field("invoiceNumber", &Self::invoice_number), records::field("invoiceHash", &Self::invoice_hash));
        return spec;
    }
};

// Without a match, only an answer with both flags false lets ask_metadata call its search
// complete.
struct MetadataAnswer {
    bool has_more = false;
    bool is_truncated = false;
    std::vector<MetadataEntry> invoices;
    std::optional<std::string> permanent_storage_hwm_date;
    static const auto& json_spec() {
        using Self = MetadataAnswer;
        static const auto spec = records::json_record<Self>(
            "MetadataAnswer", records::field("hasMore", &Self::has_more),
            records::field("isTruncated", &Self::is_truncated), records::field("invoices", &Self::invoices),
            records::field("permanentStorageHwmDate", &Self::permanent_storage_hwm_date));
        return spec;
    }
};

// The counts are optional so that one KSeF did not give stays distinct from a count of zero.
struct SessionStatusAnswer {
    StatusInfo status;
    std::optional<std::uint32_t> invoice_count;
    std::optional<std::uint32_t> successful_invoice_count;
    std::optional<std::uint32_t> failed_invoice_count;
    static const auto& json_spec() {
        using Self = SessionStatusAnswer;
        static const auto spec = records::json_record<Self>(
            "SessionStatusAnswer", records::field("status", &Self::status),
            records::field("invoiceCount", &Self::invoice_count),
            records::field("successfulInvoiceCount", &Self::successful_invoice_count),
            records::field("failedInvoiceCount", &Self::failed_invoice_count));
        return spec;
    }
};

// One number of one seller: a second page is already more than one invoice's answer. The bound
// keeps one question within a minute of the metadata group's limits (the caller paces it),
// and a longer answer is no answer, asked again later.
constexpr int kMaxMetadataPages = 10;

// An empty hook means the caller does no pacing. An error from the hook stops the search before
// the request is made.
KsefResult<void> before_request(const BeforeRequest& before, RateGroup group) {
    if (!before) return {};
    return before(group);
}

// A result has three readings: ksef_number set means the invoice is stored; complete without a
// number means the whole answer was read and it is not there; neither means the question stays
// open and proves nothing.
KsefResult<StoredUnderNumber> ask_metadata(KsefClient& client, std::string_view access_token,
                                           const MetadataQuery& query, std::string_view invoice_number,
                                           const std::vector<std::string>& invoice_hashes,
                                           const BeforeRequest& before) {
    StoredUnderNumber found;
    for (int page_number = 0; page_number < kMaxMetadataPages; ++page_number) {
        // Asked for every page, since each page is a request of its own against the group's
        // limits.
        if (auto paced = before_request(before, RateGroup::InvoiceMetadata); !paced)
            return std::unexpected(std::move(paced.error()));
        auto page = client.post<MetadataAnswer>(
            "/invoices/query/metadata?pageSize=250&pageOffset=" + std::to_string(page_number), query, access_token);
        if (!page) return std::unexpected(std::move(page.error()));
        // A later page's date replaces an earlier one, but a page without a date does not erase
        // what was already found.
        if (page->permanent_storage_hwm_date && !page->permanent_storage_hwm_date->empty())
            found.hwm = page->permanent_storage_hwm_date;
        // The number alone is not enough: the hash must also be one of those given, so another
        // document under the same number is passed over. An empty list of hashes matches nothing.
        for (const auto& invoice : page->invoices)
            if (invoice.invoice_number == invoice_number &&
                std::find(invoice_hashes.begin(), invoice_hashes.end(), invoice.invoice_hash) != invoice_hashes.end())
                found.ksef_number = invoice.ksef_number;
        // Truncation is checked before has_more: a cut-off list may have no further page, and must
        // not count as complete.
        if (found.ksef_number || page->is_truncated) return found;
        if (!page->has_more) {
            found.complete = true;
            return found;
        }
    }
    // All ten pages, up to 2500 entries, were read and more remain. This is no error, but complete
    // is left unset, as for a truncated answer.
    return found;
}

// The issue date's day in Poland lies within the UTC days around it: the range asked spans the
// day before to the day after, whatever the offset, and the number and hash tell the rest.
std::optional<std::pair<std::string, std::string>> days_around(std::string_view issue_date) {
    // The length and the dashes are checked first, which keeps the fixed offsets below inside the
    // text.
    if (issue_date.size() != 10 || issue_date[4] != '-' || issue_date[7] != '-') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
        unsigned value = 0;
        const char* begin = issue_date.data() + at;
        const auto [end, ec] = std::from_chars(begin, begin + digits, value);
        // Every digit must be consumed, so "2a" is refused instead of being read as 2.
        if (ec != std::errc{} || end != begin + digits) return std::nullopt;
        return value;
    };
    const auto year = number(0, 4);
    const auto month = number(5, 2);
    const auto day = number(8, 2);
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                           std::chrono::day{*day}};
    // Refuses dates that are well formed but not in the calendar, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;
    // Counting in days lets the steps back and forward cross the ends of months and years.
    const std::chrono::sys_days at{date};
    auto text = [](std::chrono::sys_days d, const char* time) {
        const std::chrono::year_month_day ymd{d};
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%sZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time);
        return std::string(buffer);
    };
    // For 2024-03-01 the range runs from 2024-02-29T00:00:00Z to 2024-03-02T23:59:59Z.
    return std::pair{text(at - std::chrono::days{1}, "00:00:00"), text(at + std::chrono::days{1}, "23:59:59")};
}

}  // namespace

// One request without a hook, so any pacing is up to the caller.
KsefResult<InvoiceStatusResponse> session_invoice_status(KsefClient& client, std::string_view access_token,
                                                         std::string_view session_reference,
                                                         std::string_view invoice_reference) {
    return client.get_page<InvoiceStatusResponse>(
        invoices_path(session_reference) + "/" + path_segment(invoice_reference), access_token);
}

// Finds an invoice by its hash when its reference is not known. An empty optional comes back only
// after the list was read to its end; a search that broke off is an error, so the two cannot be
// confused.
KsefResult<std::optional<InvoiceStatusResponse>> find_session_invoice(KsefClient& client,
                                                                      std::string_view access_token,
                                                                      std::string_view session_reference,
                                                                      std::string_view invoice_hash,
                                                                      const BeforeRequest& before) {
    const std::string path = invoices_path(session_reference) + "?pageSize=" + std::string(kPageSize);
    std::optional<std::string> continuation;
    for (int page_number = 0; page_number < kMaxPages; ++page_number) {
        if (auto paced = before_request(before, RateGroup::SessionInvoiceList); !paced)
            return std::unexpected(std::move(paced.error()));
        // The path stays the same for every page; the continuation token, none at first, tells
        // KSeF where to go on.
        auto page = client.get_page<SessionInvoicesResponse>(path, access_token, continuation);
        if (!page) return std::unexpected(std::move(page.error()));
        // Entries without a hash cannot be matched and are skipped. The loop variable is not
        // const, so that the match can be moved out of the page.
        for (auto& invoice : page->invoices)
            if (invoice.invoice_hash && *invoice.invoice_hash == invoice_hash) return std::move(invoice);
        continuation = std::move(page->continuation_token);
        // An empty token ends the list just as a missing one does.
        if (!continuation || continuation->empty()) return std::nullopt;
    }
    // Not an empty optional: part of the list is unread, so the invoice's absence is not
    // established.
    return std::unexpected(KsefError::other("Lista faktur sesji " + std::string(session_reference) +
                                            " ma więcej niż " + std::to_string(kMaxPages) + " stron"));
}

KsefResult<StoredUnderNumber> find_stored_invoice(KsefClient& client, std::string_view access_token,
                                                  std::string_view seller_nip, std::string_view invoice_number,
                                                  std::string_view issue_date, const std::vector<std::string>& invoice_hashes,
                                                  const BeforeRequest& before) {
    // The date is checked before anything is sent, so a malformed one costs no request and never
    // reaches the hook.
    const auto range = days_around(issue_date);
    if (!range)
        return std::unexpected(KsefError::other("Nie można zapytać KSeF o faktury z dnia „" + std::string(issue_date) +
                                                "”: to nie jest data w postaci RRRR-MM-DD"));
    const MetadataQuery query{.date_range = {.from = range->first, .to = range->second},
                              .invoice_number = std::string(invoice_number),
                              .seller_nip = std::string(seller_nip)};
    return ask_metadata(client, access_token, query, invoice_number, invoice_hashes, before);
}

// Searches by the time of storing instead of the issue date, with an open end. stored_from goes
// into the query as given, so the caller supplies it in the UTC form noted at
// MetadataDateRange::from.
KsefResult<StoredUnderNumber> find_stored_since(KsefClient& client, std::string_view access_token,
                                                std::string_view seller_nip, std::string_view invoice_number,
                                                std::string_view stored_from, const std::vector<std::string>& invoice_hashes,
                                                const BeforeRequest& before) {
    const MetadataQuery query{.date_range = {.date_type = "PermanentStorage", .from = std::string(stored_from),
                                             .to = std::nullopt},
                              .invoice_number = std::string(invoice_number),
                              .seller_nip = std::string(seller_nip)};
    return ask_metadata(client, access_token, query, invoice_number, invoice_hashes, before);
}

KsefResult<SessionCounts> session_counts(KsefClient& client, std::string_view access_token,
                                         std::string_view session_reference) {
    // The address without "/invoices" falls in SessionMisc, a different group from the session's
    // invoice list. No hook is called here either.
    auto answer = client.get_page<SessionStatusAnswer>("/sessions/" + path_segment(session_reference), access_token);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return SessionCounts{.code = answer->status.code,
                         .invoice_count = answer->invoice_count,
                         .successful_invoice_count = answer->successful_invoice_count,
                         .failed_invoice_count = answer->failed_invoice_count};
}

}  // namespace fakton::ksef
