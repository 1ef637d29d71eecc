// kvtdump: decodes a trace log of delta streams and prints it as a table,
// JSON lines or CSV, or draws chosen counters of it as an SVG chart. The
// counters' names and kinds come from a catalogue file or from this
// process's counter source, as the log holds neither.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "catalog.h"
#include "kvtversion.h"
#include "logfile.h"
#include "options.h"
#include "ownfile.h"
#include "reading.h"
#include "report.h"
#include "series.h"
#include "stream.h"
#include "svg.h"

namespace {

constexpr int kExitLogErrors = 1;  // also a file that cannot be read or written
constexpr int kExitUsage = 2;      // also a counter that the log does not hold

void Say(const std::string &text) { fprintf(stderr, "kvtdump: %s\n", text.c_str()); }

struct LogCloser {
  int fd;
  ~LogCloser() { close(fd); }
};

// A message that names the file, whether or not the reader's text did.
std::string Naming(const std::string &path, const std::string &why) {
  return why.find(path) != std::string::npos ? why : path + ": " + why;
}

bool LoadTheCatalog(const kvtdump::Options &options, kvt::Catalog *pCatalog) {
  std::string why;
  if (!options.catalog.empty()) {
    if (kvt::LoadCatalog(options.catalog, pCatalog, &why)) return true;
    Say("catalogue " + Naming(options.catalog, why));
    return false;
  }
  if (!options.scenario.empty()) setenv("KVT_SCENARIO", options.scenario.c_str(), 1);
  if (kvt::CatalogFromFacility(pCatalog, &why)) return true;
  const char *pszScenario = getenv("KVT_SCENARIO");
  Say(std::string("the counter source") +
      (pszScenario != nullptr && *pszScenario != '\0' ? std::string(" (scenario ") + pszScenario + ")" : "") +
      " gives no catalogue: " + why);
  return false;
}

// Every counter the options name, as a series of the chart.
bool ResolveAllSeries(const kvtdump::Options &options, const kvt::Catalog &catalog,
                      std::vector<kvtdump::Series> *pSeries) {
  std::string why;
  pSeries->resize(options.counters.size());
  for (size_t i = 0; i < options.counters.size(); ++i) {
    if (!kvtdump::ResolveSeries(catalog, options.counters[i], &(*pSeries)[i], &why)) {
      Say(why);
      return false;
    }
  }
  return true;
}

// The groups -g names, found as kvtmon finds them (a disk also by its
// device), as the record codes the report shows.
bool ChooseGroups(const kvt::Catalog &catalog, kvtdump::Options *pOptions) {
  for (const std::string &name : pOptions->groups) {
    const kvt::Group *pGroup = catalog.Find(name);
    if (pGroup == nullptr) {
      Say("-g: no group \"" + name + "\" in the catalogue; its groups: " + catalog.Names());
      return false;
    }
    pOptions->report.groups.push_back(pGroup->usCode);
  }
  return true;
}

// The chart's file is opened before the log is decoded, so that a path
// that cannot be written is told at once, not after a long log.
bool OpenChart(const kvtdump::Options &options, FILE **ppfSvg) {
  *ppfSvg = nullptr;
  if (options.svg.empty()) return true;
  // A link or file another user placed at that name is refused.
  char szWhy[600];
  int fd = OpenOwnFile(options.svg.c_str(), OWNFILE_TRUNCATE | OWNFILE_LINKS, szWhy, sizeof szWhy);
  if (fd < 0 || (*ppfSvg = fdopen(fd, "w")) == nullptr) {
    Say("cannot write the chart " + (fd < 0 ? std::string(szWhy) : options.svg + ": " + strerror(errno)));
    if (fd >= 0) close(fd);
    return false;
  }
  return true;
}

// What the whole log came to.
struct LogTally {
  uint64_t ullTicks = 0;  // summed, so that long logs do not drift
  uint64_t ulStreams = 0, ulErrors = 0;
  double dElapsed = 0;       // seconds from the log's start to its last good stream
  double dStartWall = 0;     // an archive's: Unix time of the log's start (the first stream's less its interval)
  bool bReaderGone = false;  // the reader of the output went away ("| head")
};

// A write failed because nobody reads the output any more (EPIPE, with
// SIGPIPE ignored), which ends the printing quietly, as the user meant it.
bool ReaderGone(int err, FILE *pOut) {
  if (err == EPIPE) return true;
  pollfd pfd{fileno(pOut), POLLOUT, 0};
  return pfd.fd >= 0 && poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

// Counts a good stream and prints it; false when the standard output failed.
// dWall: when it was read, 0 when not known (a trace log).
bool TakeStream(const kvt::Catalog &catalog, const kvt::Stream &stream, size_t off, double dWall,
                kvt::Reporter *pReporter, std::vector<kvtdump::Series> *pSeries, LogTally *pTally) {
  ++pTally->ulStreams;
  pTally->ullTicks += stream.ulTicks;
  pTally->dElapsed = catalog.ulTimerHz != 0 ? static_cast<double>(pTally->ullTicks) / catalog.ulTimerHz : 0;
  if (pTally->ulStreams == 1 && dWall != 0) pTally->dStartWall = dWall - pTally->dElapsed;
  kvtdump::AddStream(pSeries, stream, pTally->dElapsed, catalog.ulTimerHz);
  if (pReporter != nullptr) {
    kvt::StreamInfo info;
    info.ulIndex = pTally->ulStreams;
    info.dElapsed = pTally->dElapsed;
    info.llFileOffset = static_cast<int64_t>(off);
    info.dWallTime = dWall;
    errno = 0;
    pReporter->Report(info, stream);
    if (ferror(stdout)) {  // a closed pipe or a full disk: the rest would be lost as well
      pTally->bReaderGone = ReaderGone(errno, stdout);
      return false;
    }
  }
  return true;
}

// Reads the log to its end, its first unreadable byte or a failed output.
void DecodeLog(const kvtdump::Options &options, const kvt::Catalog &catalog, kvt::LogReader *pReader,
               kvt::Reporter *pReporter, std::vector<kvtdump::Series> *pSeries, LogTally *pTally) {
  // One stream and one error for the whole log: the decoder keeps their
  // buffers from one stream to the next.
  kvt::Stream stream;
  kvt::DecodeError error;
  for (;;) {
    size_t off = pReader->Offset();
    kvt::LogReader::Step step = pReader->Next(&stream, &error);
    if (step == kvt::LogReader::Step::End) break;
    if (step == kvt::LogReader::Step::Failed) {
      ++pTally->ulErrors;
      Say(options.log + ": " + error.what);
      break;
    }
    if (step == kvt::LogReader::Step::Error) {
      // A damaged stream's ticks are not trusted: a wrong word there would
      // move every later stream in time.
      ++pTally->ulErrors;
      Say(options.log + ": offset " + std::to_string(error.offset) + ": " + error.what);
      kvtdump::AddDamage(pSeries, stream);
      continue;
    }
    if (!TakeStream(catalog, stream, off, 0, pReporter, pSeries, pTally)) {
      // Without a reader of the output a chart still takes the whole log.
      if (!pTally->bReaderGone || pSeries->empty()) break;
      pReporter = nullptr;
    }
  }
}

// Reads an archive's frames to the end, its first unreadable byte or a
// failed output, as DecodeLog reads a log; offsets are the file's.
void DecodeArchive(const kvtdump::Options &options, const kvt::Catalog &catalog, kvt::Decoder *pDecoder,
                   kvt::ArchiveReader *pReader, kvt::Reporter *pReporter, std::vector<kvtdump::Series> *pSeries,
                   LogTally *pTally) {
  kvt::Stream stream;
  kvt::DecodeError error;
  kvt::ArchiveFrame frame;
  std::string why;
  for (;;) {
    const kvt::ArchiveReader::Step step = pReader->Next(&frame, &why);
    if (step == kvt::ArchiveReader::Step::End) break;
    if (step != kvt::ArchiveReader::Step::Frame) {
      ++pTally->ulErrors;
      Say(options.log + ": " + why);
      if (step == kvt::ArchiveReader::Step::Failed) break;
      kvtdump::AddDamage(pSeries, kvt::Stream{});
      continue;
    }
    if (!pDecoder->Decode(frame.pb, frame.cb, &stream, &error)) {
      ++pTally->ulErrors;
      Say(options.log + ": offset " + std::to_string(frame.offset + kvt::kFrameHeader + error.offset) +
          ": the stream of the frame at offset " + std::to_string(frame.offset) + ": " + error.what);
      kvtdump::AddDamage(pSeries, stream);
      continue;
    }
    if (!TakeStream(catalog, stream, frame.offset, static_cast<double>(frame.llWallUs) / 1e6, pReporter, pSeries,
                    pTally)) {
      if (!pTally->bReaderGone || pSeries->empty()) break;
      pReporter = nullptr;
    }
  }
}

// The first bytes of the log, enough to tell an archive by its magic;
// fewer only at its end. False when reading fails.
bool Sniff(int fd, std::vector<uint8_t> *pPrefix) {
  pPrefix->resize(sizeof kvt::kArchiveMagic);
  size_t cb = 0;
  while (cb < pPrefix->size()) {
    ssize_t n = read(fd, pPrefix->data() + cb, pPrefix->size() - cb);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    cb += static_cast<size_t>(n);
  }
  pPrefix->resize(cb);
  return true;
}

// Draws the chart into pfSvg, which WriteSvg closes.
bool WriteChart(const kvtdump::Options &options, FILE *pfSvg, const std::vector<kvtdump::Series> &series,
                const LogTally &tally) {
  std::string why;
  kvtdump::Chart chart;
  chart.title = options.log;
  chart.dSpan = tally.dElapsed;
  chart.dStartWall = tally.dStartWall;
  chart.ulStreams = tally.ulStreams;
  chart.pSeries = &series;
  if (!kvtdump::WriteSvg(pfSvg, options.svg, chart, &why)) {
    Say("cannot write the chart " + why);
    return false;
  }
  Say("wrote " + options.svg + ": " + std::to_string(series.size()) + " series, " + std::to_string(tally.ulStreams) +
      (tally.ulStreams == 1 ? " stream" : " streams"));
  return true;
}

// A counter whose node the log never holds (an instance that was never
// there, a group that was not collected) is a mistake in the options, told
// after the chart of the others was written.
bool AllSeriesFound(const kvtdump::Options &options, const std::vector<kvtdump::Series> &series) {
  bool bAll = true;
  for (const kvtdump::Series &s : series) {
    if (s.bSeen) continue;
    Say("--counter \"" + s.name + "\": " + kvtdump::NodeName(s) + " is not in " + options.log);
    bAll = false;
  }
  return bAll;
}

// The exit code the log's errors give, told with their count.
int Verdict(const kvtdump::Options &options, const LogTally &tally) {
  if (tally.ulErrors == 0) return 0;
  Say(options.log + ": " + std::to_string(tally.ulErrors) + (tally.ulErrors == 1 ? " error" : " errors") + ", " +
      std::to_string(tally.ulStreams) + " streams decoded");
  return kExitLogErrors;
}

int Run(int argc, char **argv) {
  kvtdump::Options options;
  std::string why;
  if (!kvtdump::ParseOptions(argc, argv, &options, &why)) {
    Say(why);
    kvtdump::PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.bHelp) {
    kvtdump::PrintHelp(stdout);
    return fflush(stdout) == 0 || ReaderGone(errno, stdout) ? 0 : kExitLogErrors;
  }
  if (options.bVersion) {
    printf("kvtdump %s\n", KVT_VERSION);
    return fflush(stdout) == 0 || ReaderGone(errno, stdout) ? 0 : kExitLogErrors;
  }

  // A catalogue named is read first, so that its mistakes are told before
  // the log's; this machine's is walked only for a log that needs it.
  kvt::Catalog catalog;
  const bool bCatalogGiven = !options.catalog.empty() || !options.scenario.empty();
  if (bCatalogGiven && !LoadTheCatalog(options, &catalog)) return kExitLogErrors;
  // Read as it goes: a log of any size takes a few streams' memory.
  int fdLog = -1;
  bool bRegular = false;
  if (!kvt::OpenLog(options.log, &fdLog, &bRegular, &why)) {
    Say(options.log == "-" ? why : Naming(options.log, why));  // "-" is "standard input" there
    return kExitLogErrors;
  }
  LogCloser closer{fdLog};
  std::vector<uint8_t> prefix;
  if (!Sniff(fdLog, &prefix)) {
    Say(options.log + ": " + strerror(errno));
    return kExitLogErrors;
  }
  // An archive carries its catalogue; a trace log needs one beside it.
  const bool bArchive = kvt::IsArchive(prefix.data(), prefix.size());
  std::unique_ptr<kvt::ArchiveReader> pArchive;
  kvt::ArchiveHeader header;
  if (bArchive) {
    if (bCatalogGiven)
      Say(options.log + " is an archive with a catalogue of its own; " +
          (options.catalog.empty() ? "--scenario" : "--catalog") + " is not used");
    pArchive = std::make_unique<kvt::ArchiveReader>(fdLog, bRegular, prefix);
    if (!pArchive->ReadHeader(&header, &why)) {
      Say(options.log + ": " + why);
      return kExitLogErrors;
    }
    catalog = std::move(header.catalog);
  } else if (!bCatalogGiven && !LoadTheCatalog(options, &catalog)) {
    return kExitLogErrors;
  }
  std::vector<kvtdump::Series> series;
  if (!ResolveAllSeries(options, catalog, &series)) return kExitUsage;
  if (!ChooseGroups(catalog, &options)) return kExitUsage;
  FILE *pfSvg = nullptr;
  if (!OpenChart(options, &pfSvg)) return kExitLogErrors;

  bool bPrint = options.svg.empty() || options.bFormatGiven;
  std::unique_ptr<kvt::Reporter> pReporter;
  if (bPrint) pReporter = std::make_unique<kvt::Reporter>(catalog, options.report, stdout);
  kvt::Decoder decoder(catalog);
  LogTally tally;
  if (bArchive) {
    // A later part of a recording begins with nodes born in the one before.
    if (header.cbBuffer != 0) decoder.SetBufferSize(header.cbBuffer);
    decoder.Adopt(header.nodes);
    if (pReporter) pReporter->Prime(decoder.Nodes());
    kvtdump::PrimeSeries(&series, decoder.Nodes());
    DecodeArchive(options, catalog, &decoder, pArchive.get(), pReporter.get(), &series, &tally);
  } else {
    kvt::LogReader reader(fdLog, bRegular, &decoder, prefix);
    DecodeLog(options, catalog, &reader, pReporter.get(), &series, &tally);
  }
  if (pReporter && !tally.bReaderGone && !pReporter->Flush() && !ReaderGone(errno, stdout)) {
    Say("cannot write the standard output");
    if (pfSvg != nullptr) fclose(pfSvg);
    return kExitLogErrors;
  }
  if (pfSvg != nullptr && !WriteChart(options, pfSvg, series, tally)) return kExitLogErrors;
  if (!AllSeriesFound(options, series)) return kExitUsage;
  return Verdict(options, tally);
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away shows as a failed write (EPIPE), not a death.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    Say(std::string("cannot ignore SIGPIPE: ") + strerror(errno));
    return kExitLogErrors;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {  // out of memory for a huge log, at most
    Say(e.what());
    return kExitLogErrors;
  }
}
