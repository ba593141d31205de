#include "records/event.hpp"

#include <ostream>

namespace fakton::core_events {

std::ostream& operator<<(std::ostream& out, Event event) { return out << event.name(); }

}  // namespace fakton::core_events
