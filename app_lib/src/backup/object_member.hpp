#pragma once

// A JSON object member of a backup archive whose keys hold arrays of records (the invoice
// links, the synchronisation state, the whitelist journal) read as it arrives, never held
// whole: the value of each key the record knows goes to that key's `ArrayMember`, element by
// element, while the rest of the object (its brackets, keys and any other values, a few bytes
// in an archive of this program) is checked here, each value bounded as one record is. The
// keys and which of them are required come from the record's own spec, so the rules are the
// whole member's reader's: a key given twice or a required one missing fails, an unknown key
// is skipped. Faults are named as that reader names them, positions counted from the member's
// start. A member that is no object goes whole to that reader, which then names what it is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/array_member.hpp"
#include "backup/value_cut.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::backup {

class ObjectMember : public StreamedMember {
public:
    // `member` and `invalid` as `ArrayMember` takes them; `rows`: the reader of each key of
    // `shape`, in the order of its fields.
    ObjectMember(std::string_view member, std::string_view invalid, const records::RecordShape& shape,
                 std::vector<ArrayMember*> rows);

    void begin() final;
    void write(std::string_view bytes) final;
    void end() final;

protected:
    // A member that is no object, read whole by the record's reader: every row handed to its
    // array's reader, or the fault.
    virtual util::Result<void> whole(std::string_view text) = 0;

private:
    enum class State : std::uint8_t { before, first_key, key_start, key, colon, value_start, rows, value, comma, after, whole, stopped };

    void begin_key(char c);
    void finish_key();
    void start_value(char c);
    void finish_value();
    // The array being read ended (or the member did): its fault is the member's.
    bool finish_rows();
    void close_object();
    void syntax(std::string_view what);
    void fail(std::string error);
    void stop(std::string error);
    bool valid_text(std::string_view text);

    std::string member_;
    std::string invalid_;
    const records::RecordShape& shape_;
    std::vector<ArrayMember*> rows_;
    std::vector<bool> given_;  // by field: the key was met
    State state_ = State::before;
    TextPosition at_;
    TextPosition value_at_;  // where the key or value being read began
    std::string key_;        // the key being read, as written
    bool key_escaped_ = false;
    std::optional<std::size_t> field_;  // of the key whose value comes, when the record knows it
    ArrayMember* open_rows_ = nullptr;  // the reader of the array being read
    TextPosition key_end_;              // where that key ended
    ValueCut value_;
    std::string whole_;
};

}  // namespace fakton::backup
