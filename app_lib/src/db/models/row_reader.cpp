#include "db/models/row_reader.hpp"

#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

namespace fakton::db::models {

std::string RowReader::text(const char* column) const {
    return opt_text(column).value_or(std::string());
}

std::optional<std::string> RowReader::opt_text(const char* column) const {
    const SQLite::Column value = row_->getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getString();
}

std::int64_t RowReader::i64(const char* column) const { return opt_i64(column).value_or(0); }

std::optional<std::int64_t> RowReader::opt_i64(const char* column) const {
    const SQLite::Column value = row_->getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getInt64();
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
    const SQLite::Column value = row_->getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getDouble();
}

bool RowReader::flag(const char* column) const { return opt_flag(column).value_or(false); }

std::optional<bool> RowReader::opt_flag(const char* column) const {
    auto number = opt_i64(column);
    if (!number) return std::nullopt;
    return *number != 0;
}

}  // namespace fakton::db::models
