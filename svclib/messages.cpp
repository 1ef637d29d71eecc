// The numbered messages of the trace: what the daemon and the client
// library log by number, and the pipe error codes that the client library
// logs as numbers too (a number of the daemon's own wins over a code).
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "boundary.h"
#include "logmsg.h"
#include "nodestroy.h"

namespace {

struct Message {
  ULONG ulId;    // message number
  PCSZ pszText;  // its text
};

const Message kMessages[] = {
    // Numbers that the daemon and the client library log.
    {MSG_SHARED_SETUP,
     "cannot set up \\sharemem\\running, \\sharemem\\deltadata or \\sem32\\kvtserver "
     "(allocate, open or reset)"},
    {MSG_PIPE_CREATE, "cannot create the configuration pipe \\PIPE\\CFGPIPE"},
    {MSG_PIPE_STATE, "cannot set the handle state of the configuration pipe"},
    {MSG_PIPE_CONNECT, "waiting for a client of the configuration pipe failed"},
    {MSG_PIPE_READ, "cannot read a request from the configuration pipe"},
    {MSG_TIMER_READ, "cannot read the high-resolution timer"},
    {MSG_TIMER_FREQ, "cannot read the frequency of the high-resolution timer"},
    {MSG_PERF_DECONFIGURE, "cannot deconfigure the performance counters"},
    {MSG_PERF_RESET_OR_BLOCK, "cannot reset the performance counters or configure a counter block"},
    {MSG_PERF_LAST_RESET, "the last reset of the performance counters failed"},
    {MSG_NODE_ADD, "cannot add a sample node for a group or a newly born instance"},
    {MSG_NODE_ALLOC, "cannot allocate a sample node"},
    {MSG_QUEUE_SEM_CREATE, "cannot create the counter message queue semaphore"},
    {MSG_QUEUE_BUFFER, "cannot allocate the counter message queue buffer"},
    {MSG_QUEUE_SEM_RESET, "cannot reset the counter message queue semaphore"},
    {MSG_QUEUE_READ, "cannot read the counter message queue or alias the data block of a new instance"},
    {MSG_DEATH_UNKNOWN, "a dying instance is not among the sample nodes"},
    {MSG_DELTADATA_CREATE, "cannot create the shared area \\sharemem\\deltadata"},
    {MSG_CLIENT_SEM_CREATE, "cannot create the event semaphore \\sem32\\kvtclient"},
    {MSG_SERVER_SEM_CREATE, "cannot create the event semaphore \\sem32\\kvtserver"},
    {MSG_CLIENT_SEM_OPEN, "cannot open the event semaphore \\sem32\\kvtclient"},
    {MSG_SEM_POST, "cannot post \\sem32\\kvtstop or \\sem32\\kvtclient"},
    // Pipe error codes that come back from CallPipe (2 and 5 are taken above).
    {87, "pipe call: an invalid parameter"},
    {109, "pipe call: the server closed the pipe without a reply"},
    {122, "pipe call: the reply buffer is too small for a return code"},
    {123, "pipe call: the pipe name is not valid"},
    {230, "pipe call: the pipe is not usable"},
    {231, "pipe call: the pipe is busy"},
    {233, "pipe call: the pipe is not connected"},
    {640, "pipe call: timed out waiting for the pipe"},
};

// Texts for numbers without a message, made once each so that the pointer
// handed out stays valid; a flood of distinct numbers stops being recorded.
constexpr size_t kMaxUnknown = 4096;
constexpr PCSZ kNoText = "message (no text)";  // for a number whose text cannot be recorded

struct Unknown {
  std::mutex m;
  std::map<ULONG, std::string> texts;
};

Unknown &TheUnknown() {
  static kvt::NoDestroy<Unknown> unknown;  // used until the very end of the process
  return *unknown;
}

}  // namespace

extern "C" PCSZ LogMsgText(ULONG msgid) {
  for (const Message &m : kMessages) {
    if (m.ulId == msgid) return m.pszText;
  }
  return kvt::Guarded(kNoText, [&]() -> PCSZ {
    Unknown &u = TheUnknown();
    std::lock_guard<std::mutex> g(u.m);
    auto it = u.texts.find(msgid);
    if (it != u.texts.end()) return it->second.c_str();
    if (u.texts.size() >= kMaxUnknown) return kNoText;
    char sz[48];
    snprintf(sz, sizeof sz, "message %lu (no text)", static_cast<unsigned long>(msgid));
    return u.texts.emplace(msgid, sz).first->second.c_str();
  });
}
