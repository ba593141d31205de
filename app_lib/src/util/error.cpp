#include "util/error.hpp"

#include <nlohmann/json.hpp>

namespace fakton::util {

std::string AppError::to_json_text() const {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = message;
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        // Invalid UTF-8 in a message: hand over the serialisation error instead.
        return nlohmann::json(std::string(e.what())).dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace fakton::util
