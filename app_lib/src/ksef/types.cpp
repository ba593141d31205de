/*
 * Looks up one status extension and folds the ways it can be missing into nullopt.
 */
#include "ksef/types.hpp"

#include "util/text_util.hpp"

namespace fakton::ksef {

std::optional<std::string> StatusInfo::extension(std::string_view name) const {
    if (!extensions) return std::nullopt;
    const auto it = extensions->find(std::string(name));
    // A key sent as null is found here, with an empty optional.
    if (it == extensions->end()) return std::nullopt;
    const std::optional<std::string>& value = it->second;
    if (!value || util::text_util::is_blank(*value)) return std::nullopt;
    return value;
}

}  // namespace fakton::ksef
