/*
 * Reads a JSON object byte by byte as a state machine, passing the arrays under known keys to
 * their own readers and checking everything else itself. begin resets the state, write advances it
 * over chunks that may split the text anywhere, and end judges what is left unfinished. Keys and
 * non-array values are gathered in small buffers and parsed once complete. The first fault is kept
 * and moves the machine to stopped, where further bytes are ignored. Input that does not start
 * with an object is collected and handed to whole at the end.
 */
#include "backup/object_member.hpp"

#include <spdlog/fmt/fmt.h>

#include <stdexcept>

#include "backup/backup_archive.hpp"
#include "backup/text_sizes.hpp"
#include "records/json_node.hpp"
#include "util/text_util.hpp"

namespace fakton::backup {

// The shape is held by reference and the readers by plain pointer, so both must outlive this
// object. Reader n serves leaf n; only the counts are compared here, so the order is the caller's
// duty.
ObjectMember::ObjectMember(std::string_view member, std::string_view invalid, const records::RecordShape& shape,
                           std::vector<ArrayMember*> rows)
    : member_(member), invalid_(invalid), shape_(shape), rows_(std::move(rows)), given_(rows_.size()) {
    if (rows_.size() != shape_.leaves.size())
        throw std::logic_error(fmt::format("{}: {} keys, {} readers", shape_.name, shape_.leaves.size(), rows_.size()));
}

void ObjectMember::begin() {
    seen_ = true;
    state_ = State::before;
    at_ = {};
    std::fill(given_.begin(), given_.end(), false);
    field_.reset();
    open_rows_ = nullptr;
    key_.clear();
    value_.clear();
    whole_.clear();
    read_error_.reset();
    parse_error_.reset();
    // What an earlier member of the name gave is dropped, also of a key this one lacks.
    for (ArrayMember* rows : rows_) rows->drop();
}

// Keeps the first error only: a later one is often a consequence of it. The text is taken as
// already worded, and the memory of a member read whole is given back at once.
void ObjectMember::stop(std::string error) {
    if (!parse_error_ && !read_error_) parse_error_ = std::move(error);
    state_ = State::stopped;
    value_.clear();
    whole_.clear();
    whole_.shrink_to_fit();
}

// For faults found here, which still need the member's own prefix; errors of an array's reader go
// straight to stop.
void ObjectMember::fail(std::string error) { stop(fmt::format("{}: {}", invalid_, error)); }

void ObjectMember::syntax(std::string_view what) { fail(fmt::format("{} at line {} column {}", what, at_.line, at_.column)); }

// Bad UTF-8 is recorded as a read error, not a parse error, so it bypasses fail and its prefix.
bool ObjectMember::valid_text(std::string_view text) {
    if (util::text_util::is_valid_utf8(text)) return true;
    read_error_ = fmt::format("Błąd odczytu '{}': zawartość nie jest poprawnym tekstem UTF-8", member_);
    state_ = State::stopped;
    return false;
}

void ObjectMember::write(std::string_view bytes) {
    if (state_ == State::stopped) return;
    if (state_ == State::whole) {
        whole_ += bytes;
        if (whole_.size() > kMaxRecordBytes) fail(record_too_large(1, 1));
        return;
    }
    for (std::size_t i = 0; i < bytes.size() && state_ != State::stopped; ++i) {
        if (state_ == State::rows) {
            // The array's reader takes its bytes up to its closing bracket.
            ArrayMember& rows = *open_rows_;
            const std::size_t taken = rows.write_within(bytes.substr(i));
            at_ = rows.position();
            if (rows.closed() && finish_rows()) state_ = State::comma;
            // The loop adds one more: at i = 3 with 4 bytes taken, i becomes 6 here and 7 for the
            // next round.
            i += taken - 1;
            continue;
        }
        const char c = bytes[i];
        at_.step(c);
        switch (state_) {
            case State::before:
                if (is_json_blank(c)) break;
                if (c == '{') {
                    state_ = State::first_key;
                    break;
                }
                // No object: the whole member's reader names what it is.
                state_ = State::whole;
                whole_ = whole_from(at_, bytes.substr(i));
                if (whole_.size() > kMaxRecordBytes) fail(record_too_large(1, 1));
                return;
            case State::first_key:
            case State::key_start:
                if (is_json_blank(c)) break;
                // A closing brace is accepted only before the first key. After a comma the state
                // is key_start, so {"a":[],} is a syntax error.
                if (c == '}' && state_ == State::first_key) {
                    close_object();
                    break;
                }
                if (c != '"') {
                    syntax("syntax error: expected a key");
                    break;
                }
                begin_key(c);
                break;
            case State::key:
                key_ += c;
                // The flag is a member because a chunk may end between a backslash and the
                // character it escapes. In "a\"b" the second quote only clears the flag, and the
                // third ends the key.
                if (key_escaped_)
                    key_escaped_ = false;
                else if (c == '\\')
                    key_escaped_ = true;
                else if (c == '"')
                    finish_key();
                // finish_key may have moved on or stopped, so the size matters only while the key
                // is still open.
                if (state_ == State::key && key_.size() > kMaxRecordBytes)
                    fail(record_too_large(value_at_.line, value_at_.column + 1));
                break;
            case State::colon:
                if (is_json_blank(c)) break;
                if (c != ':') {
                    syntax("syntax error: expected ':'");
                    break;
                }
                state_ = State::value_start;
                break;
            case State::value_start:
                if (is_json_blank(c)) break;
                // Marks the place just before the value, the base to which positions inside its
                // text are added; a message about the value itself therefore uses column + 1.
                value_at_ = {at_.line, at_.column - 1};
                if (field_ && c == '[') {
                    // The array's reader reads its bracket itself: the position goes back
                    // before it, and the loop's step back onto it.
                    state_ = State::rows;
                    open_rows_ = rows_[*field_];
                    open_rows_->begin_within(value_at_);
                    at_ = value_at_;
                    // At i = 0 this wraps round, which is defined for an unsigned type, and the
                    // loop's increment brings it back to 0.
                    --i;
                    break;
                }
                start_value(c);
                break;
            case State::value:
                if (value_.take(bytes, i, '}', at_)) {
                    if (value_.too_large()) fail(record_too_large(value_at_.line, value_at_.column + 1));
                    break;
                }
                if (value_.cut_short()) {
                    // The value's own reading names the fault; this stands in should it not.
                    finish_value();
                    if (state_ != State::stopped) syntax("syntax error: unexpected '\"'");
                    break;
                }
                finish_value();
                if (state_ == State::stopped) break;
                // The byte that ended the value is also the object's delimiter and is consumed
                // here, so the comma state is skipped; it serves only after arrays.
                if (c == ',')
                    state_ = State::key_start;
                else
                    close_object();
                break;
            case State::comma:
                if (is_json_blank(c)) break;
                if (c == ',')
                    state_ = State::key_start;
                else if (c == '}')
                    close_object();
                else
                    syntax("syntax error: expected ',' or '}'");
                break;
            case State::after:
                if (!is_json_blank(c)) syntax("trailing characters");
                break;
            case State::rows:
            case State::whole:
            case State::stopped:
                break;
        }
    }
}

void ObjectMember::begin_key(char c) {
    state_ = State::key;
    value_at_ = {at_.line, at_.column - 1};
    key_.assign(1, c);
    key_escaped_ = false;
}

void ObjectMember::finish_key() {
    if (!valid_text(key_)) return;
    auto key = records::JsonDocument::parse(key_);
    if (!key) return fail(placed(std::move(key.error()), value_at_.line, value_at_.column));
    const std::string& name = key->root().string();
    field_.reset();
    state_ = State::colon;
    const std::uint32_t leaf = shape_.find(name);
    if (leaf == records::RecordShape::npos) return;  // not the record's: its value is skipped
    if (given_[leaf])
        return fail(fmt::format("duplicate field `{}` at line {} column {}", shape_.leaves[leaf].key, at_.line,
                                at_.column));
    // Set when the key is met, before its value is read, so close_object asks only whether the key
    // was there.
    given_[leaf] = true;
    field_ = leaf;
}

void ObjectMember::start_value(char c) {
    state_ = State::value;
    value_.start(c);
}

// A value not read as rows: the key's that the record does not know, skipped once it is
// well-formed, or a known key's that is no array, which its reader refuses.
void ObjectMember::finish_value() {
    const std::string text = value_.finish();
    if (!valid_text(text)) return;
    if (auto sizes = check_text_sizes(text); !sizes) return fail(sizes.error());
    auto value = records::JsonDocument::parse(text, text.size() + 1);
    if (!value) return fail(placed(std::move(value.error()), value_at_.line, value_at_.column));
    if (auto trailing = value->check_trailing(); !trailing)
        return fail(placed(std::move(trailing.error()), value_at_.line, value_at_.column));
    // Comes after the syntax checks, so even a skipped value must be well-formed. With a known
    // key, a value such as 5 parses and is then refused for its type.
    if (!field_) return;
    records::JsonReadContext refused(*value);
    (void)refused.invalid_type(value->root(), "a sequence");
    fail(placed(refused.take_error(), value_at_.line, value_at_.column));
}

// Closes the current array's reader and takes over its fault, if any. Returns true only when there
// was none, and leaves the next state to the caller.
bool ObjectMember::finish_rows() {
    ArrayMember& rows = *open_rows_;
    open_rows_ = nullptr;
    rows.end();
    if (const auto& error = rows.read_error()) {
        read_error_ = *error;
        state_ = State::stopped;
        return false;
    }
    if (const auto& error = rows.parse_error()) {
        // Passed on through stop, so the prefix of this member is not put in front of the reader's
        // text.
        stop(*error);
        return false;
    }
    return true;
}

// Reports the first required key missing in the order of the shape, not of the input. Optional
// keys may be absent.
void ObjectMember::close_object() {
    for (std::size_t n = 0; n < shape_.leaves.size(); ++n)
        if (!given_[n] && shape_.leaves[n].rule == records::FieldRule::required)
            return fail(fmt::format("missing field `{}` at line {} column {}", shape_.leaves[n].key, at_.line,
                                    at_.column));
    state_ = State::after;
}

void ObjectMember::end() {
    if (state_ == State::whole) {
        const std::string text = std::move(whole_);
        whole_.clear();
        if (!valid_text(text)) return;
        // Each value of a text read whole takes several hundred bytes of memory.
        if (count_json_values(text) > kMaxRecordValues) return fail(record_too_large(1, 1));
        if (auto sizes = check_text_sizes(text); !sizes) return fail(sizes.error());
        if (auto all = whole(text); !all) return fail(all.error());
        state_ = State::after;
        return;
    }
    // A member that ends inside an array: its reader names the fault.
    if (state_ == State::rows) {
        (void)finish_rows();
        return;
    }
    if (state_ == State::stopped || state_ == State::after) return;
    // Cut short inside a value: a fault in what was read of it comes before the end.
    if (state_ == State::value) {
        const std::string text = value_.finish();
        if (!valid_text(text)) return;
        if (auto fault = fault_before_end(text, value_at_.line, value_at_.column)) return fail(std::move(*fault));
    }
    // Reached with the object still open, and also for an empty or blank member, which never
    // leaves the before state.
    syntax("syntax error: unexpected end of input");
}

}  // namespace fakton::backup
