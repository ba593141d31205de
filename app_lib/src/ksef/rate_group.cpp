/*
 * Sorts a request's address into the operation group it counts against, and translates groups to
 * and from their written names. rate_group_of reduces the address to its path with api_path, cuts
 * it into segments and lets the first one choose the rule; sessions_group and invoices_group then
 * decide by the number and the words of the rest. Names and Polish work texts come from one
 * constant table, and no state is kept between calls.
 */
#include "ksef/rate_group.hpp"

#include <array>
#include <vector>

namespace fakton::ksef {
namespace {

struct GroupText {
    RateGroup group;
    std::string_view name;
    std::string_view work;
};

// `All` stays last, because text_of falls back on the last entry. A thirteenth entry does not
// compile without raising the size, but a removed one leaves an empty entry at the end, which
// would become that fallback.
constexpr std::array<GroupText, 12> group_texts{{
    {RateGroup::OnlineSession, "onlineSession", "otwieranie i zamykanie sesji wysyłki faktur"},
    {RateGroup::InvoiceSend, "invoiceSend", "wysyłka faktur"},
    {RateGroup::InvoiceStatus, "invoiceStatus", "sprawdzanie statusu wysłanych faktur"},
    {RateGroup::SessionList, "sessionList", "przeglądanie sesji wysyłki"},
    {RateGroup::SessionMisc, "sessionMisc", "pobieranie UPO i stanu sesji"},
    {RateGroup::SessionInvoiceList, "sessionInvoiceList", "przeglądanie faktur sesji"},
    {RateGroup::InvoiceExport, "invoiceExport", "zamawianie eksportu faktur do synchronizacji"},
    {RateGroup::InvoiceExportStatus, "invoiceExportStatus", "sprawdzanie eksportu faktur do synchronizacji"},
    {RateGroup::InvoiceDownload, "invoiceDownload", "pobieranie faktur z KSeF"},
    {RateGroup::InvoiceMetadata, "invoiceMetadata", "wyszukiwanie faktur w KSeF"},
    {RateGroup::Other, "other", "pozostałe operacje KSeF"},
    {RateGroup::All, "*", "cała praca z KSeF"},
}};

const GroupText& text_of(RateGroup group) {
    for (const auto& entry : group_texts)
        if (entry.group == group) return entry;
    return group_texts.back();
}

// Empty parts are dropped, so "/sessions//online/" gives just "sessions" and "online". The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The path below the API root, without scheme, host, root and query.
std::string_view api_path(std::string_view address) {
    // The query is cut first, so that a "://" or "/v2" inside a parameter is not taken for the
    // scheme or the root.
    if (const auto query = address.find_first_of("?#"); query != std::string_view::npos)
        address = address.substr(0, query);
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
        const auto path = address.find('/', scheme + 3);
        address = path == std::string_view::npos ? std::string_view{} : address.substr(path);
    }
    // The root counts only as a whole segment: "/api/v2/invoices/exports" becomes
    // "/invoices/exports", while "/v20/x" stays as it is. A path without the root passes
    // unchanged.
    constexpr std::string_view root = "/v2";
    if (const auto at = address.find(root);
        at != std::string_view::npos && (address.size() == at + root.size() || address[at + root.size()] == '/'))
        address.remove_prefix(at + root.size());
    return address;
}

RateGroup sessions_group(const std::vector<std::string_view>& s) {
    // /sessions, /sessions/online…, /sessions/batch…, /sessions/{ref}…
    if (s.size() == 1) return RateGroup::SessionList;
    // The fixed words come before the checks on length, or "online" and "batch" would be read as
    // session references.
    if (s[1] == "online") return s.size() == 4 && s[3] == "invoices" ? RateGroup::InvoiceSend : RateGroup::OnlineSession;
    if (s[1] == "batch") return RateGroup::Other;
    if (s.size() == 2) return RateGroup::SessionMisc;
    if (s[2] == "upo") return RateGroup::SessionMisc;
    if (s[2] != "invoices") return RateGroup::Other;
    if (s.size() == 3) return RateGroup::SessionInvoiceList;
    // Tested before the count of four, so that a closing "upo" is not taken for an invoice's
    // reference.
    if (s.back() == "upo") return RateGroup::SessionMisc;
    if (s.size() == 4) return s[3] == "failed" ? RateGroup::SessionInvoiceList : RateGroup::InvoiceStatus;
    return RateGroup::Other;
}

RateGroup invoices_group(const std::vector<std::string_view>& s) {
    if (s.size() == 3 && s[1] == "ksef") return RateGroup::InvoiceDownload;
    if (s.size() == 3 && s[1] == "query" && s[2] == "metadata") return RateGroup::InvoiceMetadata;
    // Two segments order an export; anything longer asks about one already ordered.
    if (s.size() >= 2 && s[1] == "exports") return s.size() == 2 ? RateGroup::InvoiceExport : RateGroup::InvoiceExportStatus;
    return RateGroup::Other;
}

}  // namespace

std::string_view rate_group_name(RateGroup group) { return text_of(group).name; }

std::optional<RateGroup> rate_group_from_name(std::string_view name) {
    for (const auto& entry : group_texts)
        if (entry.name == name) return entry.group;
    return std::nullopt;
}

std::string_view rate_group_work(RateGroup group) { return text_of(group).work; }

RateGroup rate_group_of(std::string_view url_or_path) {
    const auto s = segments_of(api_path(url_or_path));
    // An empty address, a bare host and the bare root end here, which keeps s[0] below valid.
    if (s.empty()) return RateGroup::Other;
    if (s[0] == "sessions") return sessions_group(s);
    if (s[0] == "invoices") return invoices_group(s);
    if (s[0] == "security" || s[0] == "peppol") return RateGroup::All;
    if (s[0] == "auth") return s.size() >= 2 && s[1] == "sessions" ? RateGroup::Other : RateGroup::All;
    return RateGroup::Other;
}

}  // namespace fakton::ksef
