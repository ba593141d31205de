/*
 * Turns a pending action into JSON and back, stores it in the data directory and delivers it to
 * the window. On the receiving side, check_pending_action reads the file, parses it, emits one
 * event and then removes the file. Parsing first collects the object's members and only then picks
 * the variant, so the tag may stand anywhere in the object. The outcome decides what happens to
 * the file: text that does not parse is moved aside, while a failed read or emit leaves it in
 * place.
 */
#include "startup/pending_action.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core_events/sinks.hpp"
#include "records/json_node.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::startup {

namespace {

namespace m = db::models;

constexpr std::string_view kLogTarget = "app_lib::startup::pending_action";
// Passed to the unknown-variant error as the accepted names; keep it in step with the comparisons
// in read_action and the tags written by pending_action_json.
constexpr std::array<std::string_view, 2> kActions{"edit_invoice", "draft_invoice"};

util::Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::unexpected(std::error_code(errno, std::system_category()).message());
    std::string bytes;
    std::array<char, 8192> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) bytes.append(buffer.data(), n);
    // fread returns 0 both at the end of the file and on an error, so only ferror tells them
    // apart. errno is saved at once because fclose may change it.
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    (void)std::fclose(file);  // read only: its close loses nothing
    if (failed) return std::unexpected(std::error_code(error, std::system_category()).message());
    // Reported as a read error, so check_pending_action leaves such a file where it is instead of
    // setting it aside.
    if (!util::text_util::is_valid_utf8(bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return bytes;
}

// The members of the action object that matter, each occurrence kept so a repeat can be
// refused.
struct ActionMembers {
    // These pointers own nothing: they refer to nodes of the document that parse_pending_action
    // keeps alive while read_action runs.
    const records::JsonNode* action = nullptr;
    std::vector<const records::JsonNode*> invoice_id;
    std::vector<const records::JsonNode*> payload;
};

// Reads the one field the chosen variant needs. Only that variant's list is passed in, so a
// draft_invoice object with two "invoice_id" keys is still accepted, while two "payload" keys are
// refused.
template <class T>
std::optional<T> read_variant_field(const records::JsonNode& root, const std::vector<const records::JsonNode*>& nodes,
                                    std::string_view key, records::JsonReadContext& ctx) {
    if (nodes.size() > 1) {
        // The error points at the second occurrence, the first one that is a repeat.
        ctx.fail_at(nodes[1]->key_end_offset(), "duplicate field `" + std::string(key) + "`");
        return std::nullopt;
    }
    if (nodes.empty()) {
        ctx.fail(root, "missing field `" + std::string(key) + "`");
        return std::nullopt;
    }
    T value{};
    if (!records::JsonCodec<T>::read(value, *nodes.front(), ctx)) return std::nullopt;
    return value;
}

std::optional<PendingAction> read_action(const records::JsonNode& root, records::JsonReadContext& ctx) {
    if (root.kind() != records::JsonKind::object) {
        ctx.invalid_type(root, "internally tagged enum PendingAction");
        return std::nullopt;
    }
    ActionMembers members;
    for (const records::JsonNode& member : root.children()) {
        if (member.key() == "action") {
            // A repeated tag is refused at once, whatever the variant; repeats of the other two
            // fields can be judged only when the tag is known.
            if (members.action != nullptr) {
                ctx.fail_at(member.key_end_offset(), "duplicate field `action`");
                return std::nullopt;
            }
            members.action = &member;
        } else if (member.key() == "invoice_id") {
            members.invoice_id.push_back(&member);
        } else if (member.key() == "payload") {
            members.payload.push_back(&member);
        }
    }
    if (members.action == nullptr) {
        ctx.fail(root, "missing field `action`");
        return std::nullopt;
    }
    const records::JsonNode& tag = *members.action;
    if (tag.kind() != records::JsonKind::string) {
        ctx.invalid_type(tag, "variant identifier");
        return std::nullopt;
    }
    if (tag.string() == "edit_invoice") {
        auto id = read_variant_field<std::int64_t>(root, members.invoice_id, "invoice_id", ctx);
        if (!id) return std::nullopt;
        return EditInvoice{*id};
    }
    if (tag.string() == "draft_invoice") {
        auto payload = read_variant_field<m::CreateInvoicePayload>(root, members.payload, "payload", ctx);
        if (!payload) return std::nullopt;
        return DraftInvoice{std::move(*payload)};
    }
    ctx.unknown_variant(tag, tag.end_offset(), tag.string(), kActions);
    return std::nullopt;
}

// Moves a malformed file aside, so that it is not read again at every trigger.
void set_aside(const std::filesystem::path& path) {
    auto log = util::log::get(kLogTarget);
    // Same directory as the original, so the rename stays within one file system.
    const std::filesystem::path backup = path.parent_path() / (std::string(kPendingActionFile) + ".bak");
    std::error_code ec;
    if (std::filesystem::exists(backup, ec)) log->warn("Nadpisywanie istniejącego pliku {}.bak", kPendingActionFile);
    // The rename replaces an earlier .bak, so only the latest malformed file is kept. A failure is
    // logged and leaves the original in place.
    std::filesystem::rename(path, backup, ec);
    if (ec) log->warn("Nie udało się utworzyć kopii zapasowej: {}", ec.message());
}

}  // namespace

std::string pending_action_json(const PendingAction& action) {
    // The ordered type keeps keys in insertion order, where plain nlohmann::json would sort them;
    // the tag is therefore inserted first.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (const auto* edit = std::get_if<EditInvoice>(&action)) {
        out["action"] = "edit_invoice";
        out["invoice_id"] = edit->invoice_id;
    } else {
        out["action"] = "draft_invoice";
        out["payload"] = records::to_ordered_json(std::get<DraftInvoice>(action).payload);
    }
    return records::dump_compact(out);
}

util::Result<PendingAction> parse_pending_action(std::string_view text) {
    auto document = records::JsonDocument::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    records::JsonReadContext ctx(*document);
    // Runs before the check for trailing text, so {"action":"edit_invoice"} x is reported as a
    // missing `invoice_id`, not as trailing characters.
    std::optional<PendingAction> action = read_action(document->root(), ctx);
    if (!action) return std::unexpected(ctx.take_error());
    if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
    // Moves the action out of the optional, which spares a copy of a whole draft payload.
    return std::move(*action);
}

util::Result<void> write_pending_action(const std::filesystem::path& data_dir, const PendingAction& action) {
    const std::string bytes = pending_action_json(action);
    // The draft carries contractor data: readable by its owner alone.
    if (auto written = util::write_atomic(data_dir / kPendingActionFile, bytes, /*owner_only=*/true); !written)
        return std::unexpected("Nie udało się zapisać " + std::string(kPendingActionFile) + ": " +
                               written.error().message());
    return {};
}

void check_pending_action(core_events::WindowEmitter& window, const std::filesystem::path& data_dir) {
    // One mutex for all calls in this process. It is held from the look at the file to its
    // removal, so a second trigger waits and then finds the file gone.
    static std::mutex one_at_a_time;
    const std::lock_guard guard(one_at_a_time);

    auto log = util::log::get(kLogTarget);
    const std::filesystem::path path = data_dir / kPendingActionFile;
    std::error_code ec;
    if (const auto status = std::filesystem::status(path, ec); ec || !std::filesystem::exists(status))
        return;  // no file: nothing pending

    auto text = read_text_file(path);
    if (!text) {
        log->warn("Nie udało się odczytać {}: {}", kPendingActionFile, text.error());
        return;
    }
    auto action = parse_pending_action(*text);
    if (!action) {
        // Logs an excerpt of the text next to the parse error, before the file is moved.
        log->warn("{}: niepoprawna struktura: {}. Zawartość: {}", kPendingActionFile, action.error(),
                  util::excerpt_for_log(*text));
        set_aside(path);
        return;
    }

    if (const auto* edit = std::get_if<EditInvoice>(&*action)) {
        // The event carries the bare number: {"action":"edit_invoice","invoice_id":42} is sent as
        // 42, not as an object.
        if (auto sent = window.emit_to_all("invoice:open-editor", nlohmann::json(edit->invoice_id)); !sent) {
            log->error("Nie udało się wyemitować invoice:open-editor: {}", sent.error());
            return;
        }
    } else {
        const auto& payload = std::get<DraftInvoice>(*action).payload;
        if (auto sent = window.emit_to_all("invoice:open-draft", records::to_json_value(payload)); !sent) {
            log->error("Nie udało się wyemitować invoice:open-draft: {}", sent.error());
            return;
        }
    }
    // Reached only after a successful emit. A file that has vanished meanwhile is no error here:
    // remove returns false and leaves `ec` clear.
    std::filesystem::remove(path, ec);
    if (ec) log->warn("Nie udało się usunąć {}: {}", kPendingActionFile, ec.message());
}

}  // namespace fakton::startup
