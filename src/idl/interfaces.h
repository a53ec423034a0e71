// The component's COM interfaces and GUIDs. Include this, never the generated header itself.
#pragma once

#include "idl/platform.h"

// After the line above, so that no macro of <windows.h> renames IMail::DeleteFile.
#include <PelorinObj.h>

// What %APPID% stands for in the registration scripts.
inline constexpr wchar_t kAppId[] = L"{79722DCD-EC4C-4FB1-AAEC-085B21DF105D}";
