// The members of a backup read as they arrive, against the same member read whole: an object
// of arrays (the synchronisation state) and an array of records (bank accounts), fed in
// chunks of a size the input picks. Whatever the whole reader accepts, the streamed reading
// accepts too and keeps the same rows, in the same order; anything else must just not crash.
#include "fuzz.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "backup/backup_archive.hpp"
#include "backup/record_member.hpp"
#include "backup/text_sizes.hpp"
#include "db/models/bank_account.hpp"
#include "records/json_record.hpp"
#include "util/text_util.hpp"

namespace {

namespace b = fakton::backup;

b::Spool spool() {
    auto opened = b::Spool::open(std::filesystem::temp_directory_path());
    if (!opened) std::abort();
    return std::move(*opened);
}

template <class Member>
void feed(Member& member, std::string_view text, std::size_t chunk) {
    member.begin();
    for (std::size_t at = 0; at < text.size(); at += chunk) member.write(text.substr(at, chunk));
    member.end();
}

template <class Row>
void expect_rows(b::RecordArray<Row>& streamed, const std::vector<Row>& whole) {
    if (streamed.size() != whole.size()) std::abort();
    for (std::size_t n = 0; n < whole.size(); ++n) {
        auto row = streamed.read(n);
        if (!row || !(*row == whole[n])) std::abort();
    }
}

}  // namespace

void fuzz_one(std::string_view input) {
    if (input.empty()) return;
    const std::size_t chunk = 1 + static_cast<unsigned char>(input.front()) % 16;
    const std::string_view text = input.substr(1);
    // Texts the streamed reading refuses on purpose, before any record: not UTF-8, or a text
    // beyond what a field may hold.
    const bool checked = fakton::util::text_util::is_valid_utf8(text) && b::check_text_sizes(text).has_value();

    using State = b::SyncStateExport;
    b::RecordPair<State, b::SyncStateRow, b::SyncedNumberRow> state(b::kSyncStateMember, "x", spool(), spool(),
                                                                    &State::sync_state, &State::synced_numbers);
    feed(state, text, chunk);
    if (auto whole = fakton::records::read_json_text<State>(text, text.size() + 1); whole && checked) {
        if (state.parse_error() || state.read_error()) std::abort();
        expect_rows(state.first(), whole->sync_state);
        expect_rows(state.second(), whole->synced_numbers);
    }

    b::RecordArray<fakton::db::models::BankAccount> accounts(spool(), b::kBankAccountsMember, "x");
    feed(accounts, text, chunk);
    if (auto whole = fakton::records::read_json_text<std::vector<fakton::db::models::BankAccount>>(text, text.size() + 1);
        whole && checked) {
        if (accounts.parse_error() || accounts.read_error()) std::abort();
        expect_rows(accounts, *whole);
    }
}
