#include "util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace korvane {

std::string new_uuid_v4() {
  // One generator per thread: a generator must not be shared between
  // threads, and setting one up costs a draw from the system's random source.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace korvane
