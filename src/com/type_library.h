// The component's type library: its registration, and the type information behind late binding.
#pragma once

#include "com/com_ptr.h"
#include "com/registrar.h"

// The description of one interface in the library of this DLL's resources, loaded once. Throws ComError.
ComPtr<ITypeInfo> OwnTypeInfo(REFIID iid);

// Lets go of what OwnTypeInfo has loaded. This cannot wait for the unloading of the DLL: under the loader lock
// no other DLL may be called.
void ReleaseTypeInfos();

// Both work on the library in this module's resources, and throw ComError.
void RegisterTypeLibrary(RegistrationScope scope);
void UnregisterTypeLibrary(RegistrationScope scope);
