/*
 * Prints an event as its wire name; the implicit conversion to `Kind` would otherwise print a
 * number.
 */
#include "records/event.hpp"

#include <ostream>

namespace fakton::records {

std::ostream& operator<<(std::ostream& out, Event event) { return out << event.name(); }

}  // namespace fakton::records
