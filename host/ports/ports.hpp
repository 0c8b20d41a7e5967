// The port records loaded into the library.
#pragma once

#include <string>

#include "mbserial.h"
#include "state/loaded.hpp"

namespace gw {

// Reads the port sections, command lines, TCP slave keys and the data map
// (the database must be open). extraRegions follow the database region.
bool loadLibrarySide(const std::string &path, Loaded &ld, const MapRegion *extra, int extraCount, std::string &err);

}  // namespace gw
