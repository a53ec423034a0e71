// Reads one element's text out of a service's XML answer with the MSXML DOM document. Elements are matched by their
// local names, whatever prefixes the answer gives them, and nothing outside the answer is ever fetched: no DTD is
// resolved, no external entity loaded.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The DOM document could not be created.
class XmlUnavailable : public std::runtime_error {
 public:
  XmlUnavailable() : runtime_error("Failed to create MSXML.DOMDocument object") {}
};

class XmlAnswer {
 public:
  // An answer that is not well-formed XML has no elements. Throws XmlUnavailable, and ComError for a COM failure.
  explicit XmlAnswer(std::string_view utf8);
  XmlAnswer(const XmlAnswer&) = delete;
  XmlAnswer& operator=(const XmlAnswer&) = delete;
  ~XmlAnswer();

  // The text of the first element down the path of local names from the root, or none. Text comes in the ANSI code
  // page.
  std::optional<std::string> Text(std::initializer_list<std::string_view> path) const;

 private:
  struct Document;
  std::unique_ptr<Document> document_;
};
