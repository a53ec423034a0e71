// The component's COM interfaces and GUIDs. Include this, never the generated header itself.
#pragma once

// The first of the layers, so it includes no header of another: the Windows headers come in the order that
// <winsock2.h> needs, as everywhere in the component.
#include <winsock2.h>

#include <windows.h>

#include <ole2.h>

// So that no macro of <windows.h> renames IMail::DeleteFile.
#undef DeleteFile
#include <PelorinObj.h>

// What %APPID% stands for in the registration scripts.
inline constexpr wchar_t kAppId[] = L"{79722DCD-EC4C-4FB1-AAEC-085B21DF105D}";
