// A text held as a run of pieces, so that a large text can be put together from texts that live elsewhere without a
// copy of them: the message builder keeps its attachments' encoded parts as views, and the DATA stream sends them from
// where they stand. Some pieces are the text's own, the others are views of shared texts that the pieces keep alive, so
// that the pieces stay whole while the parts they came from are changed or freed (a send on another thread).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/shared_text.h"

class TextPieces {
 public:
  struct Piece {
    std::string_view text;
    // 7-bit text of whole lines, each ended by CRLF, none of them beginning with '.': it goes into the DATA stream of
    // SMTP as it stands (RFC 5321, section 4.5.2), and is known to be ASCII without a look at it.
    bool crlfLines = false;
  };

  TextPieces() = default;
  explicit TextPieces(std::string text) { Append(std::move(text)); }
  TextPieces(TextPieces&&) = default;
  TextPieces& operator=(TextPieces&&) = default;
  TextPieces(const TextPieces&) = delete;
  TextPieces& operator=(const TextPieces&) = delete;

  // A copy of the text, onto the last piece when that is the text's own.
  TextPieces& operator+=(std::string_view text);
  // The text becomes a piece of its own without a copy; `crlfLines` as for a Piece.
  void Append(std::string&& text, bool crlfLines = false);
  void Append(TextPieces&& other);
  // A view of `length` bytes of a shared text from `start`, which the pieces keep alive.
  void AppendKept(const SharedText& text, size_t start = 0, size_t length = std::string::npos, bool crlfLines = false);
  // A view of a text that the caller keeps whole for as long as the pieces live: only for pieces that end with a call.
  void AppendBorrowed(std::string_view text);
  void Insert(size_t position, std::string_view text);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Where the text first holds `needle`, also across pieces; npos when nowhere.
  size_t Find(std::string_view needle) const;
  std::vector<Piece> Pieces() const;
  std::string Join() const&;
  // The same, without a copy when the text is one piece of its own.
  std::string Join() &&;

 private:
  struct Stored {
    std::string own;
    std::string_view kept;
    // What `kept` views into.
    SharedText keptText;
    bool isOwn = true;
    bool crlfLines = false;
    std::string_view View() const { return isOwn ? std::string_view(own) : kept; }
  };

  std::vector<Stored> pieces_;
  size_t size_ = 0;
};

// Whether every byte of the text is below 0x80.
bool IsAscii(const TextPieces& text);
