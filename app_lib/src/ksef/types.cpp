#include "ksef/types.hpp"

#include "util/text_util.hpp"

namespace fakton::ksef {

std::optional<std::string> StatusInfo::extension(std::string_view name) const {
    if (!extensions) return std::nullopt;
    const auto it = extensions->find(std::string(name));
    if (it == extensions->end() || !it->second || util::text_util::is_blank(*it->second)) return std::nullopt;
    return it->second;
}

}  // namespace fakton::ksef
