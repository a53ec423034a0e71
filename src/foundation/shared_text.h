// A text that never changes once it is made. Copies share it, and each copy keeps it alive: a text handed to another
// thread stays whole however the one it came from is changed or destroyed. To change it is to make a new text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class SharedText {
 public:
  SharedText() = default;
  // Explicit, so that no text is copied into a new one unasked.
  explicit SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText& operator=(std::string text) { return *this = SharedText(std::move(text)); }

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator std::string_view() const { return str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  size_t find(std::string_view needle, size_t from = 0) const { return str().find(needle, from); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;
};
