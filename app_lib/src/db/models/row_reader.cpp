#include "db/models/row_reader.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

namespace fakton::db::models {

namespace {

// The ColumnNames alive on this thread; a mapping loop holds a few at once (a statement per
// table stepped alongside). More than that are left to SQLiteCpp's map.
constexpr int kLive = 16;
thread_local const ColumnNames* live_names[kLive];
thread_local int live_count = 0;
// The one found last: a mapper reads a row's columns one after another.
thread_local const ColumnNames* last_found = nullptr;

const ColumnNames* live_names_of(const SQLite::Statement& row) {
    if (last_found != nullptr && last_found->statement() == &row) return last_found;
    for (int i = live_count - 1; i >= 0; --i) {
        if (live_names[i]->statement() != &row) continue;
        last_found = live_names[i];
        return last_found;
    }
    return nullptr;
}

}  // namespace

ColumnNames::ColumnNames(const SQLite::Statement& statement) : statement_(&statement) {
    const int count = statement.getColumnCount();
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names_.emplace_back(statement.getColumnName(i));
    // Wider rows than the table holds are looked up by SQLiteCpp's map alone.
    if (names_.size() * 2 <= kSlots) {
        slots_.assign(kSlots, 0);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            std::size_t slot = hash(names_[i].c_str());
            while (slots_[slot] != 0 && names_[slots_[slot] - 1U] != names_[i]) slot = (slot + 1) & (kSlots - 1);
            // Of two columns of one name the later one, as SQLiteCpp's map keeps it.
            slots_[slot] = static_cast<std::uint16_t>(i + 1);
        }
    }
    follows_.assign(names_.size() + 1, -1);
    if (live_count < kLive) live_names[live_count++] = this;
}

ColumnNames::~ColumnNames() {
    if (last_found == this) last_found = nullptr;
    for (int i = 0; i < live_count; ++i) {
        if (live_names[i] != this) continue;
        for (int j = i + 1; j < live_count; ++j) live_names[j - 1] = live_names[j];
        --live_count;
        break;
    }
}

std::size_t ColumnNames::hash(const char* column) {
    std::uint32_t h = 2166136261U;  // FNV-1a
    for (const char* c = column; *c != '\0'; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619U;
    return h & (kSlots - 1);
}

int ColumnNames::find(const char* column) const {
    int& guess = follows_[after_];
    // A guess is always the position the table gives its name, so a match is the answer.
    if (guess >= 0 && std::strcmp(names_[static_cast<std::size_t>(guess)].c_str(), column) == 0) {
        after_ = static_cast<std::size_t>(guess) + 1;
        return guess;
    }
    const int index = lookup(column);
    if (index >= 0) {
        guess = index;
        after_ = static_cast<std::size_t>(index) + 1;
    }
    return index;
}

int ColumnNames::lookup(const char* column) const {
    if (slots_.empty()) return -1;
    for (std::size_t slot = hash(column);; slot = (slot + 1) & (kSlots - 1)) {
        const std::uint16_t entry = slots_[slot];
        if (entry == 0) return -1;
        if (std::strcmp(names_[entry - 1U].c_str(), column) == 0) return entry - 1;
    }
}

const SQLite::Column* ColumnNames::column(int index) const {
    if (!statement_->hasRow()) return nullptr;
    if (columns_.empty()) {
        columns_.reserve(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) columns_.push_back(statement_->getColumn(static_cast<int>(i)));
    }
    return &columns_[static_cast<std::size_t>(index)];
}

NamedColumn::NamedColumn(SQLite::Statement& row, const char* column) {
    if (const ColumnNames* names = live_names_of(row)) {
        const int index = names->find(column);
        if (index >= 0) column_ = names->column(index);
        if (column_ != nullptr) return;
    }
    // Unknown names and rows not there are SQLiteCpp's to refuse, in its own words.
    column_ = &made_.emplace(row.getColumn(column));
}

SQLite::Column named_column(SQLite::Statement& row, const char* column) { return *NamedColumn(row, column); }

std::string RowReader::text(const char* column) const {
    return opt_text(column).value_or(std::string());
}

std::optional<std::string> RowReader::opt_text(const char* column) const {
    const NamedColumn value(*row_, column);
    if (value->isNull()) return std::nullopt;
    return value->getString();
}

std::int64_t RowReader::i64(const char* column) const { return opt_i64(column).value_or(0); }

std::optional<std::int64_t> RowReader::opt_i64(const char* column) const {
    const NamedColumn value(*row_, column);
    if (value->isNull()) return std::nullopt;
    return value->getInt64();
}

std::int32_t RowReader::i32(const char* column) const { return opt_i32(column).value_or(0); }

std::optional<std::int32_t> RowReader::opt_i32(const char* column) const {
    auto wide = opt_i64(column);
    if (!wide) return std::nullopt;
    if (!std::in_range<std::int32_t>(*wide))
        throw std::out_of_range("wartość kolumny " + std::string(column) + " poza zakresem: " + std::to_string(*wide));
    return static_cast<std::int32_t>(*wide);
}

double RowReader::f64(const char* column) const { return opt_f64(column).value_or(0.0); }

std::optional<double> RowReader::opt_f64(const char* column) const {
    const NamedColumn value(*row_, column);
    if (value->isNull()) return std::nullopt;
    return value->getDouble();
}

bool RowReader::flag(const char* column) const { return opt_flag(column).value_or(false); }

std::optional<bool> RowReader::opt_flag(const char* column) const {
    auto number = opt_i64(column);
    if (!number) return std::nullopt;
    return *number != 0;
}

}  // namespace fakton::db::models
