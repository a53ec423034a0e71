/*
 * Keeps the entries in a vector searched from the front; Set goes through Remove, so a key occurs
 * at most once and Find's first match is its only one.
 */
#include "message/header_map.h"

#include <algorithm>

#include "foundation/text.h"

void HeaderMap::Set(std::string_view key, std::string_view value) {
  Remove(key);
  entries_.emplace_back(std::string(key), std::string(value));
}

void HeaderMap::Remove(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
}

std::optional<std::string_view> HeaderMap::Find(std::string_view key) const {
  const auto found = std::ranges::find(entries_, key, &Entry::first);
  if (found == entries_.end()) return std::nullopt;
  // The view points into the stored entry, so a later Set, Remove or Clear can invalidate it.
  return found->second;
}

bool HeaderMap::ContainsNoCase(std::string_view key) const {
  return std::ranges::any_of(entries_, [&](const Entry& entry) { return EqualsNoCase(entry.first, key); });
}
