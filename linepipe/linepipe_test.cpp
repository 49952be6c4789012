/*
 * Checks how input is cut into pieces, how a small pipe carries lines between threads, and how
 * streams end, are abandoned or stay within bounded memory. Most tests read through DelimReader,
 * and the sources end or are closed so that its thread can finish.
 */
#include "linepipe/linepipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "testing/util/util.h"

namespace {

// Collects until Next() returns nullopt, so it returns only once the source has ended.
std::vector<std::string> Pieces(std::shared_ptr<vardex::ByteSource> source) {
  auto stream = linepipe::DelimReader(source, '\n');
  std::vector<std::string> out;
  while (auto piece = stream->Next()) out.push_back(*piece);
  return out;
}

}  // namespace

TEST(DelimReader, SplitsAfterEachDelimiter) {
  struct Case {
    std::string input;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"0123456789", {"0123456789"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"a\n\nlast", {"a\n", "\n", "last"}},
      // Long lines come in pieces of at most kMaxPiece bytes.
      {std::string(linepipe::kMaxPiece, 'x') + "\n", {std::string(linepipe::kMaxPiece, 'x'), "\n"}},
      {std::string(linepipe::kMaxPiece - 1, 'x') + "\nb", {std::string(linepipe::kMaxPiece - 1, 'x') + "\n", "b"}},
      {std::string(2 * linepipe::kMaxPiece + 3, 'y') + "\nz\n",
       {std::string(linepipe::kMaxPiece, 'y'), std::string(linepipe::kMaxPiece, 'y'), "yyy\n", "z\n"}},
  };
  // A line of kMaxPiece - 1 bytes plus its newline fits one piece exactly, while one byte more
  // leaves the newline alone in a second. The 2 * kMaxPiece + 3 row gives two full pieces and then
  // "yyy\n".
  for (const auto& c : cases) {
    EXPECT_EQ(Pieces(std::make_shared<vardex::StringSource>(c.input)), c.pieces) << c.input;
  }
}

TEST(Pipe, CarriesLinesAcrossThreadsAndEndsOnClose) {
  auto pipe = linepipe::Pipe::Make(16);  // small, so the writer waits for the reader
  std::thread writer([sink = pipe->Writer()] {
    for (int i = 0; i < 1000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      ASSERT_EQ(sink->Write(line.data(), line.size()), nullptr);
    }
    // Without the close, Pieces() below would wait for more data for ever.
    sink->Close();
  });
  auto pieces = Pieces(pipe->Reader());
  writer.join();
  ASSERT_EQ(pieces.size(), 1000u);
  EXPECT_EQ(pieces[999], "line 999\n");
  // Writing after the close fails instead of blocking.
  EXPECT_NE(pipe->Writer()->Write("x", 1), nullptr);
}

TEST(DelimReader, AbandonedStreamDoesNotHang) {
  auto pipe = linepipe::Pipe::Make();
  auto sink = pipe->Writer();
  // Four bytes fit the default capacity, so this write returns although nobody reads yet.
  ASSERT_EQ(sink->Write("a\nb\n", 4), nullptr);
  sink->Close();
  auto stream = linepipe::DelimReader(pipe->Reader(), '\n');
  EXPECT_EQ(stream->Next(), "a\n");
  stream.reset();  // "b\n" is still offered: the destructor must not wait for a taker
}

// Output that never ends its line: pieces flow and nothing is held whole.
class EndlessLine : public vardex::ByteSource {
 public:
  explicit EndlessLine(size_t total) : left_(total) {}
  // Once left_ is 0 this returns a count of 0, which the stream takes as the end of the source.
  vardex::Result<size_t> Read(void* data, size_t size) override {
    size_t n = std::min(size, left_);
    std::memset(data, 'x', n);
    left_ -= n;
    return {n, nullptr};
  }

 private:
  size_t left_;
};

TEST(DelimReader, ALineWithoutEndIsNotHeldWhole) {
  // 256 MiB make 4096 pieces of 64 KiB, and sampling memory at every 256th piece takes 16
  // readings.
  constexpr size_t kTotal = 256u << 20;
  size_t rss_before = vtest::ResidentBytes();
  auto stream = linepipe::DelimReader(std::make_shared<EndlessLine>(kTotal), '\n');
  size_t total = 0, longest = 0, rss_most = 0;
  for (size_t i = 0; auto piece = stream->Next(); ++i) {
    total += piece->size();
    longest = std::max(longest, piece->size());
    if (i % 256 == 0) rss_most = std::max(rss_most, vtest::ResidentBytes());
  }
  EXPECT_EQ(total, kTotal);
  EXPECT_EQ(longest, linepipe::kMaxPiece);
  if (vtest::kMemoryBoundsHold) {
    // Holding the line whole would add about 256 MiB, four times the growth allowed here.
    EXPECT_LT(rss_most, rss_before + (64u << 20));
  }
}
