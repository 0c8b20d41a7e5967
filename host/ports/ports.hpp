// The port records loaded into the library.
#pragma once

#include <string>

#include "mbserial.h"
#include "state/loaded.hpp"

namespace gw {

// Reads the port sections, command lines, TCP slave keys and the data map
// (the database must be open). extraRegions follow the database region.
// The library's globals are left as they were: the devices are set when a
// port opens, and the map's rules (ld.mapTaken) go in with installMap.
bool loadLibrarySide(const std::string &path, Loaded &ld, const MapRegion *extra, int extraCount, std::string &err);
// The library's data map table becomes the one ld was loaded with.
void installMap(const Loaded &ld);

}  // namespace gw
