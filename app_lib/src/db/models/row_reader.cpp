/*
 * Reads columns by name for the row mappers, from a live SQLite statement or from a copied row,
 * with the same answers. A ColumnNames registers itself for its thread and statement; NamedColumn
 * looks it up there, turns the name into a position and obtains a ColumnValue. If none is
 * registered, or it cannot answer, SQLiteCpp's own lookup is used. RowReader sits on top and turns
 * SQL NULL into an empty optional or a default. The registry and its cache are thread-local, so a
 * ColumnNames must be built, used and destroyed on one thread.
 */
#include "db/models/row_reader.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/models/row_copy.hpp"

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
    // Statements are matched by address, not by their SQL, so an entry counts only while both it
    // and its statement are alive.
    if (last_found != nullptr && last_found->statement() == &row) return last_found;
    // Newest first, so the latest registration wins if a statement has two.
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
        // The table is filled to half at most, so a probe always reaches an empty slot and ends.
        slots_.assign(kSlots, 0);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            std::size_t slot = hash(names_[i].c_str());
            while (slots_[slot] != 0 && names_[slots_[slot] - 1U] != names_[i]) slot = (slot + 1) & (kSlots - 1);
            // Of two columns of one name the later one, as SQLiteCpp's map keeps it.
            slots_[slot] = static_cast<std::uint16_t>(i + 1);
        }
    }
    // One entry for each position a read can follow, including the one past the last column; -1
    // means nothing has been learned there yet.
    follows_.assign(names_.size() + 1, -1);
    // With the registry full this object is simply not listed, and reads of its statement take the
    // slower path through SQLiteCpp.
    if (live_count < kLive) live_names[live_count++] = this;
}

ColumnNames::~ColumnNames() {
    // Without this, a later statement at the same address could match a destroyed object.
    if (last_found == this) last_found = nullptr;
    for (int i = 0; i < live_count; ++i) {
        if (live_names[i] != this) continue;
        // Closing the gap by shifting keeps the entries in order of registration, on which the
        // newest-first search relies.
        for (int j = i + 1; j < live_count; ++j) live_names[j - 1] = live_names[j];
        --live_count;
        break;
    }
}

std::size_t ColumnNames::hash(const char* column) {
    std::uint32_t h = 2166136261U;  // FNV-1a
    // The cast keeps bytes above 127 from being sign-extended; the multiplication is meant to wrap
    // at 32 bits.
    for (const char* c = column; *c != '\0'; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619U;
    // Masking works as a remainder only while kSlots is a power of two, and the probing steps wrap
    // the same way.
    return h & (kSlots - 1);
}

int ColumnNames::find(const char* column) const {
    // Remembers which column was asked for after which. If a mapper reads id (0) and then nip (2),
    // follows_[1] becomes 2, and on the next row nip is confirmed by one string comparison without
    // hashing. This changes state inside a const method, so even lookups must not run on two
    // threads at once.
    int& guess = follows_[after_];
    // A guess is always the position the table gives its name, so a match is the answer.
    if (guess >= 0 && std::strcmp(names_[static_cast<std::size_t>(guess)].c_str(), column) == 0) {
        after_ = static_cast<std::size_t>(guess) + 1;
        return guess;
    }
    const int index = lookup(column);
    // An unknown name leaves both the guess and the position as they were.
    if (index >= 0) {
        guess = index;
        after_ = static_cast<std::size_t>(index) + 1;
    }
    return index;
}

int ColumnNames::lookup(const char* column) const {
    // No table means the row was too wide for it; -1 then says "not known here", not that the
    // column is absent.
    if (slots_.empty()) return -1;
    for (std::size_t slot = hash(column);; slot = (slot + 1) & (kSlots - 1)) {
        const std::uint16_t entry = slots_[slot];
        if (entry == 0) return -1;
        if (std::strcmp(names_[entry - 1U].c_str(), column) == 0) return entry - 1;
    }
}

void ColumnNames::show(const RowCopies& rows, std::size_t row) {
    // Only the address is kept, so the copies must outlive the reads. From the first call on, this
    // object answers from copies and no longer from its statement.
    copies_ = &rows;
    copied_row_ = row;
}

bool ColumnNames::has_row() const { return copies_ != nullptr || statement_->hasRow(); }

ColumnValue ColumnNames::value(int index) const {
    if (copies_ != nullptr) return copies_->value(copied_row_, index);
    // Built at the first read, when the statement is on a row, as getColumn demands. A Column
    // refers to the statement and an index, so the same objects give the new values after each
    // step.
    if (columns_.empty()) {
        columns_.reserve(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) columns_.push_back(statement_->getColumn(static_cast<int>(i)));
    }
    return ColumnValue(columns_[static_cast<std::size_t>(index)]);
}

NamedColumn::NamedColumn(SQLite::Statement& row, const char* column) {
    if (const ColumnNames* names = live_names_of(row)) {
        int index = names->find(column);
        if (names->copied()) {
            // The stand-in has the same names, so its own map finds what the table does not
            // hold (a row too wide for it), and refuses an unknown name in its own words.
            if (index < 0) index = row.getColumnIndex(column);
            value_ = names->value(index);
            return;
        }
        // Without a current row the cached columns are not touched, so that SQLiteCpp reports the
        // error.
        if (index >= 0 && names->has_row()) {
            value_ = names->value(index);
            return;
        }
    }
    // Unknown names and rows not there are SQLiteCpp's to refuse, in its own words.
    value_ = ColumnValue(made_.emplace(row.getColumn(column)));
}

// ---------------------------------------------------------------- ColumnValue

int ColumnValue::getType() const { return live_ != nullptr ? live_->getType() : copied_->type; }

bool ColumnValue::isNull() const { return getType() == SQLITE_NULL; }

std::int64_t ColumnValue::getInt64() const {
    if (live_ != nullptr) return live_->getInt64();
    switch (copied_->type) {
        // Only a kind that differs from the stored one goes through SQLite; the common cases cost
        // no statement.
        case SQLITE_INTEGER: return copied_->integer;
        case SQLITE_NULL: return 0;
        default: return converted_integer(*copied_, bytes_);
    }
}

double ColumnValue::getDouble() const {
    if (live_ != nullptr) return live_->getDouble();
    switch (copied_->type) {
        case SQLITE_FLOAT: return copied_->real;
        // The plain cast gives what SQLite gives for an INTEGER read as a real, so no conversion
        // is needed.
        case SQLITE_INTEGER: return static_cast<double>(copied_->integer);
        case SQLITE_NULL: return 0.0;
        default: return converted_real(*copied_, bytes_);
    }
}

std::string ColumnValue::getString() const {
    if (live_ != nullptr) return live_->getString();
    switch (copied_->type) {
        case SQLITE_TEXT:
        // Built from pointer and length, so a NUL within the value does not cut it short.
        case SQLITE_BLOB: return {bytes_, copied_->size};
        case SQLITE_NULL: return {};
        default: return converted_text();
    }
}

// The pointer belongs to the copies' buffer or, for a converted number, to this ColumnValue, and
// must not be used after either has gone.
const char* ColumnValue::getText() const {
    if (live_ != nullptr) return live_->getText();
    switch (copied_->type) {
        case SQLITE_TEXT:
        case SQLITE_BLOB: return bytes_;
        case SQLITE_NULL: return "";  // SQLiteCpp's text for NULL
        default: return converted_text().c_str();
    }
}

int ColumnValue::getBytes() const {
    if (live_ != nullptr) return live_->getBytes();
    switch (copied_->type) {
        case SQLITE_TEXT:
        case SQLITE_BLOB: return static_cast<int>(copied_->size);
        case SQLITE_NULL: return 0;
        // The length of the number as text: INTEGER 120 gives 3.
        default: return static_cast<int>(converted_text().size());
    }
}

const std::string& ColumnValue::converted_text() const {
    // Kept after the first conversion, so that pointers from getText() stay valid and getBytes()
    // does not convert again. The models:: prefix is needed because this member hides the free
    // function of the same name.
    if (!converted_) converted_ = models::converted_text(*copied_, bytes_);
    return *converted_;
}

// NULL and an empty text both come back as an empty string; opt_text keeps them apart. The other
// readers that return a default work the same way.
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

// Only NULL becomes 0; a value out of range still throws from opt_i32.
std::int32_t RowReader::i32(const char* column) const { return opt_i32(column).value_or(0); }

std::optional<std::int32_t> RowReader::opt_i32(const char* column) const {
    auto wide = opt_i64(column);
    if (!wide) return std::nullopt;
    // Refuses a value that does not fit instead of cutting it: 3000000000 throws, 2147483647
    // passes.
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
    // Any number other than 0 counts as true, so 2 and -1 do as well.
    return *number != 0;
}

}  // namespace fakton::db::models
