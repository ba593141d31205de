#pragma once

// Reads the window's id list (`list_invoice_ids`) back and holds it to the list's own rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::test {

// The ids of the list's text of fixed-width base-64 digits.
inline std::vector<std::int64_t> read_list_ids(const nlohmann::ordered_json& list) {
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto text = list.at("ids").get<std::string>();
    const auto count = list.at("count").get<std::size_t>();
    const auto width = list.at("width").get<std::size_t>();
    EXPECT_EQ(text.size(), count * width);
    std::vector<std::int64_t> ids;
    for (std::size_t r = 0; r < count && (r + 1) * width <= text.size(); ++r) {
        std::int64_t id = 0;
        for (std::size_t d = 0; d < width; ++d) {
            const auto digit = digits.find(text[r * width + d]);
            EXPECT_NE(digit, std::string_view::npos) << text.substr(r * width, width);
            id = id * 64 + static_cast<std::int64_t>(digit);
        }
        ids.push_back(id);
    }
    return ids;
}

// "YYYY-MM" of a month date as the page groups rows by it.
inline nlohmann::ordered_json month_key(const nlohmann::ordered_json& date) {
    if (!date.is_string()) return nullptr;
    const auto text = date.get<std::string>();
    if (text.size() < 7 || text[4] != '-') return nullptr;
    for (const std::size_t at : {0U, 1U, 2U, 3U, 5U, 6U})
        if (text[at] < '0' || text[at] > '9') return nullptr;
    return text.substr(0, 7);
}

// The id list names the list's rows in their order, with each row's direction, the month runs
// and the rows whose codes do not read (an object in place of a code).
inline void expect_ids_are_the_lists_rows(const nlohmann::ordered_json& list, const nlohmann::ordered_json& rows) {
    ASSERT_EQ(list.at("count"), rows.size());
    const auto ids = read_list_ids(list);
    ASSERT_EQ(ids.size(), rows.size());
    const auto directions = list.at("directions").get<std::string>();
    ASSERT_EQ(directions.size(), rows.size());
    nlohmann::ordered_json months = nlohmann::ordered_json::array();
    nlohmann::ordered_json unreadable = nlohmann::ordered_json::array();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        ASSERT_EQ(ids[r], row.at("id").get<std::int64_t>()) << "at row " << r;
        const auto& direction = row.at("direction");
        const char code = direction == "issued" ? 'i' : direction == "received" ? 'r' : '?';
        EXPECT_EQ(directions[r], code) << "at row " << r;
        const auto month = month_key(row.at("month_assignment_date"));
        if (!months.empty() && months.back()[0] == month)
            months.back()[1] = months.back()[1].get<std::int64_t>() + 1;
        else
            months.push_back({month, 1});
        bool readable = true;
        for (const char* field : {"direction", "invoice_type", "ksef_status", "document_kind", "proforma_status"})
            if (row.contains(field) && row.at(field).is_object()) readable = false;
        if (!readable) unreadable.push_back(ids[r]);
    }
    EXPECT_EQ(list.at("months"), months);
    EXPECT_EQ(list.at("unreadable"), unreadable);
}

}  // namespace fakton::test
