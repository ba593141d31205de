/*
 * Does the registry work that does not depend on a parameter type, so that Spec<P> only has to
 * connect it. For the command line it builds subcommands, reads a --from-json document, lays given
 * arguments over it and wraps handler results as a CliReply. For MCP it builds tool definitions
 * and parameter errors. A subcommand with --from-json is assembled in order: that option, the
 * record's arguments, the exclusions between them, then the finishing texts. The two lookups at
 * the end search the entry list for a subcommand.
 */
#include "cli/registry/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <CLI/CLI.hpp>

#include "util/json_input.hpp"
#include "util/util.hpp"

namespace fakton::cli::registry {

namespace {

// Shared by the code that adds the option and the code that looks it up, so the two cannot drift
// apart.
constexpr const char* kFromJson = "--from-json";

}  // namespace

// The command line writes to the current directory. An MCP call gets a per-user folder under the
// temporary directory, such as /tmp/fakton-1000 for user ID 1000.
util::Result<std::string> Ctx::default_output_dir() const {
    if (!via_mcp) return std::string(".");
    std::error_code ec;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path(ec) / ("fakton-" + std::to_string(static_cast<unsigned>(::getuid())));
    // Must precede mkdir: after a failed lookup the base path is empty, and the folder name would
    // be taken relative to the working directory.
    if (ec) return std::unexpected("Nie udało się ustalić katalogu tymczasowego: " + ec.message());
    // An existing folder is the normal case from the second call on. It may also have been made by
    // someone else, so the checks below run either way.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved at once, because building the message may itself change errno.
        const int error = errno;
        return std::unexpected("Nie udało się utworzyć katalogu " + folder.string() + ": " +
                               std::system_category().message(error));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link with this name fails the directory test
    // below instead of being judged by its target.
    if (::lstat(folder.c_str(), &st) != 0) {
        const int error = errno;
        return std::unexpected("Nie udało się odczytać katalogu " + folder.string() + ": " +
                               std::system_category().message(error));
    }
    // The mask covers all group and other permissions: mode 0755 leaves 055 and is refused, mode
    // 0700 leaves 0 and passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected("Katalog " + folder.string() +
                               " nie jest prywatnym katalogiem tego użytkownika; podaj output_dir");
    return folder.string();
}

util::Result<nlohmann::json> read_json(std::string_view path) {
    // Far above any invoice or record a person writes by hand or a script generates.
    constexpr std::size_t kMaxJsonFile = 16u << 20;
    // Both sources share the limit of 16 MiB (16,777,216 bytes). A file really named "-" can be
    // given as "./-".
    auto text = path == "-" ? util::read_standard_input_detailed(kMaxJsonFile)
                            : util::read_user_file_detailed(std::filesystem::path(path), kMaxJsonFile, true);
    if (!text)
        return std::unexpected(path == "-" ? "Nie udało się odczytać stdin: " + text.error().cause
                                           : "Nie udało się odczytać pliku '" + std::string(path) + "': " +
                                                 text.error().cause);
    // Nesting is bounded while parsing: the handlers copy and walk the value recursively.
    auto value = util::parse_json_input(*text);
    if (!value) return std::unexpected(util::polish_json_input_error(value.error(), *text));
    return std::move(*value);
}

util::Result<void> with_passthrough(nlohmann::json& value, std::span<const ArgInfo> args,
                                    std::span<const std::string_view> passthrough, const CLI::App& matches) {
    // Collected before the value is touched, so a command with nothing to lay over accepts a
    // document that is not an object.
    std::vector<const ArgInfo*> names;
    for (const ArgInfo& arg : args) {
        if (arg.side == Side::mcp_only) continue;
        const bool listed = std::find(passthrough.begin(), passthrough.end(), arg.key) != passthrough.end();
        if (arg.form == ArgForm::positional || listed) names.push_back(&arg);
    }
    if (names.empty()) return {};
    // Writing a string key into an array or a number would make the JSON library throw, so this is
    // turned into a readable error first.
    if (!value.is_object()) return std::unexpected(std::string("Niepoprawny JSON: oczekiwano obiektu"));
    for (const ArgInfo* arg : names) {
        const CLI::Option* opt = matches.get_option_no_throw(arg->cli_name);
        const bool given = opt != nullptr && opt->count() > 0;
        const std::string key(arg->key);
        // A switch is written even when absent, so the command line decides: a true in the
        // document becomes false unless the switch was given.
        if (arg->form == ArgForm::flag) {
            value[key] = given;
            continue;
        }
        // Unlike a switch, an argument that was not given leaves the document's own value in
        // place.
        if (!given) continue;
        const std::string& text = opt->results().front();
        switch (arg->value_class) {
            case ValueClass::integer: value[key] = detail::to_i64(text); break;
            // An empty text counts as true, as does "true"; other texts give false.
            case ValueClass::boolean: value[key] = text.empty() || text == "true"; break;
            case ValueClass::text: value[key] = text; break;
            case ValueClass::other:
                return std::unexpected("Argument " + key + ": Mismatch between definition and access");
        }
    }
    return {};
}

// Splits the ID from the remaining fields. The key is erased even if its value then turns out to
// be unusable.
util::Result<std::int64_t> take_json_id(nlohmann::json& value, std::string_view message) {
    if (!value.is_object()) return std::unexpected(std::string(message));
    auto it = value.find("id");
    if (it == value.end()) return std::unexpected(std::string(message));
    // Moved out before the erase, which invalidates the iterator.
    const nlohmann::json id = std::move(*it);
    value.erase(it);
    if (id.is_number_integer()) {
        // The parser stores non-negative numbers as unsigned, so 9223372036854775808 arrives as an
        // integer but would turn negative in the cast. A text "5" or a 5.0 never gets this far.
        if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(std::string(message));
        return id.get<std::int64_t>();
    }
    return std::unexpected(std::string(message));
}

namespace detail {

std::shared_ptr<CLI::App> new_subcommand(std::string_view description, const std::string& name) {
    return std::make_shared<CLI::App>(std::string(description), name);
}

void add_from_json(CLI::App& sub) {
    sub.add_option(kFromJson, "JSON file with all parameters, or - for stdin (Plik JSON z parametrami albo - dla stdin)")
        ->type_name("PLIK");
}

// Makes ordinary options and --from-json exclude each other. It needs both already added, since
// get_option throws for an unknown name and later options would be missed.
void mark_from_json_mode(CLI::App& sub, std::span<const ArgInfo>, std::span<const std::string_view> passthrough) {
    CLI::Option* from_json = sub.get_option(kFromJson);
    for (CLI::Option* opt : sub.get_options()) {
        // Positional arguments stay allowed beside the document, because with_passthrough lays
        // them over it.
        if (opt == from_json || opt->get_positional() || opt == sub.get_help_ptr()) continue;
        const std::string name = opt->get_name(false, false);
        const bool listed = std::any_of(passthrough.begin(), passthrough.end(),
                                        [&](std::string_view key) { return "--" + dashed(key) == name; });
        if (listed) continue;
        opt->excludes(from_json);
    }
}

void finish_subcommand(CLI::App& sub, const SpecInfo& info) {
    sub.description(std::string(info.description));
    if (!info.cli_footer.empty()) sub.footer(std::string(info.cli_footer));
    // Lets options the subcommand does not know go to the parent command, so global options may
    // also follow the subcommand name.
    sub.fallthrough();
    for (std::string_view alias : info.aliases) sub.alias(std::string(alias));
}

// The two description parts are joined without a separator, so description_extra has to bring its
// own leading space or line break.
nlohmann::json tool_definition(const SpecInfo& info, const nlohmann::json& schema) {
    nlohmann::json annotations = {{"readOnlyHint", info.read_only},
                                  {"destructiveHint", info.destructive},
                                  {"idempotentHint", info.idempotent}};
    // Left out when not set, rather than sent as false.
    if (info.open_world) annotations["openWorldHint"] = true;
    return {{"name", std::string(info.name)},
            {"description", std::string(info.description) + std::string(info.description_extra)},
            {"inputSchema", schema},
            {"annotations", annotations}};
}

// Tools without a JSON handler have no such option; the non-throwing lookup then gives null, which
// counts as not given.
bool from_json_given(const CLI::App& matches) {
    const CLI::Option* opt = matches.get_option_no_throw(kFromJson);
    return opt != nullptr && opt->count() > 0;
}

// Collects every value typed for the listed keys. Spec::secret_values uses it to find the texts to
// wipe.
std::vector<std::string> given_values_of(const CLI::App& matches, std::span<const ArgInfo> args,
                                         std::span<const std::string_view> keys) {
    std::vector<std::string> values;
    for (const ArgInfo& arg : args) {
        if (std::find(keys.begin(), keys.end(), arg.key) == keys.end()) continue;
        if (const CLI::Option* opt = matches.get_option_no_throw(arg.cli_name))
            for (const std::string& value : opt->results()) values.push_back(value);
    }
    return values;
}

util::Result<nlohmann::json> read_from_json_input(const CLI::App& matches, std::span<const ArgInfo> args,
                                                  std::span<const std::string_view> passthrough) {
    // Expects from_json_given to have been true, as prepare_cli ensures; otherwise front() would
    // read an empty list.
    auto value = read_json(matches.get_option(kFromJson)->results().front());
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto copied = with_passthrough(*value, args, passthrough, matches); !copied)
        return std::unexpected(std::move(copied.error()));
    return std::move(*value);
}

util::Result<CliReply> as_cli_reply(util::Result<nlohmann::json> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    // The alternative is chosen by position, as a JSON value can be built from many types.
    // Reordering the alternatives of CliReply requires changing these indexes.
    return CliReply(std::in_place_index<0>, std::move(*value));
}

util::Result<CliReply> as_cli_reply(util::Result<ListWriter> writer) {
    if (!writer) return std::unexpected(std::move(writer.error()));
    return CliReply(std::in_place_index<1>, std::move(*writer));
}

// -32602 is the JSON-RPC code for invalid parameters.
McpError deserialize_error(std::string_view why) {
    return McpError{-32602, "failed to deserialize parameters: " + std::string(why)};
}

}  // namespace detail

// Compares the main subcommand name only and returns null when nothing matches.
const Entry* find_cli(std::string_view subcommand) {
    for (const Entry* entry : all()) {
        if (entry->exposure() == Exposure::mcp_only) continue;
        if (entry->subcommand_name() == subcommand) return entry;
    }
    return nullptr;
}

// Accepts aliases too, through answers_to. The first match in list order wins, so a word shared by
// two entries would reach only the earlier one.
const Entry* find_cli_typed(std::string_view word) {
    for (const Entry* entry : all())
        if (entry->exposure() != Exposure::mcp_only && entry->answers_to(word)) return entry;
    return nullptr;
}

}  // namespace fakton::cli::registry
