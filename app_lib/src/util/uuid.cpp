/*
 * Makes random UUID text with libuuid, returning 36 characters without the terminating NUL.
 */
#include "util/uuid.hpp"

#include <uuid/uuid.h>

namespace fakton::util {

std::string uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

}  // namespace fakton::util
