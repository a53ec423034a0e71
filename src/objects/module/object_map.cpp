#include "objects/module/object_map.h"

#include <array>

#include "idl/interfaces.h"
#include "idl/resource_ids.h"
#include "oauth/browser_ui.h"
#include "oauth/http_listener.h"
#include "oauth/oauth_response_parser.h"
#include "oauth/simple_json.h"

namespace {

std::array objectMap = {
    ObjectMapEntry{CLSID_SimpleJsonParser, IDR_SIMPLE_JSON_PARSER, ClassFactory::Of<CSimpleJsonParser>()},
    ObjectMapEntry{CLSID_SimpleJsonArray, IDR_SIMPLE_JSON_ARRAY, ClassFactory::Of<CSimpleJsonArray>()},
    ObjectMapEntry{CLSID_OAuthResponseParser, IDR_OAUTH_RESPONSE_PARSER, ClassFactory::Of<COAuthResponseParser>()},
    ObjectMapEntry{CLSID_BrowserUi, IDR_BROWSER_UI, ClassFactory::Of<CBrowserUi>()},
    ObjectMapEntry{CLSID_HttpListener, IDR_HTTP_LISTENER, ClassFactory::Of<CHttpListener>()},
};

}  // namespace

std::span<ObjectMapEntry> ObjectMap() { return objectMap; }
