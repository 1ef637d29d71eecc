// Fuzz target for the archive reader (make fuzz): the input is read as a
// whole archive, and again as the frames behind a valid header (which
// random bytes would seldom make, its checksum being right), every frame's
// stream decoded against the header's catalogue.
//
// Besides ASan and UBSan, checks abort on a frame outside the input, a
// reader that does not move forward, or a run of errors that does not end.
// With KVT_FUZZ_SEEDS naming a directory, the target first writes its seed
// inputs (archives of several frames) there.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive.h"
#include "kvtcoding.h"
#include "seeds.h"
#include "stream.h"
#include "streambuild.h"

namespace {

#define FUZZ_CHECK(cond, ...)                                     \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "archive_fuzz: check failed: " #cond ": "); \
      fprintf(stderr, __VA_ARGS__);                               \
      fprintf(stderr, "\n");                                      \
      abort();                                                    \
    }                                                             \
  } while (0)

using kvtbuild::Bid;
using kvtbuild::Bytes;
using kvtbuild::StreamBuilder;

// A header of the tests' catalogue with a live thread, as a later part has.
const Bytes &ValidHeader() {
  static const Bytes bytes = [] {
    kvt::ArchiveHeader header;
    header.catalog = kvtbuild::TestCatalog();
    header.ulTimerHz = header.catalog.ulTimerHz;
    header.llStartUs = 1798145449308123;
    header.ulPart = 1;
    header.host = "fuzzhost";
    header.cbBuffer = 1 << 20;
    header.nodes = {{3, 0, 0, 0, "", ""}, {4, Bid(4, 1), 412, 1, "main", ""}};
    Bytes b;
    std::string why;
    if (!kvt::EncodeArchiveHeader(header, &b, &why)) abort();
    return b;
  }();
  return bytes;
}

using kvtfuzz::WriteSeed;

void WriteSeeds(const std::string &dir) {
  mkdir(dir.c_str(), 0777);
  Bytes s1 = StreamBuilder().Data(3, {1, 2}).TaskData(4, Bid(4, 1), 412, 1, {3, 4}).Build();
  Bytes s2 = StreamBuilder().TaskBirth(4, Bid(4, 2), "w", 412, 2).Death(4, Bid(4, 1), 412, 1).Build();
  Bytes archive = ValidHeader();
  kvt::AppendArchiveFrame(s1.data(), s1.size(), 1, &archive);
  kvt::AppendArchiveFrame(s2.data(), s2.size(), 2, &archive);
  kvt::AppendArchiveFrame(s1.data(), s1.size(), 3, &archive);
  WriteSeed(dir, "archive", archive);
  WriteSeed(dir, "frames", Bytes(archive.begin() + static_cast<long>(ValidHeader().size()), archive.end()));
  WriteSeed(dir, "cut", Bytes(archive.begin(), archive.end() - 7));
}

// Reads every frame of bytes; the decoder follows the header's nodes.
void ReadAll(const uint8_t *pb, size_t cb) {
  kvt::ArchiveReader reader(pb, cb);
  kvt::ArchiveHeader header;
  std::string why;
  if (!reader.ReadHeader(&header, &why)) {
    FUZZ_CHECK(!why.empty(), "a header refused without a reason");
    return;
  }
  kvt::Decoder decoder(header.catalog);
  decoder.Adopt(header.nodes);
  kvt::ArchiveFrame frame;
  kvt::Stream stream;
  kvt::DecodeError error;
  size_t offLast = 0;
  for (size_t n = 0;; ++n) {
    FUZZ_CHECK(n <= cb + 2, "%zu steps over %zu bytes", n, cb);
    const kvt::ArchiveReader::Step step = reader.Next(&frame, &why);
    if (step == kvt::ArchiveReader::Step::End) break;
    FUZZ_CHECK(step != kvt::ArchiveReader::Step::Failed, "reading memory failed: %s", why.c_str());
    if (step == kvt::ArchiveReader::Step::Error) continue;
    FUZZ_CHECK(frame.pb >= pb + kvt::kFrameHeader && frame.pb + frame.cb <= pb + cb, "frame at %zu outside the input",
               frame.offset);
    FUZZ_CHECK(frame.offset >= offLast, "frame at %zu after one at %zu", frame.offset, offLast);
    offLast = frame.offset + 1;
    (void)decoder.Decode(frame.pb, frame.cb, &stream, &error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  (void)ValidHeader();
  if (const char *pszDir = getenv("KVT_FUZZ_SEEDS")) WriteSeeds(pszDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReadAll(data, size);
  Bytes framed = ValidHeader();
  framed.insert(framed.end(), data, data + size);
  ReadAll(framed.data(), framed.size());
  return 0;
}
