#pragma once

// A restored row refused because it repeats a key the database holds once (two templates of
// one name, two lines of one number in an invoice, …): worded for the user, naming the kind of
// record and its key, with the database's own text in the log.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::db {
class Connection;
}

namespace fakton::backup {

// The sentence for `error` when it is the database's refusal of a repeated unique key (the
// extended code SQLITE_CONSTRAINT_UNIQUE); `who` names the record the row belongs to as the
// sentence shows it (an invoice's number in quotes, a template's label). None for any other
// error.
std::optional<std::string> key_clash(db::Connection& conn, const std::exception& error, std::string_view who);

// Whether `error` is a sentence of `key_clash` (or another of the kind that ends a restore
// whole), which a caller passes on as it is rather than behind its own words.
bool is_damaged_archive(std::string_view error);

}  // namespace fakton::backup
