#include "objects/module/object_map.h"

#include "idl/interfaces.h"
#include "idl/resource_ids.h"
#include "objects/mail/mail.h"

namespace {

ObjectMapEntry entries[] = {
    {CLSID_Mail, IDR_MAIL, ClassFactory::Of<CMail>()},
};

}  // namespace

std::span<ObjectMapEntry> ObjectMap() { return entries; }
