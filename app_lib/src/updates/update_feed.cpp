/*
 * Turns the text an update service publishes into typed answers: which version a release carries,
 * whether it is newer than the installed one, and which line of its notes to show. Text becomes a
 * JSON tree first and is then decoded through the json_spec tables at the end; version strings
 * pass through parse_semver before compare orders them. The release list skips and logs entries it
 * can't read, while the manifest is refused whole when a part it needs is wrong. Apart from
 * function-local statics built once, nothing is kept between calls.
 */
#include "updates/update_feed.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cwctype>

#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::updates {
namespace {

auto logger() { return util::log::get("app_lib::commands::updater"); }

// Only ASCII digits count, and empty text is false.
bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty text fails, which is how parse_semver refuses the empty parts that split_dots yields for
// "1.0.0-" or "1.0.0-a..b".
bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Strict decimal reading into 64 bits: "0" passes, "01", "+1" and "" do not. `what` opens the
// error text, so the caller's message names the number at fault.
util::Result<std::uint64_t> number(std::string_view text, std::string_view what) {
    if (!is_digits(text)) return std::unexpected(fmt::format("{} nie jest liczbą", what));
    if (text.size() > 1 && text.front() == '0') return std::unexpected(fmt::format("{} ma wiodące zero", what));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // After the digit test only overflow can fail here: 18446744073709551615 still fits, one more
    // does not.
    if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected(fmt::format("{} jest za duża", what));
    return value;
}

// Keeps empty parts and returns at least one: "" gives one empty part, "1..2" gives "1", "" and
// "2". The callers need them to notice a missing number or identifier.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Identifier lists compared the way pre-release precedence asks: numeric ones by value and
// below alphanumeric ones, the rest by bytes, a shorter list first when all else is equal.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool a_num = is_digits(a[i]);
        const bool b_num = is_digits(b[i]);
        if (a_num && b_num) {
            // Without leading zeros the longer number is the larger one, and equal lengths can go
            // on to the byte comparison below. So 9 sorts before 10, and a number too long for 64
            // bits needs no conversion.
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        } else if (a_num != b_num) {
            return a_num ? -1 : 1;
        }
        if (const int order = a[i].compare(b[i]); order != 0) return order < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Unicode lower-casing and letter-or-digit tests through the C.UTF-8 locale, whatever locale
// the process runs under.
locale_t utf8_locale() {
    // Made on the first call and never freed; callers share the handle and must not free it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Decodes UTF-8 into one element per character, so that later lower-casing and length limits don't
// work on bytes: "ż" is two bytes but one element. A byte that doesn't decode becomes U+FFFD and
// decoding resumes at the next byte. The thread's locale is switched for the loop and must be put
// back before returning.
std::wstring widen(std::string_view text) {
    std::wstring out;
    std::mbstate_t state{};
    const locale_t old = uselocale(utf8_locale());
    while (!text.empty()) {
        wchar_t wide = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): with a state of its own, in this thread's locale
        const std::size_t used = std::mbrtowc(&wide, text.data(), text.size(), &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            out.push_back(L'\uFFFD');
            text.remove_prefix(1);
            // The conversion state is unspecified after an error; a fresh one lets the next byte
            // start a new character.
            state = {};
            continue;
        }
        out.push_back(wide);
        // mbrtowc returns 0 for a NUL character; one byte must still be consumed or the loop would
        // never end.
        text.remove_prefix(used == 0 ? 1 : used);
    }
    uselocale(old);
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out;
    std::mbstate_t state{};
    const locale_t old = uselocale(utf8_locale());
    char buffer[MB_LEN_MAX];
    for (const wchar_t wide : text) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): with a state of its own, in this thread's locale
        const std::size_t used = std::wcrtomb(buffer, wide, &state);
        // A wide character that can't be encoded is left out.
        if (used != static_cast<std::size_t>(-1)) out.append(buffer, used);
    }
    uselocale(old);
    return out;
}

void replace_all(std::wstring& text, std::wstring_view what, std::wstring_view with) {
    // An empty pattern matches at each position, so the loop below would not end.
    if (what.empty()) return;
    // The search resumes behind the inserted text, which is therefore not searched again.
    for (std::size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string_view trim(std::string_view text) { return util::text_util::trim(text); }

}  // namespace

// Peels the text from its end: "1.5.0-rc.1+7" gives build {7}, then pre {rc, 1}, then the numbers
// 1, 5 and 0. Nothing is trimmed and a leading "v" is refused, so newest_release strips it
// beforehand.
util::Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::string_view rest = text;
    // '+' is looked for first because a build part may hold hyphens: the one in "1.0.0+a-b" must
    // not open a pre-release part.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = split_dots(rest.substr(plus + 1));
        if (!std::all_of(version.build.begin(), version.build.end(), is_identifier))
            return std::unexpected(std::string("nieprawidłowa część build"));
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen splits: "1.0.0-rc-1" has the single identifier "rc-1".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = split_dots(rest.substr(dash + 1));
        for (const auto& part : version.pre) {
            if (!is_identifier(part)) return std::unexpected(std::string("nieprawidłowa część pre-release"));
            // compare_identifiers relies on this when it orders numeric pre-release parts by
            // length.
            if (is_digits(part) && part.size() > 1 && part.front() == '0')
                return std::unexpected(std::string("liczbowa część pre-release ma wiodące zero"));
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3) return std::unexpected(std::string("wersja musi mieć trzy liczby rozdzielone kropkami"));
    auto major = number(core[0], "numer główny");
    if (!major) return std::unexpected(major.error());
    auto minor = number(core[1], "numer pomocniczy");
    if (!minor) return std::unexpected(minor.error());
    auto patch = number(core[2], "numer poprawki");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare(const SemVer& a, const SemVer& b) {
    for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release stands above its own pre-releases: 1.5.0 is newer than 1.5.0-rc.1. This must be
    // settled before the lists are compared, because there the empty list would come first.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int order = compare_identifiers(a.pre, b.pre); order != 0) return order;
    // 1.5.0+1 therefore counts as newer than plain 1.5.0, and a changed build part alone can make
    // an update.
    return compare_identifiers(a.build, b.build);
}

// Gives back the same text that parse_semver accepted, since the three numbers have no leading
// zeros and identifiers are kept as text.
std::string to_string(const SemVer& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    const auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts) out += (out.empty() ? "" : ".") + part;
        return out;
    };
    if (!version.pre.empty()) text += "-" + join(version.pre);
    if (!version.build.empty()) text += "+" + join(version.build);
    return text;
}

std::vector<ReleaseEntry> parse_entries(const records::JsonDocument& document, const records::JsonNode& array) {
    std::vector<ReleaseEntry> entries;
    for (const auto& element : array.children()) {
        // A new context per element, so an error recorded for one entry does not touch the next.
        records::JsonReadContext ctx(document);
        ReleaseEntry entry;
        if (!records::JsonCodec<ReleaseEntry>::read(entry, element, ctx)) {
            logger()->warn("Pomijam wpis releases.json o nieoczekiwanym kształcie: {}", ctx.error());
            continue;
        }
        entries.push_back(std::move(entry));
    }
    // An empty array is a normal answer; only a list of which no entry could be read is logged as
    // an error. The caller gets an empty vector in both cases.
    if (array.size() > 0 && entries.empty())
        logger()->error(
            "Żaden z {} wpisów releases.json nie dał się odczytać — powiadomienia o aktualizacji nie zadziałają",
            array.size());
    return entries;
}

util::Result<std::vector<ReleaseEntry>> read_release_list(std::string_view text) {
    auto document = records::JsonDocument::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
    const auto& root = document->root();
    // parse_entries walks the children without looking at the kind, so anything but an array has
    // to be turned away here.
    if (root.kind() != records::JsonKind::array) {
        records::JsonReadContext ctx(*document);
        ctx.invalid_type(root, "a sequence");
        return std::unexpected(ctx.take_error());
    }
    return parse_entries(*document, root);
}

std::optional<UpdateInfo> newest_release(const std::vector<ReleaseEntry>& entries, const SemVer& current,
                                         const std::vector<std::string>& suffixes, const std::string& download_page) {
    struct Readable {
        SemVer version;
        // Points into the caller's `entries`, so it is valid only during this call.
        const ReleaseEntry* entry;
    };
    std::vector<Readable> readable;
    for (const auto& entry : entries) {
        std::string_view tag = entry.tag_name;
        while (tag.starts_with('v')) tag.remove_prefix(1);
        auto version = parse_semver(tag);
        if (!version) {
            logger()->warn("Pomijam wydanie o nieczytelnym tagu {}: {}", fmt::format("\"{}\"", entry.tag_name),
                           version.error());
            continue;
        }
        readable.push_back({std::move(*version), &entry});
    }
    if (!entries.empty() && readable.empty())
        logger()->error(
            "Żaden z {} wpisów releases.json nie ma czytelnej wersji — powiadomienia o aktualizacji nie zadziałają",
            entries.size());
    // A stable installation is offered stable releases only; an installed pre-release sees both
    // kinds. This runs after the check above so that a list holding only pre-releases isn't
    // reported as unreadable.
    if (current.pre.empty())
        std::erase_if(readable, [](const Readable& release) { return !release.version.pre.empty(); });
    const auto has_installer = [&](const ReleaseEntry& entry) {
        return std::any_of(entry.assets.begin(), entry.assets.end(), [&](const ReleaseAsset& asset) {
            return std::any_of(suffixes.begin(), suffixes.end(),
                               [&](const std::string& suffix) { return asset.name.ends_with(suffix); });
        });
    };
    // With `>=` the later of two equal versions wins. The pointer stays valid because `readable`
    // no longer changes from here on.
    const Readable* newest = nullptr;
    for (const auto& release : readable)
        if (newest == nullptr || compare(release.version, newest->version) >= 0) newest = &release;
    if (newest == nullptr || compare(newest->version, current) <= 0) return std::nullopt;
    if (has_installer(*newest->entry)) {
        const std::string version = to_string(newest->version);
        return UpdateInfo{
            .version = version, .body = summarize_body(newest->entry->body, version), .download_url = download_page};
    }
    // This second search serves the log message only.
    const Readable* complete = nullptr;
    for (const auto& release : readable)
        if (&release != newest && has_installer(*release.entry) &&
            (complete == nullptr || compare(release.version, complete->version) >= 0))
            complete = &release;
    logger()->warn(
        "Najnowsze wydanie {} nie ma instalatora dla tego systemu — baner ukryty. Ostatnie kompletne: {}. Dobuduj "
        "paczki i przebuduj releases.json.",
        to_string(newest->version), complete != nullptr ? to_string(complete->version) : std::string("(brak)"));
    return std::nullopt;
}

// Takes the first line that is neither blank nor a heading, strips its markup and checks that it
// says something of its own. "# 1.5.0" followed by "- **Faster** import" gives "Faster import".
std::optional<std::string> summarize_body(const std::optional<std::string>& notes, std::string_view version) {
    if (!notes) return std::nullopt;
    std::string_view rest = *notes;
    std::optional<std::string> headline;
    while (!headline) {
        const auto end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        if (!line.starts_with('#')) {
            while (!line.empty() && (line.front() == '-' || line.front() == '*')) line.remove_prefix(1);
            // Trimmed again because a removed bullet leaves its space behind. A rule such as "---"
            // ends up empty, and the next line is tried.
            line = trim(line);
            if (!line.empty()) headline = std::string(line);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!headline) return std::nullopt;
    std::string cleaned;
    for (std::size_t i = 0; i < headline->size(); ++i) {
        // Drops both asterisks of a bold marker, one here and one by the loop's own step; a single
        // asterisk stays.
        if (headline->compare(i, 2, "**") == 0) {
            ++i;
            continue;
        }
        if ((*headline)[i] != '`') cleaned += (*headline)[i];
    }
    std::wstring wide = widen(cleaned);
    // A scratch copy for the test below; the returned text keeps its own case.
    std::wstring test = wide;
    for (auto& c : test) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
    const std::wstring wide_version = widen(version);
    // The form with "v" goes first: replacing the bare version first would leave a lone "v", which
    // counts as a letter below.
    replace_all(test, L"v" + wide_version, L" ");
    replace_all(test, wide_version, L" ");
    for (const wchar_t* word : {L"fakton", L"nowa", L"wersja"}) replace_all(test, word, L" ");
    // "Nowa wersja Fakton 1.5.0!" leaves only spaces and "!", so the banner gets no line.
    if (std::none_of(test.begin(), test.end(),
                     [](wchar_t c) { return iswalnum_l(static_cast<wint_t>(c), utf8_locale()) != 0; })) {
        logger()->info("Notatka {} nie mówi nic ponad nagłówek banera — pomijam", fmt::format("\"{}\"", cleaned));
        return std::nullopt;
    }
    constexpr std::size_t kLimit = 140;
    // The limit counts characters, not bytes. A longer line is cut to 140 and then back to its
    // last space so that no word is split; without a space it stays at 140. The ellipsis is added
    // on top.
    if (wide.size() <= kLimit) return cleaned;
    std::wstring cut = wide.substr(0, kLimit);
    if (const auto space = cut.rfind(L' '); space != std::wstring::npos) cut.resize(space);
    while (!cut.empty() && cut.back() == L',') cut.pop_back();
    return narrow(cut) + "…";
}

util::Result<std::optional<UpdateInfo>> store_update_policy(bool packaged,
                                                            util::Result<std::optional<UpdateInfo>> result) {
    // In a packaged installation a found update and an error both become "no update", and the
    // error is only logged. Elsewhere the result passes through unchanged.
    if (!packaged) return result;
    if (!result) logger()->info("Sprawdzenie aktualizacji w paczce Store nie powiodło się: {}", result.error());
    return std::optional<UpdateInfo>();
}

namespace {

// The part of the manifest decoded in one go; `platforms` is left to read_manifest, which walks it
// by hand.
struct ManifestHead {
    std::string version;
    std::optional<std::string> notes;
    static const auto& json_spec() {
        using records::field;
        static const auto spec = records::json_record<ManifestHead>(
            "UpdateManifest", field("version", &ManifestHead::version), field("notes", &ManifestHead::notes));
        return spec;
    }
};

}  // namespace

// Entries of other platforms are passed over undecoded, so a malformed one doesn't spoil the
// manifest for this platform. A missing entry is no error here: `package` stays empty and the
// caller decides.
util::Result<UpdateManifest> read_manifest(std::string_view text, std::string_view platform) {
    auto document = records::JsonDocument::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
    records::JsonReadContext ctx(*document);
    ManifestHead head;
    if (!records::JsonCodec<ManifestHead>::read(head, document->root(), ctx)) return std::unexpected(ctx.take_error());
    auto version = parse_semver(head.version);
    if (!version) return std::unexpected(fmt::format("nieczytelna wersja w manifeście: {}", version.error()));
    UpdateManifest manifest{
        .version = std::move(*version), .version_text = head.version, .notes = head.notes, .package = {}};
    const records::JsonNode* platforms = nullptr;
    for (const auto& member : document->root().children()) {
        if (member.key() != "platforms") continue;
        // A repeated key is refused instead of one copy being picked silently; the same goes for
        // the wanted platform below.
        if (platforms != nullptr) return std::unexpected(std::string("duplicate field `platforms`"));
        platforms = &member;
    }
    if (platforms == nullptr) return std::unexpected(std::string("missing field `platforms`"));
    if (platforms->kind() != records::JsonKind::object) {
        ctx.invalid_type(*platforms, "a map");
        return std::unexpected(ctx.take_error());
    }
    for (const auto& entry : platforms->children()) {
        if (platform.empty() || entry.key() != platform) continue;
        if (manifest.package) return std::unexpected(fmt::format("duplicate field `{}`", entry.key()));
        ManifestPackage package;
        if (!records::JsonCodec<ManifestPackage>::read(package, entry, ctx)) return std::unexpected(ctx.take_error());
        // Accepts 1 to 1073741824 bytes. download_and_install uses the size as its reply limit and
        // expects exactly that many bytes.
        if (package.size == 0 || package.size > max_package_bytes)
            return std::unexpected(fmt::format("rozmiar paczki poza zakresem: {}", package.size));
        manifest.package = std::move(package);
    }
    return manifest;
}

// Like the specs below, built on the first call and shared afterwards; the quoted names are the
// JSON keys.
const records::RecordSpec<UpdateInfo>& UpdateInfo::json_spec() {
    using records::field;
    static const auto spec = records::record_spec<UpdateInfo>("UpdateInfo", field("version", &UpdateInfo::version),
                                                              field("body", &UpdateInfo::body),
                                                              field("download_url", &UpdateInfo::download_url));
    return spec;
}

const records::RecordSpec<ReleaseAsset>& ReleaseAsset::json_spec() {
    static const auto spec =
        records::record_spec<ReleaseAsset>("ReleaseAsset", records::field("name", &ReleaseAsset::name));
    return spec;
}

const records::RecordSpec<ReleaseEntry>& ReleaseEntry::json_spec() {
    using records::field;
    // A release whose `assets` list is empty has no installer as far as newest_release is
    // concerned.
    static const auto spec = records::record_spec<ReleaseEntry>(
        "ReleaseEntry", field("tag_name", &ReleaseEntry::tag_name), field("body", &ReleaseEntry::body),
        field("assets", &ReleaseEntry::assets).or_default());
    return spec;
}

const records::RecordSpec<ManifestPackage>& ManifestPackage::json_spec() {
    using records::field;
    static const auto spec = records::record_spec<ManifestPackage>(
        "ManifestPackage", field("url", &ManifestPackage::url), field("size", &ManifestPackage::size),
        field("signature", &ManifestPackage::signature));
    return spec;
}

}  // namespace fakton::updates
