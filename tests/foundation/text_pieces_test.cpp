#include "foundation/text_pieces.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// "ab" of its own, "cd\r\n" kept and known as lines, "ef" of its own, "gh" kept.
struct Sample {
  SharedText kept1{std::string("cd\r\n")};
  SharedText kept2{std::string("gh")};
  TextPieces text;
  Sample() {
    text += "a";
    text += "b";
    text.AppendKept(kept1, 0, std::string::npos, true);
    text.Append(std::string("ef"));
    text.AppendKept(kept2);
  }
};

TEST(TextPieces, JoinsItsPiecesAndFindsAcrossThem) {
  Sample sample;
  EXPECT_EQ(sample.text.size(), 10u);
  EXPECT_EQ(sample.text.Join(), "abcd\r\nefgh");
  EXPECT_EQ(sample.text.Pieces().size(), 4u);
  const struct {
    std::string needle;
    size_t at;
  } cases[] = {{"ab", 0}, {"bc", 1}, {"d\r\ne", 3}, {"bcd\r\nefg", 1}, {"gh", 8}, {"hi", std::string::npos}, {"", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(sample.text.Find(c.needle), c.at) << c.needle;
}

TEST(TextPieces, InsertsAnywhereAndKeepsWhatIsKnownOfTheLinesItCutsBetween) {
  for (size_t at = 0; at <= 10; ++at) {
    Sample sample;
    sample.text.Insert(at, "XY");
    std::string expected = "abcd\r\nefgh";
    expected.insert(at, "XY");
    EXPECT_EQ(sample.text.Join(), expected) << at;
    EXPECT_EQ(sample.text.size(), 12u);
    // The kept pieces are still views of their texts.
    EXPECT_EQ(sample.kept1.str(), "cd\r\n");
  }
  Sample inside;
  inside.text.Insert(3, "XY");
  for (const TextPieces::Piece& piece : inside.text.Pieces())
    EXPECT_FALSE(piece.crlfLines) << piece.text;
  Sample between;
  between.text.Insert(6, "XY");
  EXPECT_TRUE(between.text.Pieces().at(1).crlfLines);
}

TEST(TextPieces, KeepTheirSharedTextsAliveWhenTheirOwnersChangeOrGo) {
  TextPieces text;
  {
    auto owner = std::make_unique<SharedText>(std::string(1 << 20, 'k') + "tail");
    TextPieces kept;
    kept.AppendKept(*owner, 1 << 19);
    text.Append(std::move(kept));
    // Cut in two around a piece of the text's own: both halves still keep it.
    text.Insert(16, "XY");
    *owner = std::string("changed");
    owner.reset();
  }
  EXPECT_EQ(text.Join(), std::string(16, 'k') + "XY" + std::string((1 << 19) - 16, 'k') + "tail");
}

TEST(TextPieces, IsAsciiLooksOnlyAtPiecesNotKnownAsLines) {
  Sample sample;
  EXPECT_TRUE(IsAscii(sample.text));
  sample.text += "\xC3\xA9";
  EXPECT_FALSE(IsAscii(sample.text));
  std::string joined = std::move(sample.text).Join();
  EXPECT_EQ(joined, "abcd\r\nefgh\xC3\xA9");
  TextPieces one(std::string("whole"));
  EXPECT_EQ(std::move(one).Join(), "whole");
  EXPECT_TRUE(one.empty());
}

}  // namespace
