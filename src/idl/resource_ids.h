// The identifiers of the "REGISTRY" resources. Macros, because the resource compiler reads them too.
#pragma once

#define IDR_APPID 101
#define IDR_MAIL 102
#define IDR_FAST_SENDER 103
#define IDR_CERTIFICATE 105
#define IDR_CERTIFICATE_COLLECTION 106
#define IDR_SIMPLE_JSON_PARSER 107
#define IDR_SIMPLE_JSON_ARRAY 108
#define IDR_OAUTH_RESPONSE_PARSER 109
#define IDR_BROWSER_UI 110
#define IDR_HTTP_LISTENER 111
#define IDR_DKIM_CONFIG 112
#define IDR_OAUTH_CODE_CHALLENGE 113
