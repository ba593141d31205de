/*
 * Decides what the page may ask of the shell: plug-in commands by a fixed table, files by
 * FileScope, and URLs by their prefix. FileScope brings a path into resolved form before comparing
 * it, and does the same when it records picks and written files, so the stored and the looked-up
 * strings agree. Its patterns are fixed at construction, while its three sets grow during the run
 * under mutex_. check answers for file access and viewable for the desktop's viewer; they consult
 * different sets, so a picked file is not viewable merely because it was picked.
 */
#include "app_shell/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace fakton::app_shell {
namespace {

namespace fs = std::filesystem;

// The grant of the window "main": plug-in name to its commands. The page updates the program
// only through its update commands, which verify what they install; no updater plug-in.
const std::map<std::string_view, std::set<std::string_view>>& granted() {
    // Built on the first call and constant afterwards, so lookups need no lock. The views refer to
    // string literals, which live as long as the program.
    static const std::map<std::string_view, std::set<std::string_view>> table{
        {"app",
         {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows", "shell_version"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
        {"resources", {"close"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
          "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
        {"dialog", {"message", "save", "open"}},
        {"fs",
         {"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
          "exists", "write_file", "open", "write", "write_text_file"}},
        {"log", {"log"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"shell", {"open"}},
        {"window-state", {"filename", "restore_state", "save_window_state"}},
    };
    return table;
}

std::string expand(std::string_view pattern, const AppDirs& dirs) {
    static constexpr std::pair<std::string_view, fs::path AppDirs::*> vars[]{
        {"$APPCONFIG", &AppDirs::config}, {"$APPDATA", &AppDirs::data},   {"$APPLOCALDATA", &AppDirs::local_data},
        {"$APPCACHE", &AppDirs::cache},   {"$APPLOG", &AppDirs::log},
    };
    for (const auto& [name, member] : vars)
        if (pattern.starts_with(name) && (pattern.size() == name.size() || pattern[name.size()] == '/'))
            return (dirs.*member).lexically_normal().string() + std::string(pattern.substr(name.size()));
    return std::string(pattern);
}

// Links resolved; a path not there yet is its canonical parent with the name.
util::Result<fs::path> resolve(const fs::path& path) {
    // A relative path would depend on the process's working directory, so it is refused before the
    // disk is touched.
    if (!path.is_absolute()) return std::unexpected(fmt::format("ścieżka {} nie jest bezwzględna", path.string()));
    std::error_code code;
    // symlink_status looks at the last component itself. A link whose target is missing therefore
    // counts as existing here and fails in canonical, instead of passing below as a file yet to be
    // created.
    const auto status = fs::symlink_status(path, code);
    if (!code && fs::exists(status)) {
        auto canonical = fs::canonical(path, code);
        if (code) return std::unexpected(fmt::format("nie można odczytać ścieżki {}: {}", path.string(), code.message()));
        return canonical;
    }
    if (!code && fs::is_symlink(status))
        return std::unexpected(fmt::format("dowiązanie {} prowadzi donikąd", path.string()));
    // From here on the path names nothing that exists. It needs a last component to append to the
    // parent, so a missing path that ends in a slash is refused.
    const fs::path normal = path.lexically_normal();
    if (!normal.has_filename() || normal.filename() == "..") return std::unexpected(std::string("niepoprawna ścieżka"));
    fs::path parent = normal.parent_path();
    std::error_code parent_code;
    // weakly_canonical resolves the part of the parent that exists and keeps the rest, so folders
    // not created yet pass too. If /d/link leads to /e, then /d/link/new.pdf becomes /e/new.pdf,
    // and that is the text the patterns see.
    auto canonical_parent = fs::weakly_canonical(parent, parent_code);
    if (parent_code) return std::unexpected(fmt::format("nie można odczytać ścieżki {}: {}", parent.string(), parent_code.message()));
    return canonical_parent / normal.filename();
}

}  // namespace

bool plugin_command_allowed(std::string_view key, std::string_view window_label, bool local_content) {
    if (!key.starts_with("plugin:") || window_label != "main" || !local_content) return false;
    // Drops the 7 characters of "plugin:". "plugin:fs|read_file" leaves "fs|read_file", split at
    // the bar into the plug-in "fs" and the command "read_file"; both must be in the table exactly
    // as written.
    key.remove_prefix(7);
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return false;
    auto plugin = granted().find(key.substr(0, bar));
    return plugin != granted().end() && plugin->second.contains(key.substr(bar + 1));
}

// Matches the whole text by recursion, never a mere part of it. Characters other than the star
// stand for themselves, and there is no escape for a literal star.
bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    // Tested before the single star, which would otherwise take the first character of "**" and
    // stop at a slash.
    if (pattern.starts_with("**")) {
        std::string_view rest = pattern.substr(2);
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (glob_match(rest, text.substr(i))) return true;
        return false;
    }
    if (pattern.front() == '*') {
        std::string_view rest = pattern.substr(1);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (glob_match(rest, text.substr(i))) return true;
            // The rest of the pattern has already been tried at the slash itself; going further
            // would let the star cross into the next component. "*.db" thus matches "a.db" and not
            // "x/a.db".
            if (i < text.size() && text[i] == '/') break;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob_match(pattern.substr(1), text.substr(1));
}

FileScope::FileScope(const AppDirs& dirs) : preview_((dirs.cache / "preview").lexically_normal()) {
    for (std::string_view dir : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
        allow_.push_back(expand(dir, dirs));
        allow_.push_back(expand(std::string(dir) + "/**", dirs));
    }
    // These lie inside the directories allowed above, so they work only because check tests them
    // first. "$APPDATA/fakton-*.db-*" covers names such as fakton-a.db-wal beside the database.
    for (std::string_view denied :
         {"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
          "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
          "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**",
          // The daemon's token, the databases and the files other programs act on stay out
          // of the page's reach even though they sit in the data directory.
          "$APPDATA/daemon.json", "$APPDATA/daemon.lock", "$APPDATA/fakton-*.db", "$APPDATA/fakton-*.db-*",
          "$APPDATA/preferences.json", "$APPDATA/preferences.json*", "$APPDATA/pending_action.json",
          "$APPDATA/pending_action.json*",
          // Logos go in only through the upload commands, which check the picture (an SVG
          // with scripts or outside references is refused); the page shows them as data URLs.
          "$APPDATA/logos", "$APPDATA/logos/**"})
        deny_.push_back(expand(denied, dirs));
}

util::Result<fs::path> FileScope::check(const fs::path& path) const {
    // Comparing the resolved path keeps ".." and links from naming a denied file in another way.
    // The caller should use the returned path, which is the one that was compared.
    auto resolved = resolve(path);
    if (!resolved) return std::unexpected(fmt::format("forbidden path: {} ({})", path.string(), resolved.error()));
    const std::string text = resolved->string();
    auto matches = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, text); });
    };
    const auto refused = [&] { return std::unexpected(fmt::format("forbidden path: {}", path.string())); };
    if (matches(deny_)) return refused();
    if (matches(allow_)) return *resolved;
    // The lock covers the picks only; the pattern lists do not change after construction.
    std::lock_guard lock(mutex_);
    // Only the immediate parent is compared, so a picked folder /h/x admits /h/x/a.pdf but not
    // /h/x/y/a.pdf.
    if (picked_files_.contains(text) || picked_folders_.contains(text) ||
        picked_folders_.contains(resolved->parent_path().string()))
        return *resolved;
    return refused();
}

void FileScope::allow_picked_file(const fs::path& path) {
    // A path that cannot be resolved is dropped without a report, and a later check simply does
    // not find it. resolve reads the disk, so it runs before the lock is taken.
    if (auto resolved = resolve(path)) {
        std::lock_guard lock(mutex_);
        picked_files_.insert(resolved->string());
    }
}

void FileScope::allow_picked_folder(const fs::path& path) {
    if (auto resolved = resolve(path)) {
        std::lock_guard lock(mutex_);
        picked_folders_.insert(resolved->string());
    }
}

// written_ is read by viewable alone; recording a file here does not widen what check permits.
void FileScope::note_written(const fs::path& path) {
    if (auto resolved = resolve(path)) {
        std::lock_guard lock(mutex_);
        written_.insert(resolved->string());
    }
}

util::Result<fs::path> FileScope::viewable(const fs::path& path) const {
    const auto refused = [&] {
        return std::unexpected(fmt::format(
            "program otwiera tylko pliki, które sam zapisał (pobrane dokumenty i podglądy), a tego nie zapisał: {}",
            path.string()));
    };
    auto resolved = resolve(path);
    if (!resolved) return refused();
    std::error_code code;
    const auto status = fs::status(*resolved, code);
    // A folder, socket or device is refused even inside the preview folder. A path that does not
    // exist goes on to the checks of place.
    if (fs::exists(status) && !fs::is_regular_file(status))
        return std::unexpected(fmt::format("to nie jest zwykły plik: {}", path.string()));
    {
        std::lock_guard lock(mutex_);
        if (written_.contains(resolved->string())) return *resolved;
    }
    // Links in the preview folder's path are resolved just as in `resolved`; without that, the two
    // could differ in text for the same place.
    const fs::path preview = fs::weakly_canonical(preview_, code);
    const fs::path inside = resolved->lexically_relative(preview);
    // Relative to /c/preview, the file /c/preview/a.pdf gives "a.pdf" and passes, /c/b.pdf gives
    // "../b.pdf", and the folder itself gives ".". An empty result means that no relative path
    // exists.
    if (!code && !inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") return *resolved;
    return refused();
}

namespace {

// %XX decoded once; anything else kept.
std::string percent_decoded(std::string_view raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Two hex digits must follow the sign; a cut or malformed escape such as "%4" at the end
        // stays as text.
        if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            // Setting bit 0x20 lowers A-F, so both cases work: "%2F" gives 2 * 16 + 15 = 47, the
            // slash.
            const auto digit = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
            c = static_cast<char>(digit(raw[i + 1]) * 16 + digit(raw[i + 2]));
            i += 2;
        }
        text.push_back(c);
    }
    return text;
}

// Some mail programs attach the local file a mailto: link names ("attach=", "attachment=",
// and the like), and they differ in how often they decode a link and where they split it:
// a link would send the databases off with one click on Send. So the link is decoded until
// nothing changes, and a field name beginning with "attach" anywhere after a '?', '&' or ';'
// refuses it. A body that merely says "attach" passes.
bool mailto_attaches(std::string_view url) {
    std::string text(url);
    // "%2561ttach" becomes "%61ttach", then "attach", and the third round finds nothing to change.
    // A round that changes the text also shortens it.
    for (int round = 0; round < 8; ++round) {
        std::string decoded = percent_decoded(text);
        if (decoded == text) break;
        text = std::move(decoded);
    }
    // Lowered after decoding, so a capital that was written as an escape is folded too.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::size_t at = text.find_first_of("?&;"); at != std::string::npos; at = text.find_first_of("?&;", at + 1)) {
        std::size_t name = at + 1;
        while (name < text.size() && std::isspace(static_cast<unsigned char>(text[name]))) ++name;
        // Blanks after the separator are skipped: "?subject=x& Attachment=f" is refused, while
        // "?subject=attach" passes, since there the word follows "=" and not a separator.
        if (std::string_view(text).substr(name).starts_with("attach")) return true;
    }
    return false;
}

}  // namespace

// Prefixes are compared as written, in lower case; a URL with any other spelling of the scheme is
// refused.
bool opener_url_allowed(std::string_view url) {
    if (url.starts_with("mailto:")) return !mailto_attaches(url);
    return url.starts_with("tel:") || url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace fakton::app_shell
