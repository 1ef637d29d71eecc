// TASKSTATS over generic netlink: the family lookup, the registration for
// exit notices, the batched queries, the parser of their messages, and the
// kernel's split of a run time into user and system time.
#include "counters/linux/taskstats.h"

#include <linux/acct.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/errors.h"

namespace host::perf::lnx {
namespace {

constexpr size_t kBatch = 256;                 // requests per send: their replies must fit the receive buffer
constexpr int kRcvBuf = 4 << 20;               // room for a batch's replies, a little over 1 KiB each
constexpr size_t kReplyBytes = 2048;           // one reply holds one taskstats (about 400 bytes)
constexpr unsigned kReceiveSlots = 64;         // replies per recvmmsg
__extension__ typedef unsigned __int128 Wide;  // a product of two 64-bit times

constexpr size_t kRequestBytes = NLMSG_ALIGN(NLMSG_LENGTH(GENL_HDRLEN + NLA_HDRLEN + sizeof(uint32_t)));

// Writes a request with one attribute at pb (room for its aligned length);
// returns that length.
size_t PutRequest(uint8_t *pb, uint16_t usFamily, uint8_t uCmd, uint16_t usAttr, const void *pv, size_t cb,
                  uint32_t ulSeq, bool bAck) {
  size_t cbMsg = NLMSG_LENGTH(GENL_HDRLEN + NLA_HDRLEN + cb);
  memset(pb, 0, NLMSG_ALIGN(cbMsg));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(cbMsg);
  h.nlmsg_type = usFamily;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (bAck ? NLM_F_ACK : 0));
  h.nlmsg_seq = ulSeq;
  memcpy(pb, &h, sizeof h);
  genlmsghdr g{};
  g.cmd = uCmd;
  g.version = 1;
  memcpy(pb + NLMSG_HDRLEN, &g, sizeof g);
  nlattr a{};
  a.nla_type = usAttr;
  a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + cb);
  memcpy(pb + NLMSG_HDRLEN + GENL_HDRLEN, &a, sizeof a);
  memcpy(pb + NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN, pv, cb);
  return NLMSG_ALIGN(cbMsg);
}

// One request; its first reply is read into *pReply.
bool Transact(int fd, uint16_t usFamily, uint8_t uCmd, uint16_t usAttr, const void *pv, size_t cb, bool bAck,
              std::vector<uint8_t> *pReply) {
  std::vector<uint8_t> buf(NLMSG_ALIGN(NLMSG_LENGTH(GENL_HDRLEN + NLA_HDRLEN + cb)));
  size_t cbMsg = PutRequest(buf.data(), usFamily, uCmd, usAttr, pv, cb, 1, bAck);
  if (RetryEintr([&] { return send(fd, buf.data(), cbMsg, 0); }) < 0) return false;
  pReply->resize(8192);
  pollfd pfd{fd, POLLIN, 0};
  if (RetryEintr([&] { return poll(&pfd, 1, 2000); }) <= 0) return false;
  ssize_t n = RetryEintr([&] { return recv(fd, pReply->data(), pReply->size(), 0); });
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return false;
  pReply->resize(static_cast<size_t>(n));
  return true;
}

// Walks the attributes in [pb, pb + cb).
template <class F>
void ForAttrs(const uint8_t *pb, size_t cb, F f) {
  while (cb >= NLA_HDRLEN) {
    nlattr a;
    memcpy(&a, pb, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > cb) return;
    f(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), pb + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
    size_t step = NLA_ALIGN(a.nla_len);
    if (step >= cb) return;
    pb += step;
    cb -= step;
  }
}

void FromTaskstats(const uint8_t *pb, size_t cb, TaskFigures *pf) {
  taskstats t;
  memset(&t, 0, sizeof t);
  memcpy(&t, pb, std::min(cb, sizeof t));  // a newer kernel's is longer, an older one's shorter
  TaskFigures f;
  f.tid = static_cast<pid_t>(t.ac_pid);
  f.tgid = static_cast<pid_t>(t.ac_tgid);
  memcpy(f.szComm, t.ac_comm, std::min(sizeof f.szComm, sizeof t.ac_comm));
  f.szComm[sizeof f.szComm - 1] = '\0';
  f.ullRunNs = t.cpu_run_virtual_total;
  f.ullRawUserUs = t.ac_utime;
  f.ullRawSysUs = t.ac_stime;
  f.ullSlices = t.cpu_count;
  f.ullMinflt = t.ac_minflt;
  f.ullMajflt = t.ac_majflt;
  f.ullVcsw = t.nvcsw;
  f.ullIvcsw = t.nivcsw;
  // The kernel keeps the signed nice value in an unsigned byte.
  f.lNice = static_cast<int8_t>(t.ac_nice);  // NOLINT(bugprone-signed-char-misuse)
  f.uPolicy = t.ac_sched;
  f.bGroupDead = (t.ac_flag & AGROUP) != 0;
  f.io.ullRchar = t.read_char;
  f.io.ullWchar = t.write_char;
  f.io.ullSyscr = t.read_syscalls;
  f.io.ullSyscw = t.write_syscalls;
  f.io.ullReadBytes = t.read_bytes;
  f.io.ullWriteBytes = t.write_bytes;
  *pf = f;
}

}  // namespace

bool ParseTaskMessage(const uint8_t *pb, size_t cb, TaskMessage *pMsg) {
  if (cb < NLMSG_HDRLEN) return false;
  nlmsghdr h;
  memcpy(&h, pb, sizeof h);
  if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > cb) return false;
  TaskMessage m;
  m.ulSeq = h.nlmsg_seq;
  if (h.nlmsg_type == NLMSG_ERROR) {
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
    nlmsgerr e;
    memcpy(&e, pb + NLMSG_HDRLEN, sizeof e);
    m.iError = -e.error;
    *pMsg = m;
    return true;
  }
  if (h.nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return false;
  ForAttrs(pb + NLMSG_LENGTH(GENL_HDRLEN), h.nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN),
           [&](uint16_t usType, const uint8_t *pv, size_t cbv) {
             if (usType != TASKSTATS_TYPE_AGGR_PID && usType != TASKSTATS_TYPE_AGGR_TGID) return;
             bool bGroup = usType == TASKSTATS_TYPE_AGGR_TGID;
             ForAttrs(pv, cbv, [&](uint16_t usInner, const uint8_t *ps, size_t cbs) {
               if (usInner != TASKSTATS_TYPE_STATS) return;
               FromTaskstats(ps, cbs, bGroup ? &m.group : &m.task);
               (bGroup ? m.bGroup : m.bTask) = true;
             });
           });
  *pMsg = m;
  return true;
}

void SplitRunTime(uint64_t ullRunUs, uint64_t ullRawUserUs, uint64_t ullRawSysUs, CpuSplit *pSplit) {
  // The kernel's own steps, so that the parts agree with what /proc shows.
  if (pSplit->ullUserUs + pSplit->ullSysUs >= ullRunUs) return;
  uint64_t ullSys;
  if (ullRawSysUs == 0) {
    ullSys = 0;
  } else if (ullRawUserUs == 0) {
    ullSys = ullRunUs;
  } else {
    Wide product = static_cast<Wide>(ullRawSysUs) * ullRunUs;
    ullSys = static_cast<uint64_t>(product / (static_cast<Wide>(ullRawSysUs) + ullRawUserUs));
    ullSys = std::min(ullSys, ullRunUs);
  }
  ullSys = std::max(ullSys, pSplit->ullSysUs);
  uint64_t ullUser = ullRunUs - ullSys;
  if (ullUser < pSplit->ullUserUs) {
    ullUser = pSplit->ullUserUs;
    ullSys = ullRunUs - ullUser;
  }
  pSplit->ullUserUs = ullUser;
  pSplit->ullSysUs = ullSys;
}

uint16_t TaskstatsFamily(int fd) {
  const char szName[] = TASKSTATS_GENL_NAME;
  std::vector<uint8_t> reply;
  if (!Transact(fd, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, szName, sizeof szName, false, &reply))
    return 0;
  nlmsghdr h;
  memcpy(&h, reply.data(), sizeof h);
  if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_len > reply.size() || h.nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return 0;
  uint16_t usFamily = 0;
  ForAttrs(reply.data() + NLMSG_LENGTH(GENL_HDRLEN), h.nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN),
           [&](uint16_t usType, const uint8_t *pv, size_t cb) {
             if (usType == CTRL_ATTR_FAMILY_ID && cb >= 2) memcpy(&usFamily, pv, 2);
           });
  return usFamily;
}

std::string RegisterExitNotices(int fd, uint16_t usFamily) {
  long lCpus = sysconf(_SC_NPROCESSORS_CONF);
  if (lCpus < 1) lCpus = 1;
  std::string mask = "0-" + std::to_string(lCpus - 1);
  std::vector<uint8_t> reply;
  if (!Transact(fd, usFamily, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, mask.c_str(), mask.size() + 1,
                true, &reply))
    return std::string("TASKSTATS register: ") + strerror(errno);
  TaskMessage m;
  if (!ParseTaskMessage(reply.data(), reply.size(), &m)) return "TASKSTATS register: a damaged reply";
  if (m.iError != 0) return std::string("TASKSTATS register: ") + strerror(m.iError);
  return "";
}

std::unique_ptr<TaskStatsQuery> TaskStatsQuery::Open(std::string *pWhy) {
  std::unique_ptr<TaskStatsQuery> q(new TaskStatsQuery);
  q->fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (q->fd_ < 0) {
    *pWhy = std::string("TASKSTATS socket: ") + strerror(errno);
    return nullptr;
  }
  int cb = kRcvBuf;
  if (setsockopt(q->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &cb, sizeof cb) != 0)
    (void)setsockopt(q->fd_, SOL_SOCKET, SO_RCVBUF, &cb, sizeof cb);
  q->usFamily_ = TaskstatsFamily(q->fd_);
  if (q->usFamily_ == 0) {
    *pWhy = "the kernel has no TASKSTATS family";
    return nullptr;
  }
  q->request_.resize(kBatch * kRequestBytes);
  q->replies_.assign(kReceiveSlots, std::vector<uint8_t>(kReplyBytes));
  // This thread has run: its figures show whether the kernel answers, and
  // whether it keeps the exact run time.
  pid_t tid = static_cast<pid_t>(gettid());
  TaskFigures f;
  if (q->Query(&tid, 1, false, &f) != 1) {
    *pWhy = std::string("TASKSTATS query: ") + (q->iLastError_ != 0 ? strerror(q->iLastError_) : "no answer");
    return nullptr;
  }
  q->bRunTimes_ = f.ullRunNs != 0;
  return q;
}

TaskStatsQuery::~TaskStatsQuery() {
  if (fd_ >= 0) close(fd_);
}

size_t TaskStatsQuery::Query(const pid_t *pIds, size_t n, bool bGroup, TaskFigures *pOut) {
  size_t nGot = 0;
  for (size_t i = 0; i < n; i += kBatch) nGot += QueryBatch(pIds + i, std::min(kBatch, n - i), bGroup, pOut + i);
  return nGot;
}

size_t TaskStatsQuery::QueryBatch(const pid_t *pIds, size_t n, bool bGroup, TaskFigures *pOut) {
  for (size_t i = 0; i < n; ++i) pOut[i].tid = 0;
  const uint32_t ulFirst = ulSeq_ + 1;
  ulSeq_ += static_cast<uint32_t>(n);
  size_t cb = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t ulId = static_cast<uint32_t>(pIds[i]);
    cb += PutRequest(request_.data() + cb, usFamily_, TASKSTATS_CMD_GET,
                     bGroup ? TASKSTATS_CMD_ATTR_TGID : TASKSTATS_CMD_ATTR_PID, &ulId, sizeof ulId,
                     ulFirst + static_cast<uint32_t>(i), false);
  }
  // The kernel answers inside the send: every reply (or error) is queued
  // when it returns, and what is missing then was dropped.
  if (RetryEintr([&] { return send(fd_, request_.data(), cb, 0); }) != static_cast<ssize_t>(cb)) return 0;
  mmsghdr msgs[kReceiveSlots];
  iovec iovs[kReceiveSlots];
  size_t nGot = 0, nSeen = 0;
  while (nSeen < n) {
    for (unsigned i = 0; i < kReceiveSlots; ++i) {
      iovs[i] = {replies_[i].data(), kReplyBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(fd_, msgs, kReceiveSlots, MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: the rest was dropped; ENOBUFS: so it was
    for (int i = 0; i < got; ++i) {
      TaskMessage m;
      if (!ParseTaskMessage(replies_[i].data(), msgs[i].msg_len, &m)) continue;
      uint32_t ulAt = m.ulSeq - ulFirst;
      if (ulAt >= n) continue;  // a reply to an earlier batch, come late
      ++nSeen;
      if (m.iError != 0) iLastError_ = m.iError;
      bool bHave = bGroup ? m.bGroup : m.bTask;
      if (m.iError != 0 || !bHave || pOut[ulAt].tid != 0) continue;
      pOut[ulAt] = bGroup ? m.group : m.task;
      pOut[ulAt].tid = pIds[ulAt];
      ++nGot;
    }
  }
  return nGot;
}

}  // namespace host::perf::lnx
