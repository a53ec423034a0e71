// Reading an existing message text back: a tree of spans over the one buffer that holds the text, the bodies found in
// it, and the parts that become the attachments and inline parts of a message.
//
// The reader accepts any bytes. Malformed structure falls back to single parts and plain text; nothing here fails, and
// the work grows linearly with the text (nesting is bounded, and every scan moves forward).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "idl/platform.h"
#include "message/message.h"

// One MIME entity, described by its place in the buffer and a copy of its header block.
struct MimeTreeNode {
  uint32_t offset = 0;
  // 0 for a multipart entity that was split into children.
  uint32_t length = 0;
  bool consumed = false;
  // For a part of a multipart entity, this begins with its delimiter line, which no header lookup matches.
  std::string header;
  // Empty on a leaf.
  std::vector<MimeTreeNode> children;
};

// Multipart entities below the message's own that are still split; a deeper one is read as plain text.
inline constexpr int kMaxMimeNesting = 10;

// Where the header block of an entity ends and its body begins. The block ends at the first empty line, or, as
// common readers take it, at the first line that is neither a field nor a continuation line: the body then begins
// there. A delimiter line in front of the entity belongs to the block.
struct HeaderSplit {
  size_t headerEnd;
  size_t bodyStart;
};
HeaderSplit SplitHeader(std::string_view text);

// The text up to the end of its header block, the last line's break kept; the whole text when it has no body.
std::string ExtractHeaderBlock(std::string_view text);
// The value of the last field of that name in the header block, unfolded lines and all; nothing when there is none.
std::optional<std::string> GetLastHeaderValue(std::string_view headers, std::string_view name);
// The tree of the entity at [offset, offset + length) of the buffer. `level` is 0 for the message itself.
MimeTreeNode ParseMimeTree(std::string_view buffer, uint32_t offset, uint32_t length, int level = 0);
// Raises `end` to the largest offset plus length in the node and below it.
void GetMimeTreeEnd(const MimeTreeNode& node, uint32_t& end);
// Whether an entity with this header block is an attachment or inline part rather than a body.
bool IsAttachmentHeader(const std::string* headers);

// "Name <address>" split as the load reads addresses; the name decoded to UTF-8 with that default code page.
struct NameAddress {
  std::string name;
  std::string address;
};
NameAddress SplitNameAddress(std::string_view text, UINT codePage);

// Every mailbox of an address list in the form that the message keeps a list of addresses in, as Reply-To:
// "\"Name\" <address>, <address>", the names decoded to UTF-8 with that default code page.
std::string ReadAddressList(std::string_view text, UINT codePage);

// A Date header value as the computer's local time; nothing when it cannot be read as a date.
std::optional<SYSTEMTIME> ParseRfc822Date(std::string_view value);

// Sets one header line inside the header block of a stored part. An empty name or value changes nothing.
void SetMimeHeader(CAttachment& part, std::string_view name, std::string_view value);

// The text of a message being loaded, and what the load found in it. One load at a time; the load code page carries
// over to the next load.
class MessageLoader {
 public:
  // Offsets into a text are 32 bits wide.
  static constexpr size_t kMaxText = 0xFFFFFFFE;
  // The whole message text, of at most kMaxText bytes. The header block is taken from it at once.
  void SetText(std::string text);
  const std::string& HeaderBlock() const { return header_; }
  const std::string& Text() const { return buffer_; }
  void Release();

  UINT loadCodePage = CP_UTF8;

  // Adds every address of every field of that name ("To", "Cc", "Bcc") to the message's matching list.
  void LoadRecipientsFromHeader(std::string_view name, CSmtpMessage& message) const;

  // Parses the text, finds its bodies and appends every other leaf to the message's parts. The message's bodies are
  // set as the load sets them. Returns whether an HTML body was found.
  bool ReadBodiesAndParts(CSmtpMessage& message);

  // The body finder and the decoding of one part, which ReadBodiesAndParts runs on the tree of the text.
  void FindBodyParts(MimeTreeNode& node);
  void FindBodyPartsInList(std::vector<MimeTreeNode>& list);
  std::string DecodeTextPart(const MimeTreeNode* node);
  std::string textBody;
  std::string htmlBody;
  bool textFound = false;
  bool htmlFound = false;

 private:
  struct MessagePartSpan {
    uint32_t offset;
    uint32_t length;
    std::string header;
  };
  // Whether an entity holds more than blanks after its header block.
  bool HasBody(const MimeTreeNode& node) const;
  void CollectLeafParts(std::vector<MimeTreeNode>& list);
  void MakePart(const MessagePartSpan& span, CSmtpMessage& message) const;

  std::string buffer_;
  std::string header_;
  std::vector<MessagePartSpan> spans_;
};

// The first meta tag before the body that names a charset names "utf-8" instead.
void SetMetaCharsetUtf8(std::string& html);
