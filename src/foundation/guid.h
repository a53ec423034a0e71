// Unique texts for boundaries, file names and Content-IDs.
#pragma once

#include <string>

// A new GUID in lowercase and without braces. Throws std::runtime_error when the system cannot make one.
std::string NewGuidString();
