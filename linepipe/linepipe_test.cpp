#include "linepipe/linepipe.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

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
  };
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
  ASSERT_EQ(sink->Write("a\nb\n", 4), nullptr);
  sink->Close();
  auto stream = linepipe::DelimReader(pipe->Reader(), '\n');
  EXPECT_EQ(stream->Next(), "a\n");
  stream.reset();  // "b\n" is still offered: the destructor must not wait for a taker
}
