// The test by which the component chooses between newer and older facilities of Windows.
#pragma once

#include "idl/platform.h"

// A host without a compatibility manifest is told that any later Windows is 6.2, so ask for nothing above that.
bool IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePack);
