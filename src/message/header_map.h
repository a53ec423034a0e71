// The message's own header lines: the client's and those of the last build, in the order in which their keys were
// last set. Keys are compared byte for byte, so "Subject" and "subject" are two entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Removes the key and appends it anew, so that the newest key stands last.
  void Set(std::string_view key, std::string_view value);
  void Remove(std::string_view key);
  void Clear() { entries_.clear(); }

  std::optional<std::string_view> Find(std::string_view key) const;
  bool ContainsNoCase(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};
