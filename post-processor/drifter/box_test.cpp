/*
 * Checks box writing from the gzip layer up to whole boxes. Results are read back with zlib, the
 * gzip command and Python's tarfile rather than with the project's own code, so the output is held
 * to what other readers accept. The tests therefore need gzip and Python on the machine. Each test
 * works in its own temporary directories, and the generated data is seeded so that a failure can
 * be repeated.
 */
#include "post-processor/drifter/box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "post-processor/drifter/gzip_writer.h"
#include "post-processor/drifter/tar_writer.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"

namespace fs = std::filesystem;

namespace {

using vtest::TempDir;

// The chmod after the write sets the exact mode whatever the umask is, which the mode checks on
// archive members rely on.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

using vtest::ReadFile;

using vtest::RunPython;

// Mixed data: runs of text, repeats and noise, like a disk image.
std::string MixedData(size_t size, unsigned seed) {
  // A fixed seed makes the generated bytes repeatable.
  std::mt19937 rng(seed);
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    switch (rng() % 3) {
      case 0:
        data.append(1 + rng() % 5000, static_cast<char>(rng()));
        break;
      case 1:
        for (int i = 0; i < 500; ++i) data.push_back(static_cast<char>('a' + rng() % 26));
        break;
      default:
        for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(rng()));
        break;
    }
  }
  // The last piece usually overshoots, so the data is cut to the exact size. Size 0 skips the loop
  // and gives an empty string.
  data.resize(size);
  return data;
}

// Inflates a single member and stops at its end. zlib compares the CRC and length in the trailer
// itself, so reaching Z_STREAM_END also proves the trailer right.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper; 15 is the full 32 KiB
  // window.
  inflateInit2(&zs, 16 + 15);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  // Truncated input ends the loop with Z_BUF_ERROR instead of spinning, and the check below then
  // fails.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "more than one member or trailing bytes";
  inflateEnd(&zs);
  return out;
}

}  // namespace

TEST(ParallelGzip, RoundTripsAsOneMemberAcrossBlockBoundaries) {
  // Size 0 produces only the final empty block. Exactly kBlockSize gives one full block and then
  // an empty last one. 3 * 131072 + 17 gives three full blocks and a 17-byte tail. 5 MiB is 40
  // full blocks, run with one worker and with eight, so the limit on blocks in flight is reached.
  struct Case {
    size_t size;
    unsigned threads;
  } cases[] = {{0, 4},
               {1, 4},
               {drifter::ParallelGzipWriter::kBlockSize, 3},
               {3 * drifter::ParallelGzipWriter::kBlockSize + 17, 8},
               {5 << 20, 1},
               {5 << 20, 8}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string data = MixedData(c.size, static_cast<unsigned>(c.size));
    std::string path = dir / "out.gz";
    FILE* f = std::fopen(path.c_str(), "wb");
    {
      drifter::ParallelGzipWriter gz(fileno(f), 6, c.threads);
      // Uneven writes, so blocks are cut in the middle of a write.
      size_t pos = 0, step = 1000;
      // For size 0 this loop makes no Write call, so the gzip header has to come from Close.
      while (pos < data.size()) {
        size_t n = std::min(step, data.size() - pos);
        ASSERT_EQ(gz.Write(data.data() + pos, n), nullptr);
        pos += n;
        // Steps run 1000, 3001, 9004, 27013, 81040, 43121 and so on. They stay between 1 and
        // 200000: the added 1 keeps the loop moving, and steps above 131072 make one write span
        // several blocks.
        step = step * 3 % 200000 + 1;
      }
      ASSERT_EQ(gz.Close(), nullptr);
    }
    // The writer borrows the descriptor, so the file is closed only after the writer's scope has
    // ended and its threads are joined.
    std::fclose(f);
    std::string gz = ReadFile(path);
    // 18 bytes are the fixed parts alone: a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gz.size(), 18u);
    // No name flag, MTIME 0.
    EXPECT_EQ(static_cast<unsigned char>(gz[3]), 0);
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(Gunzip(gz), data) << "size " << c.size;
    EXPECT_EQ(std::system(("gzip -t " + path).c_str()), 0);
  }
}

TEST(TarHeader, FieldsAndLargeSizes) {
  // The mode includes the regular-file type bits; the expected field 0000755 shows that only the
  // permission bits are stored.
  drifter::TarHeader h{"dir/disk.vmdk", 0100755, 12, 1700000000};
  auto [block, err] = drifter::TarWriter::EncodeHeader(h);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(block.substr(0, 13), "dir/disk.vmdk");
  EXPECT_EQ(block.substr(100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(block.substr(108, 8), std::string("0000000\0", 8));
  // 12 is 14 in octal, padded to eleven digits and ended by a NUL.
  EXPECT_EQ(block.substr(124, 12), std::string("00000000014\0", 12));
  EXPECT_EQ(block[156], '0');
  // The literal is split after \0 because "\000" would be read as one octal escape, losing the
  // version digits.
  EXPECT_EQ(block.substr(257, 8), std::string("ustar\0"
                                              "00",
                                              8));
  EXPECT_EQ(block.substr(265, 32), std::string(32, '\0'));  // empty user name

  // 8 GiB does not fit 11 octal digits: base-256, read back by Python.
  TempDir dir;
  // The first size, 8589934591, is the largest that eleven octal digits hold, so the pair around 8
  // GiB tests both sides of the switch.
  for (uint64_t size : {(8ull << 30) - 1, 8ull << 30, 100ull << 30}) {
    auto [big, err2] = drifter::TarWriter::EncodeHeader({"disk.img", 0644, size, 0});
    ASSERT_EQ(err2, nullptr);
    WriteFile(dir / "h", big);
    // frombuf also rejects a header whose checksum is wrong, so this covers the checksum field
    // too.
    std::string out = RunPython("import tarfile;b=open(\"" + (dir / "h") +
                                "\",\"rb\").read();t=tarfile.TarInfo.frombuf(b,\"utf-8\",\"strict\");print(t.size)");
    EXPECT_EQ(out, std::to_string(size) + "\n");
  }
}

TEST(TarHeader, LongNamesUsePrefixOrFail) {
  // At 211 characters the path is too long for the 100-byte name field, but it splits at the slash
  // into a 120-byte prefix and a 90-byte name. The 300 c's below have no slash to split at, so
  // they must fail.
  std::string longname = std::string(120, 'a') + "/" + std::string(90, 'b');
  auto [block, err] = drifter::TarWriter::EncodeHeader({longname, 0644, 0, 0});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(block.substr(345, 120), std::string(120, 'a'));
  auto [bad, err2] = drifter::TarWriter::EncodeHeader({std::string(300, 'c'), 0644, 0, 0});
  EXPECT_NE(err2, nullptr);
}

TEST(DirToBox, PacksSortedWalkReadableByTarAndPython) {
  TempDir work, out;
  WriteFile(work / "metadata.json", "{\"provider\":\"vmware\"}\n");
  WriteFile(work / "Drifterfile", "x\n", 0600);
  fs::create_directory(work / "sub");
  // At 300000 bytes this member is larger than two gzip blocks, so reading it back crosses block
  // boundaries.
  WriteFile(work / "sub/inner.txt", MixedData(300000, 7), 0755);
  std::string box = out / "a.box";
  ASSERT_EQ(drifter::DirToBox(box, work.path()), nullptr);

  EXPECT_EQ(std::system(("gzip -t " + box).c_str()), 0);
  std::string listing = RunPython(
      "import tarfile\n"
      "t=tarfile.open(\"" +
      box +
      "\",\"r:gz\")\n"
      "for m in t.getmembers(): print(m.name, oct(m.mode), m.size, m.uid, m.gid, repr(m.uname), m.type)\n");
  // Upper-case D sorts before m in byte order. The directory sub has no entry of its own, and
  // owner ids and names are left at zero and empty.
  EXPECT_EQ(listing,
            "Drifterfile 0o600 2 0 0 '' b'0'\n"
            "metadata.json 0o644 22 0 0 '' b'0'\n"
            "sub/inner.txt 0o755 300000 0 0 '' b'0'\n");
  // The listing proves only the headers; this compares the member's bytes with the source file.
  std::string content =
      RunPython("import tarfile,sys\nt=tarfile.open(\"" + box +
                "\",\"r:gz\")\nsys.stdout.write(str(t.extractfile(\"sub/inner.txt\").read()==open(\"" +
                (work / "sub/inner.txt") + "\",\"rb\").read()))");
  EXPECT_EQ(content, "True");
}

TEST(DirToBox, EdgeCases) {
  TempDir work, out;
  // An empty directory still gives a valid, empty archive.
  ASSERT_EQ(drifter::DirToBox(out / "empty.box", work.path()), nullptr);
  // Python refuses a zero-length tar, so a count of 0 also shows that the end marker was written.
  EXPECT_EQ(RunPython("import tarfile;print(len(tarfile.open(\"" + (out / "empty.box") + "\").getmembers()))"), "0\n");

  // A box path in a missing directory fails and writes nothing.
  auto err = drifter::DirToBox(out / "missing/x.box", work.path());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("No such file or directory"), std::string::npos) << err->Error();

  // A missing source directory fails with the walk's error.
  err = drifter::DirToBox(out / "y.box", work / "nope");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find(work / "nope"), std::string::npos);
}

TEST(WriteMetadata, CompactJsonAndLineFeed) {
  TempDir work;
  ASSERT_EQ(drifter::WriteMetadata(work.path(), vardex::Value{{"provider", "vmware"}}), nullptr);
  EXPECT_EQ(ReadFile(work / "metadata.json"), "{\"provider\":\"vmware\"}\n");
}

// The box goes where links may have been planted: a link at the box path is
// replaced, and a failed packing leaves neither a partial box nor a changed
// older one.
TEST(DirToBox, ReplacesAPlantedLinkAndLeavesNothingOnFailure) {
  TempDir work, out;
  WriteFile(work / "metadata.json", "{}\n");
  std::string victim = out / "victim";
  WriteFile(victim, "precious");
  std::string box = out / "a.box";
  fs::create_symlink(victim, box);
  ASSERT_EQ(drifter::DirToBox(box, work.path()), nullptr);
  // Unchanged content proves that the box was not written through the link.
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(box));
  EXPECT_EQ(RunPython("import tarfile;print(tarfile.open(\"" + box + "\").getnames())"), "['metadata.json']\n");

  // Kept to show that a failed run leaves an earlier good box byte for byte as it was.
  std::string before = ReadFile(box);
  ASSERT_NE(drifter::DirToBox(box, work / "nope"), nullptr);
  EXPECT_EQ(ReadFile(box), before);
  ASSERT_NE(drifter::DirToBox(out / "new.box", work / "nope"), nullptr);
  // Listing the whole directory catches a leftover temporary file as well as a partial new.box.
  // The names are sorted because the iterator's order is unspecified.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.box", "victim"}));
}
