#include "ksef/token_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "crypto/token_crypto.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef {

util::Result<void> save_ksef_token_core(const db::Pool& pool, std::int64_t company_id, records::KsefEnvironment env,
                                        std::string_view token) {
    const std::string_view trimmed = util::text_util::trim(token);
    if (trimmed.empty()) return std::unexpected(std::string("Token nie może być pusty."));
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
