/*
 * Finds which seller accounts of received invoices can be checked against the VAT whitelist, and
 * derives their states from rows already stored in the company's journal. One path starts from
 * invoice ids, reads the accounts as strings, loads the journal for the NIPs found and builds a
 * map of states. The other starts from invoices the caller has read, holds the accounts in
 * fixed-size arrays and answers with the ids that need an alert. Both rely on an invoice's rows
 * coming one after another, and both are done with their connection before the journal is loaded
 * from the same pool.
 */
#include "whitelist/invoice_states.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include "db/models/column_read.hpp"
#include "db/pool.hpp"
#include "app_state/app_state.hpp"
#include "payment_file/account_numbers.hpp"
#include "util/nip.hpp"

namespace fakton::whitelist {

namespace {

// Ids bound in one IN list, which keeps a statement under SQLite's cap on bound parameters: 1200
// ids take three statements of 500, 500 and 200.
constexpr std::size_t kChunk = 500;

// Builds the inside of an IN list: 3 gives "?,?,?". A count of 0 gives an empty string; the
// callers pass chunks of at least one id.
std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
    return out;
}

// One valid account of an invoice; rows arrive in invoice id order, then display order.
void append_account(std::vector<InvoiceAccounts>& entries, std::int64_t invoice_id, std::string_view nip,
                    std::string nrb) {
    // Looks at the last entry alone, so the rows of one invoice must be adjacent; otherwise the id
    // would get a second entry. Repeats are compared as valid NRBs, so an account stored twice is
    // kept once, at its first place.
    if (!entries.empty() && entries.back().invoice_id == invoice_id) {
        auto& accounts = entries.back().accounts;
        if (std::find(accounts.begin(), accounts.end(), nrb) == accounts.end()) accounts.push_back(std::move(nrb));
    } else {
        InvoiceAccounts& entry = entries.emplace_back();
        entry.invoice_id = invoice_id;
        entry.nip = nip;
        entry.accounts.push_back(std::move(nrb));
    }
}

// One stored account of an invoice, taken when the NIP and the number are checkable.
void add_account(std::vector<InvoiceAccounts>& entries, std::int64_t invoice_id, const std::optional<std::string>& nip,
                 const std::optional<std::string>& number, const std::optional<std::string>& iban) {
    // Without a valid NIP there is nothing to look the account up by, so the number is not even
    // parsed. NULL texts are passed on as empty strings. A row that fails either test is left out
    // without an error, and as the entry is created after both tests, no entry without accounts
    // arises.
    auto canonical_nip = util::valid_nip(nip);
    if (!canonical_nip) return;
    auto nrb = payment_file::account_to_valid_nrb(number.value_or(""), iban.value_or(""));
    if (!nrb) return;
    append_account(entries, invoice_id, *canonical_nip, std::move(*nrb));
}

// A range walk reads at most this many ids per asked invoice; sparser ids are read one by one.
constexpr std::int64_t kRangeSpread = 4;

// A received invoice whose seller NIP is checkable, with that NIP in its canonical form (ten
// digits), held in place so that a list of them sorts without touching the heap.
struct CheckableInvoice {
    std::int64_t invoice_id = 0;
    std::array<char, 10> digits{};
    // The view points into this object's own array, so it ends with the object, and a vector that
    // grows or is sorted makes it stale.
    [[nodiscard]] std::string_view nip() const { return {digits.data(), digits.size()}; }
};

// A valid account of a checkable invoice (`owner`, its place in the invoices), held in place:
// a list checks every account of its received invoices at each call.
struct CheckedAccount {
    // An index rather than an id, so the NIP is reached without a search; it holds as long as the
    // invoice list is left unchanged.
    std::size_t owner = 0;
    payment_file::NrbDigits nrb{};
    [[nodiscard]] std::string_view digits() const { return {nrb.data(), nrb.size()}; }
};

// The valid accounts of the checkable invoices, in invoice id order. Only their own rows are
// read for their values: the id range of a walk also holds other invoices' accounts.
util::Result<std::vector<CheckedAccount>> load_accounts_of(db::Connection& conn,
                                                           std::span<const CheckableInvoice> invoices) {
    std::vector<CheckedAccount> accounts;
    accounts.reserve(invoices.size());
    // Needs a non-empty list in rising id order: invoices_with_alert returns early on an empty
    // one, and checkable_invoices does the sorting.
    const std::int64_t first = invoices.front().invoice_id;
    const std::int64_t last = invoices.back().invoice_id;
    // Integer division: ids 10, 15 and 21 give (21 - 10) / 4 = 2, below the 3 invoices, so one
    // range is walked. With 22 as the last id the result is 3, which is not below 3, and the ids
    // are bound one by one.
    const bool range = (last - first) / kRangeSpread < static_cast<std::int64_t>(invoices.size());
    // For a range the step is the whole list, so the body runs once.
    for (std::size_t start = 0; start < invoices.size(); start += range ? invoices.size() : kChunk) {
        const auto chunk = range ? invoices : invoices.subspan(start, std::min(kChunk, invoices.size() - start));
        const std::string sql =
            std::string("SELECT invoice_id, account_number, iban FROM invoice_bank_accounts WHERE ") +
            (range ? "invoice_id BETWEEN ? AND ?" : "invoice_id IN (" + placeholders(chunk.size()) + ")") +
            " AND COALESCE(kind, 'bank') = 'bank' ORDER BY invoice_id, display_order";
        auto st = conn.prepare(sql);
        int index = 1;
        if (range) {
            st->bind(index++, first);
            st->bind(index++, last);
        } else {
            for (const CheckableInvoice& invoice : chunk) st->bind(index++, invoice.invoice_id);
        }
        // Rows and chunk both rise by invoice id, so this cursor moves forward only and each
        // search begins where the last one ended. With invoices 10, 15 and 21, a row of invoice 12
        // puts the cursor on 15 and is skipped as foreign; a following row of 15 then matches at
        // once.
        auto owner = chunk.begin();
        while (st->executeStep()) {
            auto read_id = db::models::read_integer_at(*st, 0);
            if (!read_id) return std::unexpected(read_id.error());
            const std::optional<std::int64_t>& read = *read_id;
            if (!read) return std::unexpected(std::string("invoice_id: unexpected NULL"));
            const std::int64_t id = *read;
            owner = std::lower_bound(owner, chunk.end(), id,
                                     [](const CheckableInvoice& r, std::int64_t v) { return r.invoice_id < v; });
            if (owner == chunk.end()) break;
            if (owner->invoice_id != id) continue;
            // The number first, the IBAN only when the number is no valid NRB.
            auto number = db::models::read_text_view(*st, 1);
            if (!number) return std::unexpected(number.error());
            auto nrb = payment_file::account_to_valid_nrb_digits(number->value_or(""), "");
            if (!nrb) {
                auto iban = db::models::read_text_view(*st, 2);
                if (!iban) return std::unexpected(iban.error());
                nrb = payment_file::account_to_valid_nrb_digits("", iban->value_or(""));
            }
            // The cursor counts within its chunk, so `start` is added: offset 3 in the second
            // chunk is index 503 of the whole list.
            if (nrb) accounts.push_back({.owner = start + static_cast<std::size_t>(owner - chunk.begin()), .nrb = *nrb});
        }
    }
    return accounts;
}

// The NIPs of `numbers` as ten digits each, each once, in order.
std::vector<std::string> distinct_nips(std::vector<std::uint64_t> numbers) {
    // std::unique drops equal neighbours only, so the sort has to come first.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> nips;
    nips.reserve(numbers.size());
    for (std::uint64_t number : numbers) {
        // Written from the right over ten zeros, which restores the leading zeros that nip_number
        // drops: 123456789 becomes "0123456789". A number longer than ten digits would lose its
        // front digits.
        std::string& nip = nips.emplace_back(10, '0');
        for (auto digit = nip.rbegin(); digit != nip.rend() && number != 0; ++digit, number /= 10)
            *digit = static_cast<char>('0' + number % 10);
    }
    return nips;
}

// Does not test the characters: the callers pass NIPs that came from util::valid_nip. Ten digits
// fit easily into 64 bits.
std::uint64_t nip_number(std::string_view nip) {
    std::uint64_t number = 0;
    for (const char c : nip) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    return number;
}

// The entries' NIPs, each once.
std::vector<std::string> distinct_nips(std::span<const InvoiceAccounts> entries) {
    std::vector<std::uint64_t> numbers;
    numbers.reserve(entries.size());
    for (const auto& entry : entries) numbers.push_back(nip_number(entry.nip));
    return distinct_nips(std::move(numbers));
}

// Takes the result of the load, error included, so that invoice_states can pass it straight on; an
// error comes back with its text unchanged.
util::Result<InvoiceStates> states_of(const db::Pool& pool, std::int64_t company_id,
                                      util::Result<std::vector<InvoiceAccounts>> entries) {
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto journal = store::load_journal(pool, company_id, distinct_nips(*entries));
    if (!journal) return std::unexpected(std::move(journal.error()));
    return states_from_journal(*entries, *journal);
}

// The received invoices whose seller NIP is checkable, by id and each once.
std::vector<CheckableInvoice> checkable_invoices(std::span<const ReceivedInvoice> invoices) {
    std::vector<CheckableInvoice> checkable;
    checkable.reserve(invoices.size());
    // The length test protects the copy below, which writes into an array of exactly ten
    // characters.
    for (const ReceivedInvoice& invoice : invoices)
        if (auto nip = util::valid_nip(invoice.contractor_nip); nip && nip->size() == 10) {
            CheckableInvoice& entry = checkable.emplace_back();
            entry.invoice_id = invoice.invoice_id;
            std::copy(nip->begin(), nip->end(), entry.digits.begin());
        }
    const auto by_id = [](const auto& a, const auto& b) { return a.invoice_id < b.invoice_id; };
    // A list comes newest first, so mostly in falling id order.
    if (checkable.size() > 1 && checkable.front().invoice_id > checkable.back().invoice_id)
        std::reverse(checkable.begin(), checkable.end());
    // After the reversal the list is usually in order, and this test spares the sort. Equal ids
    // pass as sorted: 9, 7, 7, 3 becomes 3, 7, 7, 9 and loses one 7 in the erase below.
    if (!std::is_sorted(checkable.begin(), checkable.end(), by_id))
        std::sort(checkable.begin(), checkable.end(), by_id);
    checkable.erase(std::unique(checkable.begin(), checkable.end(),
                                [](const auto& a, const auto& b) { return a.invoice_id == b.invoice_id; }),
                    checkable.end());
    return checkable;
}

}  // namespace

Availability availability(const app_state::AppState& state) {
    return state.environment.get() == records::KsefEnvironment::production ? Availability::available
                                                                           : Availability::unavailable;
}

util::Result<std::vector<InvoiceAccounts>> load_invoice_accounts(const db::Pool& pool, std::int64_t company_id,
                                                                 std::span<const std::int64_t> invoice_ids) {
    std::vector<InvoiceAccounts> entries;
    if (invoice_ids.empty()) return entries;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd odczytu rachunków faktur (biała lista): " + conn.error());

    // Each statement sorts its own rows, so the result as a whole is in id order only if
    // `invoice_ids` is. An id repeated in a later chunk can get a second entry.
    for (std::size_t start = 0; start < invoice_ids.size(); start += kChunk) {
        const auto chunk = invoice_ids.subspan(start, std::min(kChunk, invoice_ids.size() - start));
        const std::string sql =
            "SELECT i.id, i.contractor_nip, a.account_number, a.iban FROM invoices i JOIN invoice_bank_accounts a ON "
            "a.invoice_id = i.id WHERE i.company_id = ? AND i.direction = 'received' AND COALESCE(a.kind, 'bank') = "
            "'bank' AND i.id IN (" +
            placeholders(chunk.size()) + ") ORDER BY i.id, a.display_order";
        // SQLiteCpp reports failures by exception and the column readers by result; the catch
        // below brings both to the one error type the callers handle.
        try {
            auto st = (*conn)->prepare(sql);
            st->bind(1, company_id);
            int index = 2;
            for (const std::int64_t id : chunk) st->bind(index++, id);
            while (st->executeStep()) {
                // One unreadable value fails the whole load, so no partial list is returned. A
                // NULL id is an error too, while a NULL NIP merely makes add_account skip the row.
                auto id = db::models::read_integer_column(*st, "id");
                auto nip = db::models::read_text_column(*st, "contractor_nip");
                auto number = db::models::read_text_column(*st, "account_number");
                auto iban = db::models::read_text_column(*st, "iban");
                if (!id) return std::unexpected(id.error());
                const std::optional<std::int64_t>& invoice_id = *id;
                if (!invoice_id) return std::unexpected(std::string("id: unexpected NULL"));
                if (!nip) return std::unexpected(nip.error());
                if (!number) return std::unexpected(number.error());
                if (!iban) return std::unexpected(iban.error());
                add_account(entries, *invoice_id, *nip, *number, *iban);
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string("Błąd odczytu rachunków faktur (biała lista): ") + e.what());
        }
    }
    return entries;
}

InvoiceStates states_from_journal(std::span<const InvoiceAccounts> entries, const store::Journal& journal) {
    InvoiceStates states;
    for (const InvoiceAccounts& entry : entries) {
        // Looked up once per entry, since its accounts share one seller.
        const auto subjects = journal.subjects_for(entry.nip);
        const auto accounts = journal.accounts_for(entry.nip);
        std::vector<InvoiceAccountState> list;
        list.reserve(entry.accounts.size());
        for (const std::string& nrb : entry.accounts)
            list.push_back({.nrb = nrb, .state = state::derive(subjects, accounts, nrb)});
        // An assignment, so a second entry with the same id replaces the first instead of doubling
        // its accounts.
        states[entry.invoice_id] = std::move(list);
    }
    return states;
}

util::Result<InvoiceStates> invoice_states(const db::Pool& pool, std::int64_t company_id,
                                           std::span<const std::int64_t> invoice_ids) {
    // The accounts are loaded while the argument is evaluated, so that connection is no longer in
    // use when states_of asks the pool for the journal.
    return states_of(pool, company_id, load_invoice_accounts(pool, company_id, invoice_ids));
}

util::Result<std::vector<std::int64_t>> invoices_with_alert(const db::Pool& pool, std::int64_t company_id,
                                                            std::span<const ReceivedInvoice> invoices) {
    // An invoice without a checkable seller NIP has no checkable account: its accounts are not read.
    const std::vector<CheckableInvoice> checkable = checkable_invoices(invoices);
    if (checkable.empty()) return std::vector<std::int64_t>{};
    // The connection goes back before the journal takes one.
    auto accounts = [&]() -> util::Result<std::vector<CheckedAccount>> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("Błąd odczytu rachunków faktur (biała lista): " + conn.error());
        try {
            return load_accounts_of(**conn, checkable);
        } catch (const std::exception& e) {
            return std::unexpected(std::string("Błąd odczytu rachunków faktur (biała lista): ") + e.what());
        }
    }();
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    // Taken from the accounts, not from the invoices, so a seller without a valid account does not
    // widen the journal query. Repeats go in distinct_nips.
    std::vector<std::uint64_t> numbers;
    numbers.reserve(accounts->size());
    for (const CheckedAccount& account : *accounts) numbers.push_back(nip_number(checkable[account.owner].nip()));
    auto journal = store::load_searched_journal(pool, company_id, distinct_nips(std::move(numbers)));
    if (!journal) return std::unexpected(std::move(journal.error()));
    std::vector<std::int64_t> ids;
    for (const CheckedAccount& account : *accounts) {
        const CheckableInvoice& invoice = checkable[account.owner];
        // One account in the state is enough. The accounts come in invoice id order, so an invoice
        // already reported can only be the last id.
        if (!ids.empty() && ids.back() == invoice.invoice_id) continue;
        // Only a search of the subject can find an account off its list.
        const auto subjects = journal->subjects_for(invoice.nip());
        if (subjects.empty()) continue;
        if (state::derive(subjects, journal->accounts_for(invoice.nip()), account.digits()).state ==
            state::StateKind::not_listed)
            ids.push_back(invoice.invoice_id);
    }
    return ids;
}

const records::RecordSpec<InvoiceAccountState>& InvoiceAccountState::json_spec() {
    using records::field;
    // Built on the first call, once even if several threads come together; the returned reference
    // stays valid after the call.
    static const auto spec =
        records::record_spec<InvoiceAccountState>("InvoiceAccountState", field("nrb", &InvoiceAccountState::nrb),
                                                  records::flatten(&InvoiceAccountState::state));
    return spec;
}

}  // namespace fakton::whitelist
