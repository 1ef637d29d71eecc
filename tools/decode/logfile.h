// Reading a trace log: delta streams written back to back. A stream that
// decodes badly is reported with its offset in the file; when its length
// word can be trusted the next stream follows it, otherwise the reader
// looks forward for the next place where a whole stream checks out. A log
// is read from memory or in pieces from a descriptor, so that a log of any
// size takes no more memory than a few streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream.h"

namespace kvt {

// How far a reader of an input without an end it can see (a pipe) looks
// for the next stream before it gives up: the input is then not a log, or
// damaged past finding anything in it.
constexpr size_t kMaxGap = size_t{16} << 20;  // 16 MiB

// One step of a reader's window over fd, as both kinds of file are read:
// the bytes of *pBuf from off on (off is inside the window, which holds
// [*poffBase, *poffBase + *pcb)) move to the front, and the rest of the
// room fills from fd, grown first to cbAhead bytes when that is more.
// *pbEnd when fd has no more; false when reading fails (errno says why).
bool SlideWindow(int fd, size_t off, size_t cbAhead, std::vector<uint8_t> *pBuf, size_t *pcb, size_t *poffBase,
                 bool *pbEnd);

class LogReader {
 public:
  // All of the log in memory; its bytes stay the caller's and must outlive
  // the reader.
  LogReader(const uint8_t *pb, size_t cb, Decoder *pDecoder);
  // The log read from fd as it goes (the descriptor stays the caller's):
  // a regular file (bRegular) is searched to its end after damage, other
  // inputs for at most kMaxGap bytes. prefix: bytes already read of it
  // (to tell a log from an archive), taken as the log's first.
  LogReader(int fd, bool bRegular, Decoder *pDecoder, const std::vector<uint8_t> &prefix = {});

  enum class Step {
    Stream,  // *pStream is the next stream, decoded
    Error,   // *pError (offset from the start of the file) and maybe a partial *pStream
    Failed,  // reading the input failed: *pError says where and why; End follows
    End,     // no bytes left, or the reader gave up (the last Error said so)
  };
  // The next stream or error. After an error the reader has moved past the
  // damage: to the end of the stream when its length word is plausible and
  // its end marker is in place, else to the next offset where a whole
  // stream checks out (or the end of the file; the bytes skipped are in
  // the error's text).
  Step Next(Stream *pStream, DecodeError *pError);

  size_t Offset() const { return off_; }           // of the next stream in the file
  uint64_t Streams() const { return ulStreams_; }  // streams decoded so far

 private:
  // Makes the bytes from off on available: cbAhead of them (the window
  // grows for a long stream), or all up to the end of the log. False when
  // reading failed.
  bool Window(size_t off, size_t cbAhead = kDefaultBuffer);
  const uint8_t *At(size_t off) const { return pb_ + (off - offBase_); }
  size_t Avail(size_t off) const { return offBase_ + cb_ - off; }
  Step Failed(size_t off, DecodeError *pError);
  Step Resync(size_t offStream, DecodeError *pError);

  const uint8_t *pb_;  // bytes [offBase_, offBase_ + cb_) of the log
  size_t cb_;
  size_t offBase_ = 0;
  bool bEnd_ = true;          // the log ends at offBase_ + cb_
  int fd_ = -1;               // read from, while !bEnd_
  std::vector<uint8_t> buf_;  // holds the window when reading from fd_
  size_t cbMaxGap_ = SIZE_MAX;
  bool bDone_ = false;  // failed or gave up: only End comes
  size_t off_ = 0;
  Decoder *pDecoder_;
  uint64_t ulStreams_ = 0;
};

// Opens a log for reading: a regular file (*pbRegular), or a pipe or socket
// read as it comes; "-" is standard input, which may be either. Anything
// else (a device such as /dev/zero, a terminal, a directory) is refused.
// False with *pWhy ("perfdat.log: No such file ...", "standard input: ...").
bool OpenLog(const std::string &path, int *pfd, bool *pbRegular, std::string *pWhy);

// Reads a whole file of at most cbMax bytes (a larger one, or one without
// an end, is refused after cbMax + 1 bytes at most); false with *pWhy
// ("perfdat.log: No such file ...").
bool ReadFile(const std::string &path, std::vector<uint8_t> *pBytes, std::string *pWhy, size_t cbMax = SIZE_MAX);

}  // namespace kvt
