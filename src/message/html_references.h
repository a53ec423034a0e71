// The references that an HTML document makes to pictures and other resources, and how they are found and resolved.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Only "http://" and "https://" addresses are fetched from the web; any other text is a path.
bool IsWebAddress(std::string_view path);

// A reference relative to the folder of `base` (a file path or a URL). An absolute path, a UNC path or any reference
// with a ':' stands as it is; dot segments are kept.
std::string ResolveResourcePath(std::string_view base, std::string_view reference);

struct ReferenceScan {
  // Only "src" attributes count; otherwise "background" attributes as well.
  bool srcOnly = false;
  // "http://" and "https://" values are left as they stand.
  bool skipWeb = false;
  // Values lose double quotes and blanks at both ends, and a "file://" prefix.
  bool cleanValues = false;
};

// The HTML with the first "src" or "background" value of each tag replaced, in double quotes, by what `replace`
// makes of it. The scan is simple by design: tokens are separated by blanks and line feeds only, and a tag ends at
// its first '>'.
std::string ScanHtmlReferences(std::string_view html, const ReferenceScan& scan,
                               const std::function<std::string(std::string_view)>& replace);
