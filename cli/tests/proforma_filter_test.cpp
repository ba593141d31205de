// The pro-forma list's status filter: matching rows kept in order, rows without a status or
// with one this version cannot read dropped, the unreadable ones named in the log.

#include <gtest/gtest.h>

#include "cli/line_items.hpp"

namespace fakton::test {
namespace {

using db::models::InvoiceListItem;
using records::ProformaStatus;

// Builds list rows in memory, passes them through retain_proformas_with_status and checks both the
// ids that remain and the exact notice on standard error. `row` makes a row from an id and a
// decoded status, and `ids` reduces the result to numbers that can be compared. No database takes
// part.
InvoiceListItem row(std::int64_t id, records::Decoded<std::optional<ProformaStatus>> status) {
    InvoiceListItem item;
    item.id = id;
    item.proforma_status = std::move(status);
    return item;
}

// Keeps the order of the rows, so comparing the result also checks that the filter does not
// reorder.
std::vector<std::int64_t> ids(const std::vector<InvoiceListItem>& rows) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(ProformaStatusFilter, KeepsMatchesAndNamesUnreadableRows) {
    // Rows 4 and 9 have a status that cannot be read, row 5 has none. None of the three is ever
    // kept, but the notice counts only 4 and 9.
    const std::vector<InvoiceListItem> rows{
        row(1, std::optional(ProformaStatus::pending)),  row(2, std::optional(ProformaStatus::cancelled)),
        row(4, records::Unreadable{"archived"}),         row(3, std::optional(ProformaStatus::pending)),
        row(5, std::optional<ProformaStatus>()),         row(9, records::Unreadable{"x"}),
        row(6, std::optional(ProformaStatus::realized)),
    };
    struct Case {
        ProformaStatus status;
        std::vector<std::int64_t> kept;
    };
    for (const Case& c : {Case{ProformaStatus::pending, {1, 3}}, Case{ProformaStatus::cancelled, {2}},
                          Case{ProformaStatus::realized, {6}}}) {
        testing::internal::CaptureStderr();
        // The filter works in place, so each case needs a fresh copy.
        auto filtered = rows;
        cli::line_items::retain_proformas_with_status(filtered, c.status);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ids(filtered), c.kept);
        // The user's notice on the terminal, whatever the log level.
        EXPECT_EQ(told,
                  "Filtr statusu pominął 2 pro-form(y), których statusu ta wersja nie odczytuje (id: [4, 9]). Pełną "
                  "listę pokaże to samo wywołanie bez filtra statusu.\n");
    }

    // One capture spans both calls: neither a fully readable list nor an empty one may cause a
    // notice.
    testing::internal::CaptureStderr();
    std::vector<InvoiceListItem> readable{row(1, std::optional(ProformaStatus::pending))};
    cli::line_items::retain_proformas_with_status(readable, ProformaStatus::pending);
    EXPECT_EQ(ids(readable), (std::vector<std::int64_t>{1}));
    std::vector<InvoiceListItem> empty;
    cli::line_items::retain_proformas_with_status(empty, ProformaStatus::pending);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace fakton::test
