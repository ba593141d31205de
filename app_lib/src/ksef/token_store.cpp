#include "ksef/token_store.hpp"

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "crypto/token_crypto.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef {
namespace {

// Format characters that show as nothing where a token is pasted: the soft hyphen, the
// zero-width ones and joiners, the direction marks, embeddings, overrides and isolates, the
// invisible operators and the byte order mark.
bool is_invisible_format(char32_t c) {
    return c == 0xad || c == 0x61c || c == 0x180e || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) || c == 0xfeff;
}

}  // namespace

util::Result<void> check_ksef_token_form(std::string_view token) {
    if (token.empty()) return std::unexpected(std::string("Token nie może być pusty."));
    // Counted in characters as KSeF counts them, and in bytes as RSA-OAEP carries them: "|" and a
    // 13-digit time stamp follow the token inside the 190 bytes of a 2048-bit key.
    if (util::text_util::char_count(token) > kMaxKsefTokenLength || token.size() > 190 - 14)
        return std::unexpected(
            fmt::format("Token KSeF jest za długi (token ma najwyżej {} znaków) — sprawdź, czy "
                        "skopiowano sam token, bez innego tekstu.",
                        kMaxKsefTokenLength));
    // KSeF makes its tokens of printable ASCII; anything else was pasted along with one.
    if (!util::text_util::is_valid_utf8(token))
        return std::unexpected(std::string("Token KSeF zawiera bajty, które nie są tekstem — skopiuj go jeszcze raz."));
    bool beyond_ascii = false;
    for (std::size_t pos = 0; pos < token.size();) {
        char32_t c = 0;
        const std::size_t length = std::max<std::size_t>(util::text_util::decode_at(token, pos, c), 1);
        if (util::text_util::is_white_space(c))
            return std::unexpected(
                std::string("Token KSeF nie może zawierać spacji ani podziałów wiersza — wklej "
                            "go jeszcze raz w całości, jako jeden ciąg znaków."));
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || is_invisible_format(c))
            return std::unexpected(
                std::string("Token KSeF zawiera niewidoczne znaki sterujące — wklej go jeszcze "
                            "raz jako zwykły tekst."));
        beyond_ascii = beyond_ascii || c > 0x7e;
        pos += length;
    }
    if (beyond_ascii)
        return std::unexpected(
            std::string("Token KSeF składa się wyłącznie ze znaków ASCII (liter bez polskich znaków, cyfr i "
                        "symboli) — sprawdź, czy skopiowano sam token."));
    return {};
}

util::Result<void> save_ksef_token_core(const db::Pool& pool, std::int64_t company_id, records::KsefEnvironment env,
                                        std::string_view token) {
    const std::string_view trimmed = util::text_util::trim(token);
    if (auto form = check_ksef_token_form(trimmed); !form) return form;
    const std::string encrypted = crypto::encrypt_token(trimmed);
    const std::string_view env_code = records::to_code(env);
    auto logger = util::log::get("app_lib::ksef::orchestration::auth");
    int changed = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się zapisać tokenu KSeF", conn.error()));
        try {
            auto update = (*conn)->prepare(
                "UPDATE company_config SET ksef_token_encrypted = ?, ksef_environment = ?, updated_at = "
                "datetime('now') WHERE id = ?");
            update->bind(1, encrypted);
            update->bind(2, std::string(env_code));
            update->bind(3, company_id);
            changed = update->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się zapisać tokenu KSeF", e.what()));
        }
    }
    if (changed == 0) {
        logger->error("KSeF token save: UPDATE matched 0 rows (company_id={})", company_id);
        return std::unexpected(std::string("Nie znaleziono konfiguracji firmy — token nie został zapisany."));
    }
    logger->info("KSeF token saved for company {} (env={})", company_id, env_code);
    return {};
}

}  // namespace fakton::ksef
