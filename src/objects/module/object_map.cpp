#include "objects/module/object_map.h"

#include "idl/interfaces.h"
#include "idl/resource_ids.h"

std::span<ObjectMapEntry> ObjectMap() { return {}; }
