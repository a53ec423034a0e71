#include "foundation/address.h"

#include "foundation/encoded_words.h"
#include "foundation/text.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// A name with a quote inside keeps its outer quotes too, since they may not be a pair.
std::string_view DisplayName(std::string_view text) {
  const std::string_view name = Trimmed(text, " \t'<>");
  const std::string_view unquoted = Trimmed(name, "\"");
  return unquoted.find('"') == npos ? unquoted : name;
}

void AddListItem(std::vector<std::string>& items, std::string_view text) {
  const std::string_view item = Trimmed(text, " \t\r\n;,");
  if (!Trimmed(item, "\"<>' ").empty()) items.emplace_back(item);
}

}  // namespace

ParsedAddress ParseAddress(std::string_view text, std::optional<UINT> decodeNameFrom) {
  const size_t bracket = text.rfind('<');
  const std::string_view name = DisplayName(text.substr(0, bracket));
  const std::string address(Trimmed(bracket == npos ? text : text.substr(bracket), " \"<>"));
  if (name.empty()) return {address, address};
  return {decodeNameFrom ? DecodeMimeHeaderCp(name, *decodeNameFrom) : std::string(name), address};
}

std::vector<std::string> SplitAddressList(std::string_view list) {
  std::vector<std::string> items;
  size_t itemStart = 0;
  bool quoted = false;
  for (size_t index = 0; index < list.size(); ++index) {
    if (list[index] == '"') {
      quoted = !quoted;
    } else if (!quoted && (list[index] == ',' || list[index] == ';')) {
      AddListItem(items, list.substr(itemStart, index - itemStart));
      itemStart = index + 1;
    }
  }
  AddListItem(items, list.substr(itemStart));
  return items;
}
