// The Windows headers in the order they need, without the macros that would rename members of our classes.
// Include this before any other Windows header. It lives with the type library, the lowest layer, because the
// interfaces' own header needs it first.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <ole2.h>

#undef DeleteFile
#undef PostMessage
#undef SendMessage
