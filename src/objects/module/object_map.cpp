/*
 * Ties each class ID to the resource of its registration script and to the factory that creates
 * its objects. The module walks this one table both to answer requests for class objects and to
 * register or unregister the classes, so the two cannot disagree about which classes exist.
 */
#include "objects/module/object_map.h"

#include "idl/interfaces.h"
#include "idl/resource_ids.h"
#include "oauth/browser_ui.h"
#include "oauth/http_listener.h"
#include "oauth/oauth_code_challenge.h"
#include "oauth/oauth_response_parser.h"
#include "oauth/simple_json.h"
#include "objects/fastsender/fast_sender.h"
#include "objects/mail/mail.h"
#include "security/certificate.h"
#include "security/certificate_collection.h"
#include "security/dkim_config.h"

namespace {

// A class missing here can be neither created through the DLL nor registered. The array is static
// because callers receive interfaces of the factories stored in it.
ObjectMapEntry entries[] = {
    {CLSID_BrowserUi, IDR_BROWSER_UI, ClassFactory::Of<CBrowserUi>()},
    {CLSID_Certificate, IDR_CERTIFICATE, ClassFactory::Of<CCertificate>()},
    {CLSID_CertificateCollection, IDR_CERTIFICATE_COLLECTION, ClassFactory::Of<CCertificateCollection>()},
    {CLSID_DkimConfig, IDR_DKIM_CONFIG, ClassFactory::Of<CDkimConfig>()},
    {CLSID_SimpleJsonParser, IDR_SIMPLE_JSON_PARSER, ClassFactory::Of<CSimpleJsonParser>()},
    {CLSID_FastSender, IDR_FAST_SENDER, ClassFactory::Of<CFastSender>()},
    {CLSID_HttpListener, IDR_HTTP_LISTENER, ClassFactory::Of<CHttpListener>()},
    {CLSID_Mail, IDR_MAIL, ClassFactory::Of<CMail>()},
    {CLSID_OAuthCodeChallenge, IDR_OAUTH_CODE_CHALLENGE, ClassFactory::Of<COAuthCodeChallenge>()},
    {CLSID_OAuthResponseParser, IDR_OAUTH_RESPONSE_PARSER, ClassFactory::Of<COAuthResponseParser>()},
    {CLSID_SimpleJsonArray, IDR_SIMPLE_JSON_ARRAY, ClassFactory::Of<CSimpleJsonArray>()},
};

}  // namespace

// The span refers to the static array itself and copies nothing.
std::span<ObjectMapEntry> ObjectMap() { return entries; }
