#include "objects/module/object_map.h"

#include "idl/interfaces.h"
#include "idl/resource_ids.h"
#include "objects/mail/mail.h"
#include "security/certificate.h"
#include "security/certificate_collection.h"
#include "security/dkim_config.h"

namespace {

ObjectMapEntry entries[] = {
    {CLSID_Mail, IDR_MAIL, ClassFactory::Of<CMail>()},
    {CLSID_Certificate, IDR_CERTIFICATE, ClassFactory::Of<CCertificate>()},
    {CLSID_CertificateCollection, IDR_CERTIFICATE_COLLECTION, ClassFactory::Of<CCertificateCollection>()},
    {CLSID_DkimConfig, IDR_DKIM_CONFIG, ClassFactory::Of<CDkimConfig>()},
};

}  // namespace

std::span<ObjectMapEntry> ObjectMap() { return entries; }
