#include "objects/module/object_map.h"

#include "idl/interfaces.h"
#include "idl/resource_ids.h"
#include "objects/fastsender/fast_sender.h"
#include "objects/mail/mail.h"

namespace {

ObjectMapEntry entries[] = {
    {CLSID_Mail, IDR_MAIL, ClassFactory::Of<CMail>()},
    {CLSID_FastSender, IDR_FAST_SENDER, ClassFactory::Of<CFastSender>()},
};

}  // namespace

std::span<ObjectMapEntry> ObjectMap() { return entries; }
