/*
 * Pairs each record's JSON keys with its members in a `json_spec()`, so a test needs only the
 * record type to read and write it. A table row goes through `via_value`, which parses the input
 * into a tree first, or `via_text`, which hands over the raw text. `outcome` turns either result
 * into one string, and `run_cases` compares that with the row's expected string.
 */
#pragma once

// Records and helpers the JSON record tests share: one probe per field kind, a record with
// every kind and input rule, and a table runner that holds success and failure alike.

#include "records/json_record.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::db::models::json_record_fixtures {

// One field under the key "v": the probe for each field kind.
template <class T>
struct One {
    T v{};
    bool operator==(const One&) const = default;
    static const auto& json_spec() {
        // Built on the first call and kept for the whole run, so the returned reference stays
        // valid.
        static const auto spec = records::json_record<One>("One", records::field("v", &One::v));
        return spec;
    }
};

struct Address {
    std::string city;
    std::optional<std::string> street;
    bool operator==(const Address&) const = default;
    static const auto& json_spec() {
        static const auto spec = records::json_record<Address>("Address", records::field("city", &Address::city),
                                                               records::field("street", &Address::street));
        return spec;
    }
};

// Every field kind and input rule.
struct Sample {
    std::int64_t id = 0;
    std::int32_t count = 0;
    double amount = 0.0;
    bool active = false;
    std::string name;
    records::KsefStatus status = records::KsefStatus::draft;
    std::optional<std::string> note;
    std::optional<records::ProformaStatus> proforma;
    records::EmailLanguage language = records::EmailLanguage::pl;  // the JSON default differs on purpose
    std::vector<std::string> tags;
    std::optional<std::int64_t> parent_id;
    Address address;
    std::vector<Address> branches;
    bool operator==(const Sample&) const = default;

    static const auto& json_spec() {
        // The order here is the contract the tests rely on: it sets the order of written keys, the
        // positions in array input and which missing field is named first. `address` is position
        // 11 counted from 0 and there are 13 fields, numbers that expected messages repeat, so
        // adding or moving a field changes them.
        static const auto spec = records::json_record<Sample>(  //
            "Sample",                                           //
            records::field("id", &Sample::id),                  //
            records::field("count", &Sample::count),            //
            records::field("amount", &Sample::amount),          //
            records::field("active", &Sample::active),          //
            records::field("name", &Sample::name),              //
            records::field("status", &Sample::status),          //
            records::field("note", &Sample::note),              //
            records::field("proforma", &Sample::proforma),      //
            records::field("language", &Sample::language).or_default(records::EmailLanguage::en),
            records::field("tags", &Sample::tags).or_default(),            //
            records::field("parent_id", &Sample::parent_id).or_default(),  //
            records::field("address", &Sample::address),                   //
            records::field("branches", &Sample::branches).or_default());
        return spec;
    }
};

// A flattened record, an alias and a field left out when empty.
struct Wrapper {
    Address address;
    std::string label;
    std::vector<std::string> warnings;
    bool operator==(const Wrapper&) const = default;
    static const auto& json_spec() {
        // `city` and `street` sit beside `label` instead of under an `address` key. The alias
        // counts for reading only; output says `label`. `warnings` needs its default because an
        // empty list is not written, and reading that output back would otherwise miss the key.
        static const auto spec = records::json_record<Wrapper>(
            "Wrapper", records::flatten(&Wrapper::address), records::field("label", &Wrapper::label).alias("title"),
            records::field("warnings", &Wrapper::warnings).or_default().skip_if([](const std::vector<std::string>& w) {
                return w.empty();
            }));
        return spec;
    }
};

inline Sample sample() {
    Sample s;
    s.id = 7;
    // `note` and `parent_id` stay empty, so the written forms show them as null.
    s.count = -3;
    s.amount = 100.0;
    s.active = true;
    s.name = "Zażółć \"gęślą\"\n";
    s.status = records::KsefStatus::accepted;
    s.proforma = records::ProformaStatus::realized;
    s.language = records::EmailLanguage::de;
    s.tags = {"a", "b"};
    s.address = {"Kraków", std::nullopt};
    s.branches = {{"Gdańsk", "Długa 1"}};
    return s;
}

// "ok <compact output>" or "error <message>", so one table holds both outcomes.
template <class T>
std::string outcome(const util::Result<T>& result) {
    // A record that was read is written again, so a row also shows filled defaults and resolved
    // aliases.
    return result ? "ok " + records::write_json_compact(*result) : "error " + result.error();
}
template <class T>
std::string via_value(std::string_view input) {
    // Malformed JSON throws here, before the record reader runs, so rows for this reader need
    // well-formed input. Its errors carry no line or column.
    return outcome(records::read_json_value<T>(nlohmann::json::parse(input)));
}
template <class T>
std::string via_text(std::string_view input) {
    return outcome(records::read_json_text<T>(input));
}

struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* expected;
};

inline void run_cases(const std::vector<Case>& cases) {
    // A failed row does not stop the ones after it.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

}  // namespace fakton::db::models::json_record_fixtures
