// Display texts of BusError.
#include "bus/bus_error.hpp"

namespace tryx::bus {

// Builds the text anew on each call: five kinds put detail_ after a fixed prefix, so a query error
// with "x" gives "Query error: x"; the other four ignore detail_.
std::string BusError::display() const {
  switch (kind_) {
    case Kind::session:
      return "Session error: " + detail_;
    case Kind::publisher:
      return "Publisher error: " + detail_;
    case Kind::subscriber:
      return "Subscriber error: " + detail_;
    case Kind::query:
      return "Query error: " + detail_;
    case Kind::serialization:
      return "Serialization error: " + detail_;
    case Kind::not_connected:
      return "Not connected";
    case Kind::already_connected:
      return "Already connected";
    case Kind::already_started:
      return "Already started";
    case Kind::timeout:
      return "Operation timed out";
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return {};
}

}  // namespace tryx::bus
