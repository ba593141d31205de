#include "db/enums.hpp"

namespace fakton::db {

std::string_view to_code(KsefEnvironment env) {
    switch (env) {
        case KsefEnvironment::test: return "test";
        case KsefEnvironment::demo: return "demo";
        case KsefEnvironment::production: return "production";
    }
    return "production";
}

}  // namespace fakton::db
