#include "foundation/text_pieces.h"

#include <algorithm>
#include <iterator>

#include "foundation/text.h"

TextPieces& TextPieces::operator+=(std::string_view text) {
  if (text.empty()) return *this;
  // A piece known to be whole lines stays as it was known.
  if (pieces_.empty() || !pieces_.back().isOwn || pieces_.back().crlfLines) pieces_.emplace_back();
  pieces_.back().own += text;
  size_ += text.size();
  return *this;
}

void TextPieces::Append(std::string&& text, bool crlfLines) {
  if (text.empty()) return;
  size_ += text.size();
  pieces_.push_back({std::move(text), {}, {}, true, crlfLines});
}

void TextPieces::Append(TextPieces&& other) {
  for (Stored& piece : other.pieces_) {
    if (piece.isOwn) {
      Append(std::move(piece.own), piece.crlfLines);
    } else if (!piece.kept.empty()) {
      size_ += piece.kept.size();
      pieces_.push_back(std::move(piece));
    }
  }
  other.pieces_.clear();
  other.size_ = 0;
}

void TextPieces::AppendKept(const SharedText& text, size_t start, size_t length, bool crlfLines) {
  const std::string_view view = std::string_view(text).substr(std::min(start, text.size()), length);
  if (view.empty()) return;
  size_ += view.size();
  pieces_.push_back({{}, view, text, false, crlfLines});
}

void TextPieces::AppendBorrowed(std::string_view text) {
  if (text.empty()) return;
  size_ += text.size();
  pieces_.push_back({{}, text, {}, false, false});
}

void TextPieces::Insert(size_t position, std::string_view text) {
  if (text.empty()) return;
  size_t offset = std::min(position, size_);
  auto piece = pieces_.begin();
  for (; piece != pieces_.end() && offset >= piece->View().size(); ++piece)
    offset -= piece->View().size();
  size_ += text.size();
  if (offset == 0) {
    if (piece != pieces_.begin() && std::prev(piece)->isOwn) {
      std::prev(piece)->own += text;
      std::prev(piece)->crlfLines = false;
    } else if (piece != pieces_.end() && piece->isOwn) {
      piece->own.insert(0, text);
      piece->crlfLines = false;
    } else {
      pieces_.insert(piece, {std::string(text), {}, {}, true, false});
    }
    return;
  }
  if (piece->isOwn) {
    piece->own.insert(offset, text);
    piece->crlfLines = false;
    return;
  }
  // A view is cut in two around a piece of the text's own. Its halves keep what was known of it only where the cut
  // falls between lines.
  const std::string_view before = piece->kept.substr(0, offset);
  const bool lines = piece->crlfLines && before.back() == '\n';
  piece->kept = piece->kept.substr(offset);
  piece->crlfLines = lines;
  SharedText keptText = piece->keptText;
  piece = pieces_.insert(piece, {std::string(text), {}, {}, true, false});
  pieces_.insert(piece, {{}, before, std::move(keptText), false, lines});
}

size_t TextPieces::Find(std::string_view needle) const {
  if (needle.empty()) return 0;
  // The end of the pieces before, as long as a match that begins there and ends in this piece could be.
  std::string seam;
  size_t start = 0;
  for (const Stored& stored : pieces_) {
    const std::string_view piece = stored.View();
    const std::string_view head = piece.substr(0, needle.size() - 1);
    if (!seam.empty()) {
      const std::string joined = seam + std::string(head);
      if (const size_t found = joined.find(needle); found != std::string::npos && found < seam.size())
        return start - seam.size() + found;
    }
    if (const size_t found = piece.find(needle); found != std::string_view::npos) return start + found;
    seam += piece;
    if (seam.size() >= needle.size()) seam.erase(0, seam.size() - (needle.size() - 1));
    start += piece.size();
  }
  return std::string_view::npos;
}

std::vector<TextPieces::Piece> TextPieces::Pieces() const {
  std::vector<Piece> views;
  views.reserve(pieces_.size());
  for (const Stored& piece : pieces_)
    views.push_back({piece.View(), piece.crlfLines});
  return views;
}

std::string TextPieces::Join() const& {
  std::string text;
  text.reserve(size_);
  for (const Stored& piece : pieces_)
    text += piece.View();
  return text;
}

std::string TextPieces::Join() && {
  if (pieces_.size() == 1 && pieces_.front().isOwn) {
    std::string text = std::move(pieces_.front().own);
    pieces_.clear();
    size_ = 0;
    return text;
  }
  return static_cast<const TextPieces&>(*this).Join();
}

bool IsAscii(const TextPieces& text) {
  return std::ranges::all_of(text.Pieces(),
                             [](const TextPieces::Piece& piece) { return piece.crlfLines || IsAscii(piece.text); });
}
