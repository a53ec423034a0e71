// A tree of the parts of a complete message, as the builder writes them, each part holding its own copy of its text:
// used to take a built message apart into its body and its attachments. Depth and width are capped so that no text
// can make the tree deep or wide without end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CMimePart {
 public:
  // Parts below this depth are never split; a part has at most this many children.
  static constexpr uint32_t kMaxSplitDepth = 10;
  static constexpr size_t kMaxChildren = 256;

  // Parsing never fails: text without an empty line is all header, and a body without delimiters has no children.
  static std::unique_ptr<CMimePart> Create(std::string_view text, uint32_t parentDepth = 0);

  // Appends the part as MIME text. Children are written between their delimiter lines.
  void Serialize(std::string& out) const;
  // The body's content, decoded from base64 or quoted-printable; false for a part with children.
  bool DecodeBody(std::string& out) const;
  // The part that carries the message body: the first multipart/alternative down the first children, else the
  // first leaf unless that is an attachment.
  static const CMimePart* FindAlternative(const CMimePart& top);
  bool IsAttachment() const;
  std::string GetHeaderText() const { return stored_.substr(0, headerLength_); }
  size_t GetSerializedSize() const;

  uint32_t Depth() const { return depth_; }
  std::string_view Body() const { return std::string_view(stored_).substr(headerLength_); }
  const std::string& FileName() const { return fileName_; }
  const std::string& ContentId() const { return contentId_; }
  const std::string& ContentType() const { return contentType_; }
  const std::string& ContentDisposition() const { return contentDisposition_; }
  const std::string& TransferEncoding() const { return transferEncoding_; }
  const std::string& Boundary() const { return boundary_; }
  const std::string& Charset() const { return charset_; }
  bool Inline() const { return inline_; }
  const std::vector<std::unique_ptr<CMimePart>>& Children() const { return children_; }

 private:
  explicit CMimePart(uint32_t depth) : depth_(depth) {}
  void Parse(std::string_view text);
  static size_t ParseHeaderLength(std::string_view text);
  void ParseHeaders(std::string_view headers);
  void ParseChildren(std::string_view text);
  void SerializeBody(std::string& out) const;
  static void EnsureHeaderEnd(std::string& out, size_t headerLength);

  uint32_t depth_;
  // The whole part for a leaf; only the header block for a part with children.
  std::string stored_;
  size_t headerLength_ = 0;
  std::string fileName_;  // UTF-8
  std::string contentId_;
  std::string contentType_;
  std::string contentDisposition_;
  std::string transferEncoding_;
  std::string boundary_;
  std::string charset_;
  bool inline_ = false;
  std::vector<std::unique_ptr<CMimePart>> children_;
};
