// A payload that does not fit its record is told to people and agents in Polish: the field
// that failed, with its place in lists, the kinds of value in words, and a number typed as
// text with a comma told how JSON writes it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/models/invoice_payload.hpp"
#include "records/json_record.hpp"

namespace fakton::db::models {
namespace {

TEST(PayloadFailure, NamesTheFieldAndSaysWhatWasExpectedInPolish) {
    const auto line = [](nlohmann::json price) {
        return nlohmann::json{{"name", "A"}, {"quantity", 1}, {"unit_net_price", std::move(price)}, {"vat_rate", "23"}};
    };
    struct Case {
        nlohmann::json payload;
        std::string field;
        std::string sentence;
    };
    const std::vector<Case> cases{
        {{{"issue_date", "2026-03-01"},
          {"exchange_rate_info", {{"rate", "4,2666"}, {"date", "2026-02-27"}}},
          {"line_items", nlohmann::json::array({line(1)})}},
         "exchange_rate_info.rate",
         "Pole „exchange_rate_info.rate”: oczekiwano liczby, a podano tekst \"4,2666\" — w JSON liczbę zapisuje się "
         "bez cudzysłowu, z kropką dziesiętną: 4.2666."},
        {{{"issue_date", "2026-03-01"}, {"line_items", nlohmann::json::array({line(1), line("12,50")})}},
         "line_items[1].unit_net_price",
         "Pole „line_items[1].unit_net_price”: oczekiwano liczby, a podano tekst \"12,50\" — w JSON liczbę zapisuje "
         "się bez cudzysłowu, z kropką dziesiętną: 12.50."},
        {{{"issue_date", "2026-03-01"}, {"line_items", nlohmann::json::array({{{"quantity", 1}}})}},
         "line_items[0]",
         "Brak wymaganego pola „line_items[0].name”."},
        {{{"issue_date", nullptr}, {"line_items", nlohmann::json::array()}},
         "issue_date",
         "Pole „issue_date”: oczekiwano tekstu w cudzysłowie, a podano null."},
        {{{"issue_date", "2026-03-01"}, {"is_paid", "tak"}, {"line_items", nlohmann::json::array()}},
         "is_paid",
         "Pole „is_paid”: oczekiwano wartości true albo false, a podano tekst \"tak\"."},
        {"faktura", "", "Oczekiwano obiektu w nawiasach { }, a podano tekst \"faktura\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto read = records::read_json_value_traced<CreateInvoicePayload>(c.payload);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().field, c.field);
        EXPECT_EQ(records::polish_read_failure(read.error()), c.sentence);
        // The reader's own message stays as it was, for the window and the logs.
        EXPECT_EQ(records::read_json_value<CreateInvoicePayload>(c.payload).error(), read.error().message);
    }
}

TEST(PayloadFailure, ThePlaceInATextIsGivenAsLineAndColumn) {
    auto read = records::read_json_text_traced<CreateInvoicePayload>(
        "{\"issue_date\": \"2026-03-01\",\n \"vat_exchange_rate\": \"4,27\", \"line_items\": []}");
    ASSERT_FALSE(read);
    EXPECT_EQ(records::polish_read_failure(read.error()),
              "Pole „vat_exchange_rate”: oczekiwano liczby, a podano tekst \"4,27\" — w JSON liczbę zapisuje się bez "
              "cudzysłowu, z kropką dziesiętną: 4.27 (wiersz 2, kolumna 28).");
}

}  // namespace
}  // namespace fakton::db::models
