#pragma once

// KSeF limits its requests per operation group (onlineSession, invoiceSend, invoiceExport, …),
// each group with its own counts and its own Retry-After. A 429 on one group leaves the others
// open, so a block is kept per group and each piece of work asks about the groups it calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::ksef {

enum class RateGroup : std::uint8_t {
    OnlineSession,
    InvoiceSend,
    InvoiceStatus,
    SessionList,
    SessionMisc,
    SessionInvoiceList,
    InvoiceExport,
    InvoiceExportStatus,
    InvoiceDownload,
    InvoiceMetadata,
    Other,
    // Operations outside every group (authentication, the Ministry's keys) and blocks kept
    // before groups were told apart: every piece of work needs them, so such a block stops all.
    All,
};

// A set of groups that one piece of work calls.
struct RateGroups {
    std::uint16_t bits = 0;

    constexpr RateGroups() = default;
    constexpr RateGroups(RateGroup group) : bits(group == RateGroup::All ? all_bits : bit(group)) {}
    static constexpr RateGroups every() { return from_bits(all_bits); }
    // Work outside every group (authentication): only a block on all stops it.
    static constexpr RateGroups ungrouped() {
        RateGroups out;
        out.bits = bit(RateGroup::All);
        return out;
    }

    // Whether a block on `blocked` stops this work: its own group, or a block on all.
    [[nodiscard]] constexpr bool stopped_by(RateGroup blocked) const {
        return bits != 0 && (blocked == RateGroup::All || (bits & bit(blocked)) != 0);
    }
    [[nodiscard]] constexpr bool contains(RateGroup group) const {
        return group != RateGroup::All && (bits & bit(group)) != 0;
    }
    constexpr RateGroups operator|(RateGroups other) const { return from_bits(bits | other.bits); }
    constexpr bool operator==(const RateGroups&) const = default;

private:
    static constexpr std::uint16_t all_bits = (1u << static_cast<unsigned>(RateGroup::All)) - 1u;
    static constexpr std::uint16_t bit(RateGroup group) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(group));
    }
    static constexpr RateGroups from_bits(unsigned value) {
        RateGroups out;
        out.bits = static_cast<std::uint16_t>(value & all_bits);
        return out;
    }
};

// What each piece of work calls. A send opens and closes its session, sends, and polls the
// invoice's status; a missing UPO is looked up in the sessions and their invoice lists and read
// in the session group; the synchronisation orders exports, polls them and downloads their
// parts (kept with the order); a refetch downloads one invoice.
inline constexpr RateGroups send_groups =
    RateGroups(RateGroup::OnlineSession) | RateGroup::InvoiceSend | RateGroup::InvoiceStatus;
inline constexpr RateGroups upo_groups =
    RateGroups(RateGroup::SessionMisc) | RateGroup::SessionList | RateGroup::SessionInvoiceList;
// Settling a send whose outcome is unknown: the session is closed and its status read, its
// invoice list read, the invoice's status polled, and KSeF's stored invoices searched.
inline constexpr RateGroups settle_groups = send_groups | RateGroup::SessionMisc | RateGroup::SessionInvoiceList |
                                            RateGroup::InvoiceMetadata;
inline constexpr RateGroups sync_groups = RateGroups(RateGroup::InvoiceExport) | RateGroup::InvoiceExportStatus;
inline constexpr RateGroups download_groups = RateGroups(RateGroup::InvoiceDownload);

// The group's name as KSeF's description writes it ("invoiceExport"); "*" for `All`.
std::string_view rate_group_name(RateGroup group);
std::optional<RateGroup> rate_group_from_name(std::string_view name);

// The work that waits while the group is blocked, in Polish ("wysyłka faktur").
std::string_view rate_group_work(RateGroup group);

// The group of a request, from its address: a full URL or a path below the API root, with or
// without a query. Authentication, the public keys and the Peppol look-up are in no group
// (`All`); an address the API does not have falls in `Other`.
RateGroup rate_group_of(std::string_view url_or_path);

}  // namespace fakton::ksef
