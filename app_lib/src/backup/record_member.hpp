#pragma once

// The members of a backup archive whose records are read by their record readers alone: an
// array of records (bank accounts, UPO data, the legacy receipts) and an object of two such
// arrays (the invoice links, the synchronisation state, the whitelist journal), read as they
// arrive (backup/array_member, backup/object_member) and kept until the transaction writes
// them one by one; of records with an id, the ids stay in memory, as the writing must know
// them beforehand.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/array_member.hpp"
#include "backup/object_member.hpp"
#include "backup/spool.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::backup {

template <class Record>
class RecordArray : public StoredArrayMember<Record> {
public:
    // The records kept parsed: a few, the rest are read again from the spool.
    static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

    RecordArray(Spool spool, std::string_view member, std::string_view invalid, std::size_t keep_bytes = kKeepBytes)
        : StoredArrayMember<Record>(member, invalid, std::move(spool), keep_bytes) {}
    ~RecordArray() override { this->stop_workers(); }

    // The ids of the records, in archive order (none for records without one).
    [[nodiscard]] const std::vector<std::int64_t>& ids() const { return ids_; }
    // The same, handed over once, for the writing.
    [[nodiscard]] std::vector<std::int64_t> take_ids() { return std::exchange(ids_, {}); }

    // Records read elsewhere, kept as the stream keeps them.
    util::Result<void> add_all(std::vector<Record> records) {
        if (!this->cleared_) return this->cleared_;
        for (Record& record : records) {
            const std::string text = records::write_json_compact(record);
            if (auto kept = keep(std::move(record), text); !kept) return kept;
        }
        return {};
    }

    // Hands each record over in archive order (so once only), until `write` fails; a record
    // that cannot be read again from the spool fails with the spool's text.
    util::Result<void> each(const std::function<util::Result<void>(const Record&)>& write) {
        for (std::size_t n = 0; n < this->size(); ++n) {
            auto record = this->read(n);
            if (!record) return std::unexpected(std::move(record.error()));
            if (auto written = write(*record); !written) return written;
        }
        return {};
    }

private:
    struct Parsed final : ArrayMember::Parsed {
        Record record;
    };

    void reset() override {
        StoredArrayMember<Record>::reset();
        ids_.clear();
    }

    [[nodiscard]] util::Result<std::unique_ptr<ArrayMember::Parsed>> parse(std::string_view text,
                                                                           const TextRelease& release) const override {
        auto record = read_record_text<Record>(text, expected_values(text), release);
        if (!record) return std::unexpected(std::move(record.error()));
        auto out = std::make_unique<Parsed>();
        out->record = std::move(*record);
        return out;
    }

    util::Result<void> accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) override {
        if (!this->cleared_) return this->cleared_;
        return keep(std::move(static_cast<Parsed&>(*parsed).record), text);
    }

    util::Result<void> whole(std::string_view text) override {
        auto all = records::read_json_text<std::vector<Record>>(text, text.size() + 1);
        if (!all) return std::unexpected(std::move(all.error()));
        return add_all(std::move(*all));
    }

    util::Result<void> keep(Record record, std::string_view text) {
        if constexpr (requires { { record.id } -> std::convertible_to<std::int64_t>; }) ids_.push_back(record.id);
        return this->store_.add(std::move(record), text);
    }

    std::vector<std::int64_t> ids_;
};

// `Export`: the record of the whole member, whose two fields, in their order, are the arrays
// `first` and `second`.
template <class Export, class First, class Second>
class RecordPair final : public ObjectMember {
public:
    RecordPair(std::string_view member, std::string_view invalid, Spool first, Spool second,
               std::vector<First> Export::* first_field, std::vector<Second> Export::* second_field)
        : RecordPair(std::make_unique<RecordArray<First>>(std::move(first), member, invalid),
                     std::make_unique<RecordArray<Second>>(std::move(second), member, invalid), member, invalid,
                     first_field, second_field) {}

    [[nodiscard]] RecordArray<First>& first() { return *first_; }
    [[nodiscard]] RecordArray<Second>& second() { return *second_; }
    [[nodiscard]] const RecordArray<First>& first() const { return *first_; }
    [[nodiscard]] const RecordArray<Second>& second() const { return *second_; }

private:
    RecordPair(std::unique_ptr<RecordArray<First>> first, std::unique_ptr<RecordArray<Second>> second,
               std::string_view member, std::string_view invalid, std::vector<First> Export::* first_field,
               std::vector<Second> Export::* second_field)
        : ObjectMember(member, invalid, Export::json_spec().shape(), {first.get(), second.get()}),
          first_(std::move(first)), second_(std::move(second)), first_field_(first_field),
          second_field_(second_field) {}

    util::Result<void> whole(std::string_view text) override {
        auto all = records::read_json_text<Export>(text, text.size() + 1);
        if (!all) return std::unexpected(std::move(all.error()));
        if (auto kept = first_->add_all(std::move(*all.*first_field_)); !kept) return kept;
        return second_->add_all(std::move(*all.*second_field_));
    }

    std::unique_ptr<RecordArray<First>> first_;
    std::unique_ptr<RecordArray<Second>> second_;
    std::vector<First> Export::* first_field_;
    std::vector<Second> Export::* second_field_;
};

}  // namespace fakton::backup
