// Reading a trace log: delta streams written back to back. A stream that
// decodes badly is reported with its offset in the file; when its length
// word can be trusted the next stream follows it, otherwise the reader
// looks forward for the next place where a whole stream checks out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream.h"

namespace kvt {

class LogReader {
 public:
  // The log's bytes stay the caller's and must outlive the reader.
  LogReader(const uint8_t *pb, size_t cb, Decoder *pDecoder);

  enum class Step {
    Stream,  // *pStream is the next stream, decoded
    Error,   // *pError (offset from the start of the file) and maybe a partial *pStream
    End,     // no bytes left
  };
  // The next stream or error. After an error the reader has moved past the
  // damage: to the end of the stream when its length word is plausible and
  // its end marker is in place, else to the next offset where a whole
  // stream checks out (or the end of the file; the bytes skipped are in
  // the error's text).
  Step Next(Stream *pStream, DecodeError *pError);

  size_t Offset() const { return off_; }  // of the next stream in the file
  uint64_t Streams() const { return ulStreams_; }  // streams decoded so far

 private:
  const uint8_t *pb_;
  size_t cb_;
  size_t off_ = 0;
  Decoder *pDecoder_;
  uint64_t ulStreams_ = 0;
};

// Reads a whole file; false with *pWhy ("perfdat.log: No such file ...").
bool ReadFile(const std::string &path, std::vector<uint8_t> *pBytes, std::string *pWhy);

}  // namespace kvt
