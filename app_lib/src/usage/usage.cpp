#include "usage/usage.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::usage {
namespace {

auto logger() { return util::log::get("app_lib::usage"); }

// Exactly the two string members (others ignored); a repeated member or a value that is not
// a string refuses the whole file.
util::Result<StoredUsage> parse_stored(const std::string& text) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
            duplicate = parsed.get<std::string>();
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, watch);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct StoredUsage"));
    StoredUsage record;
    for (auto [key, target] : {std::pair{"install_tag", &record.install_tag}, {"last_version", &record.last_version}}) {
        auto found = value.find(key);
        if (found == value.end()) continue;
        if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
        *target = found->get<std::string>();
    }
    return record;
}

}  // namespace

std::string UsageInfo::install_tag() const {
    std::lock_guard lock(mutex_);
    return tag_;
}

void UsageInfo::replace_tag(std::string tag) {
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
}

std::string new_install_tag() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The secure generator never fails on a working system; a tag only needs to differ.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = text.substr(0, text.find_first_of("-+"));
    VersionTriple triple{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), triple[i]);
        if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
        if (i < 2) {
            if (dot == std::string_view::npos) return std::nullopt;
            text.remove_prefix(dot + 1);
        }
    }
    return triple;
}

std::optional<StoredUsage> read_stored(const std::filesystem::path& file) {
    std::error_code missing;
    if (!std::filesystem::exists(file, missing) && !missing) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
        const auto cause = missing ? missing.message() : std::make_error_code(std::errc::io_error).message();
        logger()->warn("usage.json could not be read ({}); treating as a fresh install", cause);
        return std::nullopt;
    }
    auto record = parse_stored(bytes.str());
    if (!record) {
        logger()->warn("usage.json is corrupt ({}); treating as a fresh install", record.error());
        return std::nullopt;
    }
    return *record;
}

util::Result<void> write_stored_checked(const std::filesystem::path& file, const StoredUsage& record) {
    nlohmann::ordered_json value{{"install_tag", record.install_tag}, {"last_version", record.last_version}};
    std::string text;
    try {
        text = value.dump(2);
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("serializacja usage.json: {}", error.what()));
    }
    if (auto written = util::write_atomic(file, text, /*owner_only=*/true); !written)
        return std::unexpected(fmt::format("zapis usage.json: {}", written.error().message()));
    return {};
}

UsageInfo init(const std::filesystem::path& data_dir, std::string_view current_version) {
    const auto file = data_dir / kUsageFile;
    const auto stored = read_stored(file);
    std::string event;
    if (!stored || stored->last_version.empty()) {
        event = "install";
    } else if (stored->last_version == current_version) {
        event = "launch";
    } else {
        const auto before = parse_version(stored->last_version);
        const auto now = parse_version(current_version);
        event = before && now ? (*now > *before ? "upgrade" : "launch") : "upgrade";
    }
    std::string tag = stored && !stored->install_tag.empty() ? stored->install_tag : new_install_tag();
    if (auto written = write_stored_checked(file, {tag, std::string(current_version)}); !written)
        logger()->error("Failed to write usage.json: {}", written.error());
    return UsageInfo(std::move(event), std::move(tag));
}

util::Result<std::string> reset(const std::filesystem::path& data_dir, std::string_view current_version,
                                UsageInfo& info) {
    std::string tag = new_install_tag();
    if (auto written = write_stored_checked(data_dir / kUsageFile, {tag, std::string(current_version)}); !written)
        return std::unexpected(std::move(written.error()));
    info.replace_tag(tag);
    return tag;
}

std::optional<std::string> read_install_tag(const std::filesystem::path& data_dir) {
    auto stored = read_stored(data_dir / kUsageFile);
    if (!stored || stored->install_tag.empty()) return std::nullopt;
    return stored->install_tag;
}

std::optional<std::string> update_base_address() {
    const char* value = std::getenv(update_base_address_env);
    if (value == nullptr) return std::nullopt;
    std::string address(value);
    while (!address.empty() && (address.back() == '/' || address.back() == ' ')) address.pop_back();
    if (address.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    return address;
}

}  // namespace fakton::usage
