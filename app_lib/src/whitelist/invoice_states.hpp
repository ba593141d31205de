#pragma once

// Which payee accounts of which received invoices the VAT whitelist check covers, and the
// current state of each, derived from the company's journal without any network query.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "whitelist/state.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Pool;
}

namespace fakton::whitelist {

enum class Availability { available, unavailable };

}  // namespace fakton::whitelist

template <>
struct fakton::records::EnumSpec<fakton::whitelist::Availability> {
    static constexpr std::string_view name = "Availability";
    static constexpr std::array<std::string_view, 2> codes{"available", "unavailable"};
};

namespace fakton::whitelist {

// Whitelist queries may run in the production KSeF environment only.
Availability availability(const app_state::AppState& state);

// The checkable accounts of one received invoice: its seller NIP (10 digits, valid
// checksum) and its distinct valid NRBs in display order; never empty.
struct InvoiceAccounts {
    std::int64_t invoice_id = 0;
    std::string nip;
    std::vector<std::string> accounts;
    bool operator==(const InvoiceAccounts&) const = default;
};

struct InvoiceAccountState {
    std::string nrb;
    state::AccountWhitelistState state;
    bool operator==(const InvoiceAccountState&) const = default;

    // {"nrb", then the state's keys in the same object}
    static const records::RecordSpec<InvoiceAccountState>& json_spec();
};

// Invoice id → the states of its accounts; invoices without a checkable account are absent.
using InvoiceStates = std::map<std::int64_t, std::vector<InvoiceAccountState>>;

// Received invoices of the company among `invoice_ids` with at least one checkable account;
// one statement per started 500 ids, none for an empty list.
util::Result<std::vector<InvoiceAccounts>> load_invoice_accounts(const db::Pool& pool, std::int64_t company_id,
                                                                 std::span<const std::int64_t> invoice_ids);

// The states of the accounts, from the journal of all their NIPs loaded at once.
util::Result<InvoiceStates> invoice_states(const db::Pool& pool, std::int64_t company_id,
                                           std::span<const std::int64_t> invoice_ids);

// A received invoice of the company as the caller already read it: its id and its stored
// seller NIP.
struct ReceivedInvoice {
    std::int64_t invoice_id = 0;
    std::optional<std::string> contractor_nip;
};

// The invoices among those the caller read from the company's received invoices itself that
// have at least one account in the state not_listed, by id. Only their accounts are read: in
// one walk of the account index over the ids' range when the ids lie close together (as a list
// of a period does), else by the ids.
util::Result<std::vector<std::int64_t>> invoices_with_alert(const db::Pool& pool, std::int64_t company_id,
                                                            std::span<const ReceivedInvoice> invoices);

InvoiceStates states_from_journal(std::span<const InvoiceAccounts> entries, const store::Journal& journal);

}  // namespace fakton::whitelist
