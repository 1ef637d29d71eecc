// kvtmon's archives without the programs: a header and frames written and
// read back whole, from memory and through a descriptor; every cut and a
// table of damaged bytes, each told with what and where; and rotation at
// the bound, each file with a header of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive.h"
#include "kvtcoding.h"
#include "samecatalog.h"
#include "streambuild.h"
#include "support.h"

namespace {

using kvtbuild::Bid;
using kvtbuild::Bytes;
using kvtbuild::StreamBuilder;

constexpr int64_t kStartUs = 1798145449308123;  // 2026-12-24 20:50:49.308123 UTC

// Three streams of the test catalogue: births, data, a death.
std::vector<Bytes> Streams() {
  return {StreamBuilder(2000000).Birth(3).Data(3, {10, 20}).TaskBirth(4, Bid(4, 1), "main", 100, 100).Build(),
          StreamBuilder().Data(3, {11, 21}).TaskData(4, Bid(4, 1), 100, 100, {5, 6}).Build(),
          StreamBuilder().Death(4, Bid(4, 1), 100, 100).Build()};
}

struct Written {
  std::string dir, path;
  Bytes bytes;               // of path
  size_t cbHeader = 0;       // where the first frame begins
  std::vector<size_t> ends;  // where each frame ends
};

// An archive of the three streams, one second apart.
Written Write(const kvt::Catalog &catalog) {
  Written w;
  w.dir = kvttest::TempDir();
  w.path = w.dir + "/rec.kvt";
  kvt::ArchiveWriter writer;
  std::string why;
  EXPECT_TRUE(writer.Open(w.path, catalog, "testhost", 1 << 20, kvt::kDefaultArchiveBytes, 4, &why)) << why;
  const std::vector<Bytes> streams = Streams();
  for (size_t i = 0; i < streams.size(); ++i)
    EXPECT_TRUE(writer.Write(streams[i].data(), streams[i].size(), kStartUs + int64_t(i) * 1000000, {}, &why)) << why;
  EXPECT_TRUE(writer.Close(&why)) << why;
  const std::string text = kvttest::ReadFile(w.path);
  w.bytes.assign(text.begin(), text.end());
  w.cbHeader = GetLe32(w.bytes.data() + 12);
  size_t off = w.cbHeader;
  for (const Bytes &s : streams) w.ends.push_back(off += kvt::kFrameHeader + s.size());
  return w;
}

// What a reader makes of bytes: the header's fault, or its frames and errors.
struct ReadBack {
  bool bHeader = false;
  std::string headerWhy;
  kvt::ArchiveHeader header;
  std::vector<Bytes> frames;
  std::vector<int64_t> times;
  std::vector<std::string> errors;
};

ReadBack Read(kvt::ArchiveReader *pReader) {
  ReadBack r;
  r.bHeader = pReader->ReadHeader(&r.header, &r.headerWhy);
  if (!r.bHeader) return r;
  kvt::ArchiveFrame frame;
  std::string why;
  for (int n = 0; n < 100; ++n) {
    kvt::ArchiveReader::Step step = pReader->Next(&frame, &why);
    if (step == kvt::ArchiveReader::Step::End) break;
    if (step == kvt::ArchiveReader::Step::Frame) {
      r.frames.emplace_back(frame.pb, frame.pb + frame.cb);
      r.times.push_back(frame.llWallUs);
    } else {
      r.errors.push_back(why);
    }
  }
  return r;
}

ReadBack ReadMemory(const Bytes &bytes) {
  kvt::ArchiveReader reader(bytes.data(), bytes.size());
  return Read(&reader);
}

TEST(Archive, WrittenAndReadBackWholeFromMemoryAndADescriptor) {
  const kvt::Catalog catalog = kvtbuild::TestCatalog();
  const Written w = Write(catalog);
  ASSERT_TRUE(kvt::IsArchive(w.bytes.data(), w.bytes.size()));
  ASSERT_EQ(w.bytes.size(), w.ends.back());

  int fd = open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // As kvtdump reads it: the magic already taken off the descriptor.
  Bytes prefix(8);
  ASSERT_EQ(read(fd, prefix.data(), prefix.size()), 8);
  kvt::ArchiveReader fromFd(fd, true, prefix);
  const ReadBack viaFd = Read(&fromFd);
  close(fd);

  for (const ReadBack &r : {ReadMemory(w.bytes), viaFd}) {
    ASSERT_TRUE(r.bHeader) << r.headerWhy;
    EXPECT_EQ(r.header.usVersion, kvt::kArchiveVersion);
    EXPECT_EQ(r.header.host, "testhost");
    EXPECT_EQ(r.header.ulTimerHz, catalog.ulTimerHz);
    EXPECT_EQ(r.header.ulPart, 0u);
    EXPECT_EQ(r.header.cbBuffer, 1u << 20);
    EXPECT_TRUE(r.header.nodes.empty());
    kvtbuild::ExpectSameCatalog(r.header.catalog, catalog);
    EXPECT_EQ(r.frames, Streams());
    EXPECT_EQ(r.times, (std::vector<int64_t>{kStartUs, kStartUs + 1000000, kStartUs + 2000000}));
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  }
}

// A later part's header lists the live nodes, names and paths too.
TEST(Archive, AHeaderCarriesTheLiveNodes) {
  kvt::ArchiveHeader header;
  header.ulTimerHz = 1000000;
  header.llStartUs = kStartUs;
  header.ulPart = 7;
  header.host = "h";
  header.catalog = kvtbuild::TestCatalog();
  header.nodes = {{3, 0, 0, 0, "", ""}, {4, Bid(4, 2), 10, 11, "worker", ""}, {6, Bid(5, 1), 10, 11, "a.log", "/x/y"}};
  Bytes bytes;
  std::string why;
  ASSERT_TRUE(kvt::EncodeArchiveHeader(header, &bytes, &why)) << why;
  kvt::ArchiveHeader back;
  size_t cbHeader = 0;
  bool bShort = false;
  ASSERT_TRUE(kvt::DecodeArchiveHeader(bytes.data(), bytes.size(), &back, &cbHeader, &bShort, &why)) << why;
  EXPECT_EQ(cbHeader, bytes.size());
  EXPECT_EQ(back.ulPart, 7u);
  EXPECT_EQ(back.llStartUs, kStartUs);
  ASSERT_EQ(back.nodes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.nodes[i].usCode, header.nodes[i].usCode);
    EXPECT_EQ(back.nodes[i].ulBid, header.nodes[i].ulBid);
    EXPECT_EQ(back.nodes[i].ulPid, header.nodes[i].ulPid);
    EXPECT_EQ(back.nodes[i].ulTid, header.nodes[i].ulTid);
    EXPECT_EQ(back.nodes[i].name, header.nodes[i].name);
    EXPECT_EQ(back.nodes[i].path, header.nodes[i].path);
  }
}

// Cut at every length: inside the header the header is refused, saying
// where it ends; after it every whole frame before the cut is read, and a
// cut inside a frame is one error at that frame's offset.
TEST(Archive, EveryCutIsToldAtItsFrameAndLosesNoWholeFrame) {
  const Written w = Write(kvtbuild::TestCatalog());
  for (size_t cut = 8; cut < w.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const ReadBack r = ReadMemory(Bytes(w.bytes.begin(), w.bytes.begin() + static_cast<long>(cut)));
    if (cut < w.cbHeader) {
      ASSERT_FALSE(r.bHeader);
      EXPECT_NE(r.headerWhy.find("the archive ends after " + std::to_string(cut) + " bytes"), std::string::npos)
          << r.headerWhy;
      continue;
    }
    ASSERT_TRUE(r.bHeader) << r.headerWhy;
    size_t whole = 0, offFrame = w.cbHeader;
    while (whole < w.ends.size() && w.ends[whole] <= cut) offFrame = w.ends[whole++];
    EXPECT_EQ(r.frames.size(), whole);
    if (cut == offFrame) {
      EXPECT_TRUE(r.errors.empty());
      continue;
    }
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("offset " + std::to_string(offFrame) + ": the archive ends ", 0), 0u) << r.errors[0];
    EXPECT_NE(r.errors[0].find("cut short"), std::string::npos) << r.errors[0];
  }
}

struct Damage {
  const char *pszName;
  std::function<void(Written *)> damage;
  bool bHeader;         // the header is refused: the rest is not read
  const char *pszSaid;  // the message begins so (offset N: ...)
  size_t uFrames;       // frames read after it
};

std::string Offset(size_t off) { return "offset " + std::to_string(off) + ": "; }

class ArchiveDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ArchiveDamage, IsToldWithItsOffsetAndTheNextFrameIsRead) {
  Written w = Write(kvtbuild::TestCatalog());
  const Damage &d = GetParam();
  d.damage(&w);
  const ReadBack r = ReadMemory(w.bytes);
  EXPECT_EQ(r.bHeader, !d.bHeader) << r.headerWhy;
  if (d.bHeader) {
    EXPECT_EQ(r.headerWhy.rfind(d.pszSaid, 0), 0u) << r.headerWhy;
    return;
  }
  ASSERT_EQ(r.errors.size(), 1u);
  // The frame named is the second, at the end of the first.
  EXPECT_EQ(r.errors[0].rfind(Offset(w.ends[0]) + d.pszSaid, 0), 0u) << r.errors[0];
  EXPECT_NE(r.errors[0].find("next frame at offset " + std::to_string(w.ends[1])), std::string::npos) << r.errors[0];
  EXPECT_EQ(r.frames.size(), d.uFrames);
}

void Flip(Written *pw, size_t off) { pw->bytes.at(off) ^= 0x40; }

INSTANTIATE_TEST_SUITE_P(
    Bytes, ArchiveDamage,
    ::testing::Values(
        Damage{"Version", [](Written *pw) { PutLe16(pw->bytes.data() + 8, 2); }, true,
               "offset 8: archive version 2; this program reads version 1", 0},
        Damage{"HeaderLength", [](Written *pw) { PutLe32(pw->bytes.data() + 12, 0xFFFFFFF0); }, true,
               "offset 12: a header length of 4294967280 bytes", 0},
        Damage{"HeaderByte", [](Written *pw) { Flip(pw, 60); }, true, "offset 16: the header's checksum", 0},
        Damage{"HostLength",
               [](Written *pw) {
                 PutLe16(pw->bytes.data() + kvt::kArchiveFixedHeader, 0xFFFF);
                 PutLe32(pw->bytes.data() + 16, kvt::Crc32(pw->bytes.data() + 20, pw->cbHeader - 20));
               },
               true, "offset 46: the host name (65535 bytes) runs past the header's end", 0},
        Damage{"FrameTag", [](Written *pw) { Flip(pw, pw->ends[0]); }, false, "no frame begins here", 2},
        Damage{"FrameLength", [](Written *pw) { PutLe32(pw->bytes.data() + pw->ends[0] + 4, 3); }, false,
               "a frame's stream of 3 bytes", 2},
        Damage{"FrameTime", [](Written *pw) { Flip(pw, pw->ends[0] + 9); }, false, "the frame's checksum", 2},
        Damage{"StreamByte", [](Written *pw) { Flip(pw, pw->ends[0] + kvt::kFrameHeader + 5); }, false,
               "the frame's checksum does not match its", 2}),
    [](const ::testing::TestParamInfo<Damage> &param) { return std::string(param.param.pszName); });

// Bytes that are no archive at all are told as such.
TEST(Archive, ATraceLogIsNoArchive) {
  const Bytes log = kvtbuild::Log({StreamBuilder().Birth(3).Build()});
  EXPECT_FALSE(kvt::IsArchive(log.data(), log.size()));
  kvt::ArchiveHeader header;
  size_t cb = 0;
  bool bShort = false;
  std::string why;
  Bytes padded = log;
  padded.resize(100);
  EXPECT_FALSE(kvt::DecodeArchiveHeader(padded.data(), padded.size(), &header, &cb, &bShort, &why));
  EXPECT_FALSE(bShort);
  EXPECT_EQ(why.rfind("offset 0: not an archive", 0), 0u) << why;
}

// At the bound FILE becomes FILE.1 and so on, uKeep of them kept; each file
// holds a header of its own (its part, the nodes then alive) and its
// frames whole, none over the bound; together they hold the newest frames
// in order, none lost between them.
TEST(Archive, RotatesAtTheBoundKeepingTheNewestFiles) {
  const kvt::Catalog catalog = kvtbuild::TestCatalog();
  const std::string dir = kvttest::TempDir();
  const std::string path = dir + "/rec.kvt";
  kvttest::WriteFile(dir, "rec.kvt", "an earlier recording");
  const Bytes stream = StreamBuilder().Data(3, {1, 2}).Build();
  Bytes header;
  std::string why;
  kvt::ArchiveHeader probe;
  probe.catalog = catalog;
  probe.ulTimerHz = catalog.ulTimerHz;
  probe.host = "h";
  ASSERT_TRUE(kvt::EncodeArchiveHeader(probe, &header, &why));
  const size_t cbFrame = kvt::kFrameHeader + stream.size();
  // Room for the header and three frames (and a node of a later header).
  const uint64_t cbLimit = header.size() + 3 * cbFrame + 32;
  constexpr unsigned kKeep = 2;
  {
    kvt::ArchiveWriter writer;
    ASSERT_TRUE(writer.Open(path, catalog, "h", 0, cbLimit, kKeep, &why)) << why;
    // The earlier recording was kept, not overwritten.
    EXPECT_EQ(kvttest::ReadFile(path + ".1"), "an earlier recording");
    const std::vector<kvt::Node> nodes = {{3, 0, 0, 0, "", ""}};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.Write(stream.data(), stream.size(), i, nodes, &why)) << why;
    EXPECT_EQ(writer.Part(), 6u);  // 20 frames, 3 a file
    ASSERT_TRUE(writer.Close(&why)) << why;
  }
  EXPECT_FALSE(kvttest::Exists(path + "." + std::to_string(kKeep + 1)));
  std::vector<int64_t> times;
  for (unsigned k = kKeep + 1; k-- > 0;) {
    const std::string name = k == 0 ? path : path + "." + std::to_string(k);
    SCOPED_TRACE(name);
    const std::string text = kvttest::ReadFile(name);
    EXPECT_LE(text.size(), cbLimit);
    const ReadBack r = ReadMemory(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(r.bHeader) << r.headerWhy;
    EXPECT_EQ(r.header.ulPart, 6u - k);
    ASSERT_EQ(r.header.nodes.size(), 1u);
    EXPECT_EQ(r.header.llStartUs, r.times.at(0));
    EXPECT_TRUE(r.errors.empty());
    times.insert(times.end(), r.times.begin(), r.times.end());
  }
  // Parts 4, 5 and 6: frames 12 to 19.
  std::vector<int64_t> expected;
  for (int64_t i = 12; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(times, expected);
}

}  // namespace
