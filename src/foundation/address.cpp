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

// The address without the blanks, brackets and quotes around it. The quotes of a quoted local part are the address's
// own (RFC 5321, section 4.1.2) and stay.
std::string AddressPart(std::string_view text) {
  const std::string_view bare = Trimmed(text, " <>");
  if (bare.starts_with('"')) {
    for (size_t i = 1; i < bare.size(); ++i) {
      if (bare[i] == '\\') {
        ++i;
      } else if (bare[i] == '"') {
        if (i + 1 < bare.size() && bare[i + 1] == '@') return std::string(bare);
        break;
      }
    }
  }
  return std::string(Trimmed(bare, " \"<>"));
}

}  // namespace

ParsedAddress ParseAddress(std::string_view text, std::optional<UINT> decodeNameFrom) {
  const size_t bracket = text.rfind('<');
  const std::string_view name = DisplayName(text.substr(0, bracket));
  const std::string address = AddressPart(bracket == npos ? text : text.substr(bracket));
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

namespace {

// Reads one address list, token by token, into mailboxes.
class AddressListReader {
 public:
  explicit AddressListReader(std::string_view text) : text_(text) {}

  std::vector<Mailbox> Read() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++position_;
        spaceBefore_ = true;
      } else if (c == '(') {
        AddComment(ReadComment());
      } else if (c == '"') {
        AddWord(ReadQuoted(), true);
      } else if (c == '<') {
        ReadAngleAddress();
      } else if (c == ':' && !angleFound_ && !inGroup_) {
        // What came before was the group's name.
        ++position_;
        inGroup_ = true;
        Clear();
      } else if (c == ',' || c == ';') {
        ++position_;
        Finish();
        if (c == ';') inGroup_ = false;
      } else {
        AddWord(ReadAtom(), false);
      }
    }
    Finish();
    return std::move(mailboxes_);
  }

 private:
  // A quoted string without its quotes, its quoted pairs resolved (RFC 5322, section 3.2.4).
  std::string ReadQuoted() {
    std::string word;
    for (++position_; position_ < text_.size() && text_[position_] != '"'; ++position_) {
      if (text_[position_] == '\\' && position_ + 1 < text_.size()) ++position_;
      if (text_[position_] != '\r' && text_[position_] != '\n') word += text_[position_];
    }
    ++position_;
    return word;
  }

  // Comments nest (RFC 5322, section 3.2.2).
  std::string ReadComment() {
    std::string comment;
    int depth = 0;
    for (; position_ < text_.size(); ++position_) {
      const char c = text_[position_];
      if (c == '\\' && position_ + 1 < text_.size()) {
        comment += text_[++position_];
        continue;
      }
      if (c == '(' && depth++ == 0) continue;
      if (c == ')' && --depth == 0) {
        ++position_;
        break;
      }
      comment += c;
    }
    return comment;
  }

  // Everything up to a special character or a blank: atoms, dot-atoms, '@' and domain literals all run together
  // here, since only the phrase and the address need telling apart.
  std::string ReadAtom() {
    const size_t start = position_;
    while (position_ < text_.size() && std::string_view(" \t\r\n()\"<>,;:").find(text_[position_]) == npos) {
      if (text_[position_] == '[') {
        const size_t close = text_.find(']', position_);
        position_ = close == npos ? text_.size() : close + 1;
      } else {
        ++position_;
      }
    }
    // A colon of its own inside a word, such as a stray one after the group has begun, is taken as text.
    if (position_ == start) ++position_;
    return std::string(text_.substr(start, position_ - start));
  }

  // "<", an optional route ("@a,@b:"), the address, ">".
  void ReadAngleAddress() {
    ++position_;
    std::string address;
    while (position_ < text_.size() && text_[position_] != '>') {
      const char c = text_[position_];
      if (c == '(') {
        ReadComment();
      } else if (c == '"') {
        address += '"' + ReadQuoted() + '"';
      } else if (c == ':' && address.starts_with('@')) {
        address.clear();  // The obsolete route ends here (RFC 5322, section 4.4).
        ++position_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++position_;
      } else {
        address += c;
        ++position_;
      }
    }
    ++position_;
    angleFound_ = true;
    address_ = std::move(address);
  }

  void AddWord(std::string word, bool quoted) {
    if (!phrase_.empty() && spaceBefore_) phrase_ += ' ';
    phrase_ += word;
    phraseParts_ += quoted ? '"' + word + '"' : word;
    ++words_;
    if (!quoted && word.find('@') != npos) atOutsideQuotes_ = true;
    if (quoted) anyQuoted_ = true;
    spaceBefore_ = false;
  }

  void AddComment(std::string comment) {
    if (!comments_.empty()) comments_ += ' ';
    comments_ += Trimmed(comment, " \t");
    spaceBefore_ = true;
  }

  void Clear() {
    phrase_.clear();
    phraseParts_.clear();
    comments_.clear();
    address_.clear();
    angleFound_ = false;
    spaceBefore_ = false;
    words_ = 0;
    atOutsideQuotes_ = false;
    anyQuoted_ = false;
  }

  void Finish() {
    Mailbox mailbox;
    if (angleFound_) {
      mailbox.address = std::move(address_);
      mailbox.name = phrase_.empty() ? comments_ : phrase_;
    } else {
      // An address without angle brackets: its words are the address, the blanks between them dropped. Words
      // without an "@" outside quotes are a name that lacks its address, unless a single atom names a local box.
      if (atOutsideQuotes_ || (words_ == 1 && !anyQuoted_)) mailbox.address = std::move(phraseParts_);
      mailbox.name = comments_;
    }
    // "Name <>" is a named mailbox without an address, as a bounce's sender is; the caller decides.
    if (!mailbox.address.empty() || (angleFound_ && !mailbox.name.empty())) mailboxes_.push_back(std::move(mailbox));
    Clear();
  }

  std::string_view text_;
  size_t position_ = 0;
  std::vector<Mailbox> mailboxes_;
  std::string phrase_;
  std::string phraseParts_;
  std::string comments_;
  std::string address_;
  bool angleFound_ = false;
  bool inGroup_ = false;
  bool spaceBefore_ = false;
  int words_ = 0;
  bool atOutsideQuotes_ = false;
  bool anyQuoted_ = false;
};

}  // namespace

std::vector<Mailbox> ParseAddressList(std::string_view list) { return AddressListReader(list).Read(); }
