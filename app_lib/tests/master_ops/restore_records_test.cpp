// The tolerant record readers of a restore and the sentences their corrections become.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/backup_warnings.hpp"

namespace fakton::commands {
namespace {

using nlohmann::json;

// Keeps an absent text apart from an empty one: absent becomes JSON null, which the tables write
// as nullptr.
json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// One read per record, every record through the same reader, then the collector's sentences.
struct ReadCase {
    const char* name;
    // Decides the words that open each grouped sentence, such as "Produkty:" or "Kontrahenci:".
    commands::RestoreSection section;
    std::vector<const char*> records;
    // Wraps its result in json so that readers of numbers, flags, texts and lists fit one table.
    std::function<json(commands::RestoreRecord&)> read;
    std::vector<json> values;  // what the reader gave, per record
    std::vector<std::string> messages;
};

// Sends all records of a case through one collector, because like defects merge only inside the
// same collector. The values go to the out parameter and the sentences are returned.
std::vector<std::string> run(const ReadCase& c, std::vector<json>& values) {
    commands::RestoreWarnings warnings;
    for (const char* text : c.records) {
        const json record = json::parse(text);
        // The label is taken from the record before anything is read, so even a record without a
        // usable name can be pointed at in a sentence.
        commands::RestoreRecord reader(commands::RestoreRecord::label_of(record), record, warnings, c.section);
        values.push_back(c.read(reader));
    }
    // Called on an rvalue: turning the collector into sentences uses it up, so it has to be the
    // last step.
    return std::move(warnings).into_messages();
}

// An archive may make every one of its millions of records defective: what the collector keeps
// stays small, the sentences still say how many.
TEST(RestoreWarnings, KeepFewNamesOfAGroupAndFewSentencesAndCountTheRest) {
    commands::RestoreWarnings warnings;
    // A thousand equal corrections differ in the name alone and so form one group: P0 to P4 are
    // written out and the remaining 1000 - 5 = 995 are counted.
    for (int n = 0; n < 1000; ++n)
        warnings.record(commands::RestoreSection::Products, "is_active", commands::Problem::Missing, "aplikacja przyjęła \"tak\"",
                        "\"P" + std::to_string(n) + "\"");
    // Three more than the limit, so exactly three plain sentences have to be left out and counted
    // in the closing one.
    const std::size_t pushed = commands::RestoreWarnings::kMaxSentences + 3;
    for (std::size_t n = 0; n < pushed; ++n) warnings.push("Zdanie " + std::to_string(n) + ".");
    const auto messages = std::move(warnings).into_messages();
    // One group, the plain sentences up to the limit, and the closing count. The group takes no
    // place from the plain sentences. The check must stop the test on failure, since an index
    // below relies on this size.
    ASSERT_EQ(messages.size(), 1 + commands::RestoreWarnings::kMaxSentences + 1);
    EXPECT_EQ(messages.front(), "Produkty: w kopii brakuje pola \"aktywny\" (is_active), aplikacja przyjęła \"tak\". "
                                "Dotyczy (1000): \"P0\", \"P1\", \"P2\", \"P3\", \"P4\" i jeszcze 995.");
    // The group holds index 0, so plain sentence n sits at n + 1 and the last one kept,
    // kMaxSentences - 1, lands at kMaxSentences.
    EXPECT_EQ(messages[commands::RestoreWarnings::kMaxSentences],
              "Zdanie " + std::to_string(commands::RestoreWarnings::kMaxSentences - 1) + ".");
    EXPECT_EQ(messages.back(), "Aplikacja zapisała w dzienniku programu jeszcze 3 ostrzeżeń o przywróconych danych.");
}

TEST(RestoreRecord, ReadersSubstituteAndGroupTheirCorrections) {
    // The second argument says whether the key may be absent without a warning; false means its
    // absence is reported. Then come the substitute, 1, and the accepted range, which 0 falls
    // below.
    const auto interval = [](commands::RestoreRecord& r) {
        return json(r.integer("interval_value", false, 1, {1, 2147483647}));
    };
    const auto price = [](commands::RestoreRecord& r) { return json(r.number("unit_net_price", false, 0.0)); };
    // Corrections share a sentence when section, field, kind of defect and substitute agree;
    // otherwise they split. Prices show it: EUR gives "0 EUR", while PLN and a blank currency both
    // give "0 zł" and merge, and a missing price stays apart from an invalid one. The copy's value
    // is quoted after the name only for invalid values, as there is nothing to quote for absent,
    // null or blank ones. That quote is the value's JSON text, so 2.0 keeps its fraction and a cut
    // list still shows its opening bracket and quote mark.
    const std::vector<ReadCase> cases{
        {"absent and null are two entries",
         commands::RestoreSection::Recurring,
         {R"({"name": "A"})", R"({"name": "B", "interval_value": null})", R"({"name": "C", "interval_value": 3})"},
         interval,
         {1, 1, 3},
         {"Faktury cykliczne: w kopii brakuje pola \"co ile okresów\" (interval_value), aplikacja przyjęła 1. "
          "Dotyczy: \"A\".",
          "Faktury cykliczne: pole \"co ile okresów\" (interval_value) w kopii jest puste, aplikacja przyjęła 1. "
          "Dotyczy: \"B\"."}},
        {"a whole float and an out-of-range value are invalid, with the copy's value",
         commands::RestoreSection::Recurring,
         {R"({"name": "A", "interval_value": 2.0})", R"({"id": 7, "interval_value": 0})"},
         interval,
         {1, 1},
         {"Faktury cykliczne: pole \"co ile okresów\" (interval_value) w kopii ma nieprawidłową wartość, aplikacja "
          "przyjęła 1. Dotyczy: \"A\" (w kopii: 2.0), bez nazwy (id 7) (w kopii: 0)."}},
        {"six like defects: five names and the rest counted",
         commands::RestoreSection::Products,
         {R"({"name": "P1"})", R"({"name": "P2"})", R"({"name": "P3"})", R"({"name": "P4"})", R"({"name": "P5"})",
          R"({"name": "P6"})"},
         [](commands::RestoreRecord& r) { return json(r.flag("is_active", false, true)); },
         {true, true, true, true, true, true},
         {"Produkty: w kopii brakuje pola \"aktywny\" (is_active), aplikacja przyjęła \"tak\". Dotyczy (6): \"P1\", "
          "\"P2\", \"P3\", \"P4\", \"P5\" i jeszcze 1."}},
        {"an optional flag: silent when absent, empty when null",
         commands::RestoreSection::Contractors,
         {R"({"name": "K1"})", R"({"name": "K2", "is_jst": null})"},
         [](commands::RestoreRecord& r) { return json(r.flag("is_jst", true, false)); },
         {false, false},
         {"Kontrahenci: pole \"jednostka samorządu terytorialnego (JST)\" (is_jst) w kopii jest puste, aplikacja "
          "przyjęła \"nie\". Dotyczy: \"K2\"."}},
        {"a blank text is empty and quotes no copy",
         commands::RestoreSection::Templates,
         {R"({"name": "  Szablon  ", "currency_code": "   "})"},
         [](commands::RestoreRecord& r) { return json(r.text("currency_code", false, "PLN")); },
         {"PLN"},
         {"Szablony faktur: pole \"waluta\" (currency_code) w kopii jest puste, aplikacja przyjęła PLN. Dotyczy: "
          "\"Szablon\"."}},
        {"money is described in the record's currency, zł for PLN, blank or none",
         commands::RestoreSection::Products,
         {R"({"name": "E", "currency_code": " EUR ", "unit_net_price": "x"})",
          R"({"name": "P", "currency_code": "PLN", "unit_net_price": "x"})",
          R"({"name": "B", "currency_code": " ", "unit_net_price": "x"})", R"({"name": "N"})"},
         price,
         {0.0, 0.0, 0.0, 0.0},
         {"Produkty: pole \"cena netto\" (unit_net_price) w kopii ma nieprawidłową wartość, aplikacja przyjęła 0 EUR. "
          "Dotyczy: \"E\" (w kopii: \"x\").",
          "Produkty: pole \"cena netto\" (unit_net_price) w kopii ma nieprawidłową wartość, aplikacja przyjęła 0 zł. "
          "Dotyczy: \"P\" (w kopii: \"x\"), \"B\" (w kopii: \"x\").",
          "Produkty: w kopii brakuje pola \"cena netto\" (unit_net_price), aplikacja przyjęła 0 zł. Dotyczy: \"N\"."}},
        {"a long copy value is cut at 40 characters",
         commands::RestoreSection::Products,
         {R"({"name": "L", "unit": ["ąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąą"]})"},
         [](commands::RestoreRecord& r) { return or_null(r.opt_text("unit")); },
         {nullptr},
         {"Produkty: pole \"jednostka\" (unit) w kopii ma nieprawidłową wartość, aplikacja zostawiła pole puste. "
          "Dotyczy: \"L\" (w kopii: [\"ąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąą…)."}},
        {"a choice default is described by its label",
         commands::RestoreSection::Contractors,
         {R"({"name": "F", "email_language": "EN"})", R"({"name": "G"})"},
         [](commands::RestoreRecord& r) {
             // The predicate accepts the exact code "pl", so "EN" is replaced and reported. The
             // second record lacks the key, which is optional here, and gets the same default
             // without a sentence.
             return json(r.choice("email_language", true, "pl", [](std::string_view c) { return c == "pl"; }));
         },
         {"pl", "pl"},
         {"Kontrahenci: pole \"język wiadomości e-mail\" (email_language) w kopii ma nieprawidłową wartość, aplikacja "
          "przyjęła \"polski\". Dotyczy: \"F\" (w kopii: \"EN\")."}},
        {"an absent list restores the record without any",
         commands::RestoreSection::Templates,
         {R"({"id": 4})", R"({})"},
         [](commands::RestoreRecord& r) { return json(r.list("line_items", false).size()); },
         {0, 0},
         {"Szablony faktur: w kopii brakuje pola \"pozycje faktury\" (line_items), aplikacja przywróciła szablon bez "
          "pozycji. Dotyczy: bez nazwy (id 4), bez nazwy (id null)."}},
        {"a key outside the field table is named bare",
         commands::RestoreSection::Products,
         {R"({"name": "X", "colour": 5})"},
         [](commands::RestoreRecord& r) { return or_null(r.opt_text("colour")); },
         {nullptr},
         {"Produkty: pole \"colour\" w kopii ma nieprawidłową wartość, aplikacja zostawiła pole puste. Dotyczy: "
          "\"X\" (w kopii: 5)."}},
    };
    for (const auto& c : cases) {
        // New for each case, as run appends to it.
        std::vector<json> values;
        // Has to come before the comparison of values, because this call is what fills them.
        EXPECT_EQ(run(c, values), c.messages) << c.name;
        EXPECT_EQ(values, c.values) << c.name;
    }
}

// A group is placed where its first defect occurred, and later ones join it there. The defect of B
// arrives after the plain sentence but is still told in the first message.
TEST(RestoreRecord, PlainMessagesKeepTheirPlaceAndGroupsTheirFirst) {
    commands::RestoreWarnings warnings;
    const json a = json::parse(R"({"name": "A"})");
    const json b = json::parse(R"({"name": "B"})");
    // The reader is a temporary that ends with this statement, so what the later sentence needs
    // must already be in the collector by then.
    commands::RestoreRecord(commands::RestoreRecord::label_of(a), a, warnings, commands::RestoreSection::Products)
        .flag("is_active", false, true);
    // Pushed between two like defects on purpose: if groups were written at their latest defect,
    // this sentence would come first.
    warnings.push("Zdanie.");
    commands::RestoreRecord(commands::RestoreRecord::label_of(b), b, warnings, commands::RestoreSection::Products)
        .flag("is_active", false, true);
    const auto messages = std::move(warnings).into_messages();
    // Stops the test on failure, since both messages are indexed below.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].ends_with("Dotyczy: \"A\", \"B\".")) << messages[0];
    EXPECT_EQ(messages[1], "Zdanie.");
}

TEST(RestoreRecord, HelperTexts) {
    EXPECT_EQ(decimal(json(5)), "5");
    EXPECT_EQ(decimal(json(-3)), "-3");
    // Two digits after a decimal comma, unless the value is whole: 12.5 gives "12,50", but 2.0
    // gives "2" just like an integer would.
    EXPECT_EQ(decimal(json(12.5)), "12,50");
    EXPECT_EQ(decimal(json(0.333)), "0,33");
    EXPECT_EQ(decimal(json(2.0)), "2");
    // The limit counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so a
    // byte limit of 3 would cut the second one in half.
    EXPECT_EQ(commands::shorten("żółć", 3), "żół…");
    // A text exactly at the limit comes back unchanged; the ellipsis appears only when something
    // was cut.
    EXPECT_EQ(commands::shorten("żółć", 4), "żółć");
    EXPECT_EQ(field_name("payment_days"), "\"termin płatności (dni)\" (payment_days)");
    // Without a label to show, the key itself is quoted and not repeated in brackets.
    EXPECT_EQ(field_name("colour"), "\"colour\"");
    // The parser's "missing field" text is recognised and its key turned into the label; other
    // parser texts are quoted as they are, up to 120 characters.
    EXPECT_EQ(commands::describe_item_error("missing field `quantity`"), "brak pola \"ilość\" (quantity)");
    EXPECT_EQ(commands::describe_item_error("invalid type: string \"x\", expected f64"),
              "nieprawidłowa wartość (invalid type: string \"x\", expected f64)");
    EXPECT_EQ(commands::describe_item_error(std::string(200, 'x')),
              "nieprawidłowa wartość (" + std::string(120, 'x') + "…)");
    // A name of spaces counts as no name, so the id has to identify the record.
    EXPECT_EQ(commands::RestoreRecord::label_of(json::parse(R"({"name": "  ", "id": 12})")), "bez nazwy (id 12)");
    // Pins the end of the field table: an entry added after "status" fails here.
    EXPECT_EQ(commands::RESTORE_FIELDS.back().key, "status");
    // The key and the spacing-free form are part of what is checked, so renaming the report's
    // field breaks this line.
    EXPECT_EQ(records::write_json_compact(commands::ImportDataReport{{"a"}}), R"({"warnings":["a"]})");
}

}  // namespace
}  // namespace fakton::commands
