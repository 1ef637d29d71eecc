// Fuzz target for the stream decoder (make fuzz): the input is read as a
// trace log by LogReader until its end, and as one stream by Decode and
// Check, against a fixed catalogue with groups of every counter kind
// (CPU, THD, MEM, FIL, a DISK with a queue counter, NETWKST).
//
// Besides ASan and UBSan, checks abort on an error offset outside the
// input, a reader that does not move forward, Decode and Check disagreeing
// on a stream, and a data record whose values do not match its group's
// counters. With KVT_FUZZ_SEEDS naming a directory, the target first
// writes its seed inputs (valid logs of several streams) there.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalog.h"
#include "logfile.h"
#include "seeds.h"
#include "stream.h"
#include "streambuild.h"

namespace {

#define FUZZ_CHECK(cond, ...)                                     \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "decoder_fuzz: check failed: " #cond ": "); \
      fprintf(stderr, __VA_ARGS__);                               \
      fprintf(stderr, "\n");                                      \
      abort();                                                    \
    }                                                             \
  } while (0)

const kvt::Catalog &TheCatalog() {
  static const kvt::Catalog catalog = kvtbuild::TestCatalog();
  return catalog;
}

void CheckRecords(const kvt::Stream &st, size_t cb) {
  for (const kvt::Record &r : st.records) {
    FUZZ_CHECK(r.pGroup != nullptr, "a record without its group");
    FUZZ_CHECK(r.ulOffset >= 8 && r.ulOffset < cb, "record at %u of %zu bytes", r.ulOffset, cb);
    if (r.type != kvt::RecordType::Data) {
      FUZZ_CHECK(r.values.empty(), "a birth or death with values");
      continue;
    }
    size_t cValues = 0;
    for (const kvt::Counter &c : r.pGroup->counters) cValues += kvt::ValueBytes(c.ulKind) != 0;
    FUZZ_CHECK(r.values.size() == cValues, "%zu values for %zu counters of %s", r.values.size(), cValues,
               r.pGroup->name.c_str());
    for (const kvt::Value &v : r.values)
      FUZZ_CHECK(
          v.pCounter >= r.pGroup->counters.data() && v.pCounter < r.pGroup->counters.data() + r.pGroup->counters.size(),
          "a value of another group's counter");
  }
}

using kvtbuild::Bid;
using kvtbuild::Bytes;
using kvtbuild::StreamBuilder;

using kvtfuzz::WriteSeed;

void WriteSeeds(const std::string &dir) {
  mkdir(dir.c_str(), 0777);
  Bytes s1 = StreamBuilder(1000000)
                 .Birth(3)
                 .Data(3, {120000, 380000})
                 .Birth(3, Bid(1, 1))
                 .Birth(3, Bid(1, 2))
                 .Data(3, {5, 6})
                 .Birth(5)
                 .Data(5, {118500, 37, 41500})
                 .Birth(15)
                 .Data(15, {12, 40000, 2, 300, 400})
                 .Birth(55)
                 .TaskBirth(4, Bid(4, 1), "main", 412, 1)
                 .TaskBirth(6, Bid(5, 1), "app.log", 412, 1, "/var/log/app.log")
                 .Build();
  Bytes s2 = StreamBuilder(999000)
                 .Data(3, {1, 2})
                 .Data(3, {3, 4})
                 .Data(3, {5, 6})
                 .Data(5, {118000, 3, 41000})
                 .TaskData(4, Bid(4, 1), 412, 1, {110000, 58})
                 .TaskBirth(4, Bid(4, 2), "", 412, 2)
                 .TaskData(4, Bid(4, 2), 412, 2, {7, 8})
                 .Death(4, Bid(4, 2), 412, 2)
                 .TaskData(6, Bid(5, 1), 412, 1, {14, 57344})
                 .Build();
  Bytes s3 = StreamBuilder(1001000).Data(5, {1, 2, 3}).Death(6, Bid(5, 1), 412, 1).Data(55, {9}).Build();
  Bytes s4 = StreamBuilder(0).Build();
  WriteSeed(dir, "log", kvtbuild::Log({s1, s2, s3, s4}));
  WriteSeed(dir, "stream", s1);
  WriteSeed(dir, "new-collection", kvtbuild::Log({s1, s3, s1, s2}));
  Bytes garbage(23, 0xA5);
  WriteSeed(dir, "garbage", kvtbuild::Log({s2, garbage, s3, Bytes(s1.begin(), s1.begin() + 30)}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  (void)TheCatalog();
  if (const char *pszDir = getenv("KVT_FUZZ_SEEDS")) WriteSeeds(pszDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const kvt::Catalog &catalog = TheCatalog();

  // As a log: every step moves forward, and errors point into the input.
  {
    kvt::Decoder decoder(catalog);
    kvt::LogReader reader(data, size, &decoder);
    kvt::Stream st;
    kvt::DecodeError e;
    uint64_t cStreams = 0;
    for (;;) {
      size_t off = reader.Offset();
      kvt::LogReader::Step step = reader.Next(&st, &e);
      if (step == kvt::LogReader::Step::End) {
        FUZZ_CHECK(off >= size, "the end at offset %zu of %zu", off, size);
        break;
      }
      FUZZ_CHECK(reader.Offset() > off && reader.Offset() <= size, "the reader went from %zu to %zu of %zu", off,
                 reader.Offset(), size);
      if (step == kvt::LogReader::Step::Stream) {
        ++cStreams;
        FUZZ_CHECK(reader.Offset() - off == st.ulLength, "a stream of %u bytes moved the reader %zu", st.ulLength,
                   reader.Offset() - off);
        FUZZ_CHECK(decoder.Check(data + off, size - off, nullptr), "a decoded stream at %zu fails its check", off);
      } else {
        FUZZ_CHECK(e.offset >= off && e.offset <= size, "error offset %zu for the stream at %zu of %zu", e.offset, off,
                   size);
        FUZZ_CHECK(!e.what.empty(), "an error without its text");
      }
      CheckRecords(st, size - off);
      FUZZ_CHECK(reader.Streams() == cStreams, "%llu streams counted, %llu seen",
                 static_cast<unsigned long long>(reader.Streams()), static_cast<unsigned long long>(cStreams));
    }
  }

  // As one stream: Decode and Check agree.
  {
    kvt::Decoder decoder(catalog);
    kvt::Stream st;
    kvt::DecodeError e1, e2;
    bool bDecoded = decoder.Decode(data, size, &st, &e1);
    bool bChecked = decoder.Check(data, size, &e2);
    FUZZ_CHECK(bDecoded == bChecked, "Decode %d, Check %d", bDecoded, bChecked);
    if (!bDecoded) {
      FUZZ_CHECK(e1.offset <= size && e1.offset == e2.offset && e1.what == e2.what,
                 "Decode's error at %zu (%s), Check's at %zu (%s)", e1.offset, e1.what.c_str(), e2.offset,
                 e2.what.c_str());
    } else {
      FUZZ_CHECK(st.ulLength <= size, "a stream of %u bytes in %zu", st.ulLength, size);
    }
    CheckRecords(st, size);
  }
  return 0;
}
