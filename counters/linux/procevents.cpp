// The process-event listener: the connector socket (with a large receive
// buffer and batched receives) and the task-statistics socket, read by a
// thread that parses and queues, and reads /proc only at an exec and at a
// process's end. Losses are counted two ways: the socket's overrun error,
// and gaps in the sequence numbers that the connector gives the messages
// of each processor.
#include "counters/linux/procevents.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "counters/linux/taskfiles.h"
#include "internal/errors.h"

namespace host::perf::lnx {
namespace {

constexpr size_t kConnMsgBytes = 512;    // one connector message is under 100 bytes
constexpr size_t kStatsMsgBytes = 4096;  // one exit notice holds one or two taskstats
constexpr size_t kMaxQueued = 1 << 20;   // events held for the collector at most
// How long the start waits for the fork of its own probe thread: where
// events come at all, it comes within a millisecond or so.
constexpr std::chrono::milliseconds kHearingWait{500};

std::string Errno(const char *pszWhat) { return std::string(pszWhat) + ": " + strerror(errno); }

// Sets the receive buffer: forced past the system's limit where allowed.
void SetRcvBuf(int fd, int cb, bool bForce, bool *pbForced) {
  *pbForced = false;
  if (cb <= 0) return;
  if (bForce && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &cb, sizeof cb) == 0) {
    *pbForced = true;
    return;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cb, sizeof cb);  // capped by rmem_max
}

int RcvBuf(int fd) {
  int cb = 0;
  socklen_t len = sizeof cb;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cb, &len) != 0) return 0;
  return cb;
}

// The connector's subscription message: op is PROC_CN_MCAST_LISTEN or _IGNORE.
bool SendMcastOp(int fd, int op) {
  alignas(NLMSG_ALIGNTO) uint8_t buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(int))] = {};
  auto *ph = reinterpret_cast<nlmsghdr *>(buf);
  ph->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(int));
  ph->nlmsg_type = NLMSG_DONE;
  ph->nlmsg_pid = 0;
  auto *pc = static_cast<cn_msg *>(NLMSG_DATA(ph));
  pc->id.idx = CN_IDX_PROC;
  pc->id.val = CN_VAL_PROC;
  pc->len = sizeof(int);
  memcpy(pc->data, &op, sizeof op);
  return RetryEintr([&] { return send(fd, buf, ph->nlmsg_len, 0); }) == static_cast<ssize_t>(ph->nlmsg_len);
}

// The I/O of process tgid, read now.
bool ReadProcIo(pid_t tgid, ProcIo *pIo) {
  return ParseProcIo(ReadSmallFile("/proc/" + std::to_string(tgid) + "/io"), pIo);
}

}  // namespace

std::unique_ptr<ProcEventListener> ProcEventListener::Start(const ListenerOptions &options, std::string *pError) {
  std::unique_ptr<ProcEventListener> p(new ProcEventListener);
  p->options_ = options;
  if (p->options_.uBatch == 0) p->options_.uBatch = 1;
  p->fdConn_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (p->fdConn_ < 0) {
    *pError = Errno("connector socket");
    return nullptr;
  }
  SetRcvBuf(p->fdConn_, options.cbRcvBuf, options.bForce, &p->bForced_);
  p->cbRcvBuf_ = RcvBuf(p->fdConn_);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (bind(p->fdConn_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *pError = Errno("connector bind");
    return nullptr;
  }
  if (!SendMcastOp(p->fdConn_, PROC_CN_MCAST_LISTEN)) {
    *pError = Errno("connector subscription");
    return nullptr;
  }
  // The kernel sends its process events into the first network namespace
  // only: elsewhere the subscription succeeds, and nothing ever comes.
  if (!p->HearsOwnThread()) {
    *pError = "the subscription stands, but none come: none reach this network namespace";
    return nullptr;
  }
  if (options.bExitStats) {
    p->fdStats_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    bool bForced = false;
    std::string why = p->fdStats_ < 0 ? Errno("TASKSTATS socket") : "";
    uint16_t usFamily = 0;
    if (why.empty()) {
      // Its own receive buffer: exit notices of a burst wait there, apart from the connector's events.
      SetRcvBuf(p->fdStats_, options.cbRcvBuf > 0 ? 64 << 20 : 0, options.bForce, &bForced);
      usFamily = TaskstatsFamily(p->fdStats_);
      why = usFamily == 0 ? "the kernel has no TASKSTATS family" : RegisterExitNotices(p->fdStats_, usFamily);
    }
    if (why.empty() && fcntl(p->fdStats_, F_SETFL, O_NONBLOCK) != 0) why = Errno("TASKSTATS socket");
    if (!why.empty() && p->fdStats_ >= 0) {
      close(p->fdStats_);
      p->fdStats_ = -1;
    }
  }
  if (options.bLookUps) {
    std::string why;
    p->query_ = TaskStatsQuery::Open(&why);  // without it an exec's figures are the collector's next reading
  }
  p->fdWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->fdWake_ < 0) {
    *pError = Errno("eventfd");
    return nullptr;
  }
  p->bufs_.assign(p->options_.uBatch, std::vector<uint8_t>(kStatsMsgBytes));
  p->thread_ = std::thread([q = p.get()] { q->Run(); });
  return p;
}

ProcEventListener::~ProcEventListener() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(fdWake_, &one, sizeof one) != sizeof one) {
      // The thread also ends when its sockets are shut down.
      if (fdConn_ >= 0) shutdown(fdConn_, SHUT_RDWR);
    }
    thread_.join();
  }
  if (fdConn_ >= 0) {
    (void)SendMcastOp(fdConn_, PROC_CN_MCAST_IGNORE);
    close(fdConn_);
  }
  if (fdStats_ >= 0) close(fdStats_);
  if (fdWake_ >= 0) close(fdWake_);
}

void ProcEventListener::Run() {
  tidThread_ = static_cast<pid_t>(gettid());
  // Where allowed, the thread is woken before any ordinary one. It sleeps
  // in poll nearly always, and being first lets it read an ending process
  // before its parent reaps it, and an exec'd program's start before that
  // program has run. Without the right it runs as it is.
  sched_param sp{};
  sp.sched_priority = 1;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  pollfd pfds[3] = {{fdConn_, POLLIN, 0}, {fdWake_, POLLIN, 0}, {fdStats_, POLLIN, 0}};
  nfds_t n = fdStats_ >= 0 ? 3 : 2;
  Taken batch;
  for (;;) {
    int r = poll(pfds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (pfds[1].revents & POLLIN) != 0) return;
    // An overrun shows as an error on the socket; reading reports it.
    if ((pfds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) DrainConnector(&batch);
    // The kernel sends a thread's exit statistics before its exit event, so
    // the statistics of every exit just read are in that socket by now, and
    // go to the collector in the same take.
    if (n == 3) DrainExitStats(&batch);
    Publish(&batch);
  }
}

void ProcEventListener::DrainConnector(Taken *pBatch) {
  unsigned uBatch = options_.uBatch;
  std::vector<mmsghdr> msgs(uBatch);
  std::vector<iovec> iovs(uBatch);
  for (;;) {
    int got;
    if (uBatch == 1) {
      ssize_t cb = recv(fdConn_, bufs_[0].data(), kConnMsgBytes, MSG_DONTWAIT);
      got = cb < 0 ? -1 : 1;
      if (cb >= 0) msgs[0].msg_len = static_cast<unsigned>(cb);
    } else {
      for (unsigned i = 0; i < uBatch; ++i) {
        iovs[i] = {bufs_[i].data(), kConnMsgBytes};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      got = recvmmsg(fdConn_, msgs.data(), uBatch, MSG_DONTWAIT, nullptr);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        ++ullOverruns_;
        pBatch->bLost = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // The socket failed otherwise: counted as an overrun, and the thread
        // waits a little rather than spin on the error.
        ++ullOverruns_;
        pBatch->bLost = true;
        timespec ts{0, 100'000'000};
        nanosleep(&ts, nullptr);
      }
      break;  // EAGAIN: all read
    }
    ++ullCalls_;
    for (int i = 0; i < got; ++i) HandleConnector(bufs_[i].data(), msgs[i].msg_len, pBatch);
    if (got == 0) break;
  }
}

void ProcEventListener::Publish(Taken *pBatch) {
  if (pBatch->events.empty() && pBatch->exits.empty() && !pBatch->bLost) return;
  std::lock_guard<std::mutex> g(m_);
  // Nobody takes the events while no collection runs: past the cap they are
  // dropped, counted, and the next taker resynchronises.
  if (taken_.events.size() + pBatch->events.size() > kMaxQueued) {
    ullDropped_ += pBatch->events.size();
    taken_.bLost = true;
  } else {
    int32_t iBase = static_cast<int32_t>(taken_.execs.size());
    for (ProcEvent &e : pBatch->events) {
      if (e.iExec >= 0) e.iExec += iBase;
      taken_.events.push_back(e);
    }
    for (ExecFigures &x : pBatch->execs) taken_.execs.push_back(std::move(x));
    // Statistics only improve a death record: past the cap they go.
    if (taken_.exits.size() + pBatch->exits.size() <= kMaxQueued)
      taken_.exits.insert(taken_.exits.end(), pBatch->exits.begin(), pBatch->exits.end());
  }
  taken_.bLost = taken_.bLost || pBatch->bLost;
  pBatch->events.clear();
  pBatch->exits.clear();
  pBatch->execs.clear();
  pBatch->bLost = false;
}

void ProcEventListener::HandleConnector(const uint8_t *pb, size_t cb, Taken *pBatch) {
  while (cb >= NLMSG_HDRLEN) {
    nlmsghdr h;
    memcpy(&h, pb, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > cb) return;
    size_t cbBody = h.nlmsg_len - NLMSG_HDRLEN;
    const uint8_t *pBody = pb + NLMSG_HDRLEN;
    if (h.nlmsg_type != NLMSG_ERROR && h.nlmsg_type != NLMSG_NOOP && cbBody >= sizeof(cn_msg) + 16) {
      cn_msg c;
      memcpy(&c, pBody, sizeof c);
      proc_event e;
      memset(&e, 0, sizeof e);
      size_t cbEvent = cbBody - sizeof(cn_msg);
      memcpy(&e, pBody + sizeof(cn_msg), cbEvent < sizeof e ? cbEvent : sizeof e);
      if (c.id.idx == CN_IDX_PROC && e.what != proc_event::PROC_EVENT_NONE) {
        ++ullMessages_;
        uint32_t uCpu = e.cpu;
        if (uCpu < 65536) {
          if (uCpu >= nextSeq_.size()) {
            nextSeq_.resize(uCpu + 1, 0);
            seqSeen_.resize(uCpu + 1, false);
          }
          if (seqSeen_[uCpu] && c.seq != nextSeq_[uCpu]) {
            uint32_t uGap = c.seq - nextSeq_[uCpu];
            if (uGap < 0x80000000u) {  // a message from before the gap that came late is no loss
              ullSeqLost_ += uGap;
              pBatch->bLost = true;
            }
          }
          seqSeen_[uCpu] = true;
          nextSeq_[uCpu] = c.seq + 1;
        }
        ProcEvent ev{};
        ev.ullNs = e.timestamp_ns;
        ev.iExec = -1;
        switch (e.what) {
          case proc_event::PROC_EVENT_FORK:
            ++ullForks_;
            ev.kind = ProcEvent::kFork;
            ev.tid = e.event_data.fork.child_pid;
            ev.tgid = e.event_data.fork.child_tgid;
            ev.parentTid = e.event_data.fork.parent_pid;
            ev.parentTgid = e.event_data.fork.parent_tgid;
            pBatch->events.push_back(ev);
            break;
          case proc_event::PROC_EVENT_EXEC:
            ++ullExecs_;
            ev.kind = ProcEvent::kExec;
            ev.tid = e.event_data.exec.process_pid;
            ev.tgid = e.event_data.exec.process_tgid;
            if (options_.bLookUps) {
              ev.iExec = static_cast<int32_t>(pBatch->execs.size());
              LookUpExec(ev.tid, ev.tgid, pBatch);
            }
            pBatch->events.push_back(ev);
            break;
          case proc_event::PROC_EVENT_COMM:
            ++ullComms_;
            ev.kind = ProcEvent::kComm;
            ev.tid = e.event_data.comm.process_pid;
            ev.tgid = e.event_data.comm.process_tgid;
            memcpy(ev.szComm, e.event_data.comm.comm, sizeof ev.szComm);
            ev.szComm[sizeof ev.szComm - 1] = '\0';
            pBatch->events.push_back(ev);
            break;
          case proc_event::PROC_EVENT_EXIT:
            ++ullExits_;
            ev.kind = ProcEvent::kExit;
            ev.tid = e.event_data.exit.process_pid;
            ev.tgid = e.event_data.exit.process_tgid;
            pBatch->events.push_back(ev);
            break;
          default:
            break;
        }
      }
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= cb) return;
    pb += step;
    cb -= step;
  }
}

// What the socket brings before the listener's thread runs is read here
// and dropped: the first scan, after the listener starts, finds every
// thread of the moment anyway. An overrun shows that events come.
bool ProcEventListener::HearsOwnThread() {
  pid_t tidProbe = 0;
  std::thread probe([&tidProbe] { tidProbe = static_cast<pid_t>(gettid()); });
  probe.join();
  const auto end = std::chrono::steady_clock::now() + kHearingWait;
  std::vector<uint8_t> buf(kConnMsgBytes);
  Taken scratch;
  for (;;) {
    for (;;) {
      ssize_t cb = recv(fdConn_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (cb < 0 && errno == EINTR) continue;
      if (cb < 0) {
        if (errno == ENOBUFS) return true;
        break;
      }
      HandleConnector(buf.data(), static_cast<size_t>(cb), &scratch);
      for (const ProcEvent &e : scratch.events)
        if (e.kind == ProcEvent::kFork && e.tid == tidProbe) return true;
      scratch.events.clear();
      scratch.execs.clear();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fdConn_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// At once, while the new program has barely begun: its start is where the
// old program's count ends.
void ProcEventListener::LookUpExec(pid_t tid, pid_t tgid, Taken *pBatch) {
  ExecFigures x;
  if (query_ != nullptr && query_->Query(&tid, 1, false, &x.fig) == 1) x.bFig = true;
  x.bIo = ReadProcIo(tgid, &x.io);
  x.exe = ReadLink("/proc/" + std::to_string(tgid) + "/exe");
  ++(x.bFig && x.bIo ? ullExecsRead_ : ullExecsMissed_);
  pBatch->execs.push_back(std::move(x));
}

void ProcEventListener::DrainExitStats(Taken *pBatch) {
  for (;;) {
    ssize_t cb = recv(fdStats_, bufs_[0].data(), kStatsMsgBytes, MSG_DONTWAIT);
    if (cb < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        ++ullExitStatsOverruns_;
        continue;
      }
      break;
    }
    if (cb == 0) break;
    HandleExitStats(bufs_[0].data(), static_cast<size_t>(cb), pBatch);
  }
}

void ProcEventListener::HandleExitStats(const uint8_t *pb, size_t cb, Taken *pBatch) {
  while (cb >= NLMSG_HDRLEN) {
    nlmsghdr h;
    memcpy(&h, pb, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > cb) return;
    TaskMessage m;
    if (ParseTaskMessage(pb, h.nlmsg_len, &m) && m.bTask) {
      ExitStats x;
      x.fig = m.task;
      // The process is still there until its parent reaps it, which a
      // parent that waits for it does at once; its whole I/O is exact only now.
      if (x.fig.bGroupDead && options_.bLookUps) {
        x.bProcIo = ReadProcIo(x.fig.tgid, &x.procIo);
        ++(x.bProcIo ? ullEndsRead_ : ullEndsMissed_);
      }
      ++ullExitStats_;
      pBatch->exits.push_back(x);
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= cb) return;
    pb += step;
    cb -= step;
  }
}

void ProcEventListener::Take(Taken *pTaken) {
  pTaken->Clear();
  std::lock_guard<std::mutex> g(m_);
  std::swap(*pTaken, taken_);
}

ListenerCounts ProcEventListener::Counts() const {
  ListenerCounts c;
  c.ullMessages = ullMessages_;
  c.ullForks = ullForks_;
  c.ullExecs = ullExecs_;
  c.ullComms = ullComms_;
  c.ullExits = ullExits_;
  c.ullOverruns = ullOverruns_;
  c.ullSeqLost = ullSeqLost_;
  c.ullExitStats = ullExitStats_;
  c.ullExitStatsOverruns = ullExitStatsOverruns_;
  c.ullEndsRead = ullEndsRead_;
  c.ullEndsMissed = ullEndsMissed_;
  c.ullExecsRead = ullExecsRead_;
  c.ullExecsMissed = ullExecsMissed_;
  c.ullReceiveCalls = ullCalls_;
  c.ullDropped = ullDropped_;
  c.cbRcvBuf = cbRcvBuf_;
  c.bForced = bForced_;
  c.bExitStatsOn = fdStats_ >= 0;
  c.tidThread = tidThread_;
  return c;
}

}  // namespace host::perf::lnx
