// The process-event listener: the connector socket (with a large receive
// buffer and batched receives) and the task-statistics socket, read by a
// thread that only parses and queues. Losses are counted two ways: the
// socket's overrun error, and gaps in the sequence numbers that the
// connector gives the messages of each processor.
#include "perf/linux/procevents.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/errors.h"

namespace host::perf::lnx {
namespace {

// Receives the kernel's fork, exec, comm and exit notices, and each exiting thread's final
// counters, on a thread of its own and hands them over in batches. Start prepares sockets and
// buffers and launches the thread last; Run waits in poll and drains the connector before the
// statistics. The handlers parse into local batches, which are appended to the shared queues under
// m_ until Take swaps them out. Lost connector messages set bLost_, which tells the taker to
// rescan. GroupStatsQuery is separate: it has its own socket and does a blocking request and reply
// on its caller's thread.
constexpr size_t kConnMsgBytes = 512;    // one connector message is under 100 bytes
// Also the size of each buffer in bufs_, which both drains use, so kConnMsgBytes must not grow
// past it.
constexpr size_t kStatsMsgBytes = 4096;  // one exit notice holds one or two taskstats
// Applies to events_ and exits_ separately, 1048576 entries each.
constexpr size_t kMaxQueued = 1 << 20;   // events held for the collector at most

// Must be called before anything else can change errno.
std::string Errno(const char *pszWhat) { return std::string(pszWhat) + ": " + strerror(errno); }

// Sets the receive buffer: forced past the system's limit where allowed.
void SetRcvBuf(int fd, int cb, bool bForce, bool *pbForced) {
  *pbForced = false;
  // Zero or a negative size leaves the system's default buffer in place.
  if (cb <= 0) return;
  // Where forcing is refused the code falls through to the ordinary option, so a missing privilege
  // costs buffer size but is no failure.
  if (bForce && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &cb, sizeof cb) == 0) {
    *pbForced = true;
    return;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cb, sizeof cb);  // capped by rmem_max
}

// Linux doubles the requested size for its own bookkeeping and reports the doubled figure: a
// forced 67108864 reads back as 134217728. 0 means that the size could not be read.
int RcvBuf(int fd) {
  int cb = 0;
  socklen_t len = sizeof cb;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cb, &len) != 0) return 0;
  return cb;
}

// The connector's subscription message: op is PROC_CN_MCAST_LISTEN or _IGNORE.
bool SendMcastOp(int fd, int op) {
  // Zeroed, so the header and connector fields not set below go out as 0. The size is 16 bytes of
  // netlink header, 20 of cn_msg and 4 of op: 40 in all.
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
  // A short send counts as a failure too, since the kernel would not have the whole message.
  return RetryEintr([&] { return send(fd, buf, ph->nlmsg_len, 0); }) == static_cast<ssize_t>(ph->nlmsg_len);
}

// A generic netlink request with one attribute; the reply is read into reply.
bool GenlRequest(int fd, uint16_t usFamily, uint8_t uCmd, uint16_t usAttr, const void *pv, size_t cb,
                 std::vector<uint8_t> *pReply, bool bAck = true, uint32_t ulSeq = 1) {
  // The buffer includes the padding, the length fields do not: for an attribute of 10 bytes the
  // buffer has 36 bytes, nlmsg_len is 34 and nla_len is 14.
  std::vector<uint8_t> buf(NLMSG_SPACE(GENL_HDRLEN + NLA_HDRLEN + NLA_ALIGN(cb)), 0);
  auto *ph = reinterpret_cast<nlmsghdr *>(buf.data());
  ph->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(GENL_HDRLEN + NLA_HDRLEN + cb));
  ph->nlmsg_type = usFamily;
  ph->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (bAck ? NLM_F_ACK : 0));
  ph->nlmsg_seq = ulSeq;
  auto *pg = static_cast<genlmsghdr *>(NLMSG_DATA(ph));
  pg->cmd = uCmd;
  pg->version = 1;
  auto *pa = reinterpret_cast<nlattr *>(reinterpret_cast<uint8_t *>(pg) + GENL_HDRLEN);
  pa->nla_type = usAttr;
  pa->nla_len = static_cast<uint16_t>(NLA_HDRLEN + cb);
  memcpy(reinterpret_cast<uint8_t *>(pa) + NLA_HDRLEN, pv, cb);
  if (RetryEintr([&] { return send(fd, buf.data(), ph->nlmsg_len, 0); }) < 0) return false;
  // Grown back to full size on each call, because the last call shrank the vector to its reply. A
  // caller that keeps the vector saves the allocation.
  pReply->resize(8192);
  pollfd pfd{fd, POLLIN, 0};
  // Waits at most two seconds for an answer, so a silent kernel cannot hang the caller.
  if (RetryEintr([&] { return poll(&pfd, 1, 2000); }) <= 0) return false;
  ssize_t n = RetryEintr([&] { return recv(fd, pReply->data(), pReply->size(), 0); });
  // On success the reply holds at least a whole nlmsghdr; the callers copy one out without
  // checking again.
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return false;
  pReply->resize(static_cast<size_t>(n));
  return true;
}

// Walks the attributes in [pb, pb + cb).
template <class F>
void ForAttrs(const uint8_t *pb, size_t cb, F f) {
  while (cb >= NLA_HDRLEN) {
    nlattr a;
    // Copied out rather than cast, so that pb needs no particular alignment.
    memcpy(&a, pb, sizeof a);
    // A length below the header would make the payload size wrap, and a zero length would never
    // advance. A bad length ends the walk; attributes already passed to f stand.
    if (a.nla_len < NLA_HDRLEN || a.nla_len > cb) return;
    // The mask strips the nested and byte-order flags, so that f can compare plain type numbers.
    f(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), pb + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
    size_t step = NLA_ALIGN(a.nla_len);
    // The last attribute may come without its padding: with cb 10 and nla_len 10 the step is 12,
    // and subtracting it would wrap cb.
    if (step >= cb) return;
    pb += step;
    cb -= step;
  }
}

// The family id of TASKSTATS, or 0.
uint16_t TaskstatsFamily(int fd) {
  const char szName[] = TASKSTATS_GENL_NAME;
  std::vector<uint8_t> reply;
  if (!GenlRequest(fd, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, szName, sizeof szName, &reply))
    return 0;
  nlmsghdr h;
  memcpy(&h, reply.data(), sizeof h);
  // The lower bound on nlmsg_len keeps the subtraction below from wrapping; the upper one rejects
  // a reply cut off by the buffer.
  if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_len > reply.size() || h.nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return 0;
  uint16_t usFamily = 0;
  ForAttrs(reply.data() + NLMSG_LENGTH(GENL_HDRLEN), h.nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN),
           [&](uint16_t usType, const uint8_t *pv, size_t cb) {
             if (usType == CTRL_ATTR_FAMILY_ID && cb >= 2) memcpy(&usFamily, pv, 2);
           });
  return usFamily;
}

// Registers fd for the exit notices of every processor; "" or the reason.
std::string RegisterExitStats(int fd) {
  uint16_t usFamily = TaskstatsFamily(fd);
  if (usFamily == 0) return "the kernel has no TASKSTATS family";
  long lCpus = sysconf(_SC_NPROCESSORS_CONF);
  if (lCpus < 1) lCpus = 1;
  // The kernel takes the processors as a list in text: 8 configured processors give "0-7".
  // Configured rather than online ones are counted, so one that comes online later is covered.
  std::string mask = "0-" + std::to_string(lCpus - 1);
  std::vector<uint8_t> reply;
  if (!GenlRequest(fd, usFamily, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, mask.c_str(),
                   mask.size() + 1, &reply))
    return Errno("TASKSTATS register");
  nlmsghdr h;
  memcpy(&h, reply.data(), sizeof h);
  if (h.nlmsg_type == NLMSG_ERROR && reply.size() >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr e;
    memcpy(&e, reply.data() + NLMSG_HDRLEN, sizeof e);
    if (e.error != 0) return std::string("TASKSTATS register: ") + strerror(-e.error);
  }
  return "";
}

}  // namespace

// Each early return destroys p, whose destructor closes what was opened so far; the thread does
// not exist yet at those points.
std::unique_ptr<ProcEventListener> ProcEventListener::Start(const ListenerOptions &options, std::string *pError) {
  std::unique_ptr<ProcEventListener> p(new ProcEventListener);
  p->options_ = options;
  // With a batch of 0, bufs_ would be empty, yet both drains use bufs_[0].
  if (p->options_.uBatch == 0) p->options_.uBatch = 1;
  p->fdConn_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (p->fdConn_ < 0) {
    *pError = Errno("connector socket");
    return nullptr;
  }
  // Set before bind and subscription, so that the first burst already meets the large buffer.
  SetRcvBuf(p->fdConn_, options.cbRcvBuf, options.bForce, &p->bForced_);
  p->cbRcvBuf_ = RcvBuf(p->fdConn_);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // A bit mask of groups, not a group number; CN_IDX_PROC is 1, which is the bit of group 1.
  addr.nl_groups = CN_IDX_PROC;
  if (bind(p->fdConn_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *pError = Errno("connector bind");
    return nullptr;
  }
  if (!SendMcastOp(p->fdConn_, PROC_CN_MCAST_LISTEN)) {
    *pError = Errno("connector subscription");
    return nullptr;
  }
  if (options.bExitStats) {
    p->fdStats_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    bool bForced = false;
    if (p->fdStats_ >= 0) SetRcvBuf(p->fdStats_, options.cbRcvBuf, options.bForce, &bForced);
    std::string why = p->fdStats_ < 0 ? Errno("TASKSTATS socket") : RegisterExitStats(p->fdStats_);
    // Exit statistics are optional: a failure leaves fdStats_ at -1 and *pError untouched, and the
    // listener runs on process events alone. Counts shows this as bExitStatsOn.
    if (!why.empty() && p->fdStats_ >= 0) {
      close(p->fdStats_);
      p->fdStats_ = -1;
    }
    if (p->fdStats_ >= 0 && fcntl(p->fdStats_, F_SETFL, O_NONBLOCK) != 0) {
      close(p->fdStats_);
      p->fdStats_ = -1;
    }
  }
  p->fdWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->fdWake_ < 0) {
    *pError = Errno("eventfd");
    return nullptr;
  }
  p->bufs_.assign(p->options_.uBatch, std::vector<uint8_t>(kStatsMsgBytes));
  // The thread reads the descriptors, options_ and bufs_ without a lock, so they must be final by
  // now. It holds a plain pointer, which stays valid because the destructor joins the thread
  // before the members go.
  p->thread_ = std::thread([q = p.get()] { q->Run(); });
  return p;
}

// The thread must end before the descriptors are closed; otherwise it could poll a number that has
// meanwhile been given to another file.
ProcEventListener::~ProcEventListener() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Makes fdWake_ readable, which ends the poll in Run however quiet the sockets are.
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
  // The statistics socket stands last so that n can leave it out when it is not open; the tests
  // below rely on these positions.
  pollfd pfds[3] = {{fdConn_, POLLIN, 0}, {fdWake_, POLLIN, 0}, {fdStats_, POLLIN, 0}};
  nfds_t n = fdStats_ >= 0 ? 3 : 2;
  for (;;) {
    int r = poll(pfds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake-up is tested before the sockets, so messages still unread at shutdown are left
    // there.
    if (r < 0 || (pfds[1].revents & POLLIN) != 0) return;
    if ((pfds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfds[0].revents & POLLIN) == 0) {
      // An overrun shows as an error on the socket; reading reports it.
      DrainConnector();
    }
    if ((pfds[0].revents & POLLIN) != 0) DrainConnector();
    // The kernel sends a thread's exit statistics before its exit event, so
    // the statistics of every exit just read are in that socket by now.
    if (n == 3) DrainExitStats();
  }
}

// Reads until the socket is empty and parses into a local batch, so that m_ is held just for the
// final append and a taker hardly delays reception.
void ProcEventListener::DrainConnector() {
  std::vector<ProcEvent> batch;
  unsigned uBatch = options_.uBatch;
  std::vector<mmsghdr> msgs(uBatch);
  std::vector<iovec> iovs(uBatch);
  for (;;) {
    int got;
    if (uBatch == 1) {
      // The length goes into msgs[0], so that the loop after the receive serves both ways of
      // reading. A message longer than kConnMsgBytes is cut, and HandleConnector then rejects it
      // because its nlmsg_len exceeds cb.
      ssize_t cb = recv(fdConn_, bufs_[0].data(), kConnMsgBytes, MSG_DONTWAIT);
      got = cb < 0 ? -1 : 1;
      if (cb >= 0) msgs[0].msg_len = static_cast<unsigned>(cb);
    } else {
      for (unsigned i = 0; i < uBatch; ++i) {
        iovs[i] = {bufs_[i].data(), kConnMsgBytes};
        // Cleared before each call because the kernel writes results back into these headers.
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      got = recvmmsg(fdConn_, msgs.data(), uBatch, MSG_DONTWAIT, nullptr);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel reports an overrun once and then goes on delivering what is queued, so reading
      // continues. How many messages were lost is not known here, hence the flag for a rescan.
      if (errno == ENOBUFS) {
        ++ullOverruns_;
        std::lock_guard<std::mutex> g(m_);
        bLost_ = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // The socket failed otherwise: counted as an overrun, and the thread
        // waits a little rather than spin on the error.
        ++ullOverruns_;
        {
          std::lock_guard<std::mutex> g(m_);
          bLost_ = true;
        }
        // A tenth of a second.
        timespec ts{0, 100'000'000};
        nanosleep(&ts, nullptr);
      }
      break;  // EAGAIN: all read
    }
    ++ullCalls_;
    for (int i = 0; i < got; ++i) HandleConnector(bufs_[i].data(), msgs[i].msg_len, &batch);
    if (got == 0) break;
  }
  if (batch.empty()) return;
  std::lock_guard<std::mutex> g(m_);
  // Nobody takes the events while no collection runs: past the cap they are
  // dropped, counted, and the next taker resynchronises.
  if (events_.size() + batch.size() > kMaxQueued) {
    // The batch is refused whole: with 1048500 events queued, a batch of 100 would make 1048600,
    // so all 100 go, including the 76 that would have fitted.
    ullDropped_ += batch.size();
    bLost_ = true;
    return;
  }
  events_.insert(events_.end(), batch.begin(), batch.end());
}

// Called without m_ held: it locks m_ itself on a sequence gap, and the mutex is not recursive.
void ProcEventListener::HandleConnector(const uint8_t *pb, size_t cb, std::vector<ProcEvent> *pOut) {
  while (cb >= NLMSG_HDRLEN) {
    nlmsghdr h;
    memcpy(&h, pb, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > cb) return;
    size_t cbBody = h.nlmsg_len - NLMSG_HDRLEN;
    const uint8_t *pBody = pb + NLMSG_HDRLEN;
    // The 16 bytes are the event's kind, processor and time stamp, which are read whatever the
    // kind.
    if (h.nlmsg_type != NLMSG_ERROR && h.nlmsg_type != NLMSG_NOOP && cbBody >= sizeof(cn_msg) + 16) {
      cn_msg c;
      memcpy(&c, pBody, sizeof c);
      proc_event e;
      memset(&e, 0, sizeof e);
      size_t cbEvent = cbBody - sizeof(cn_msg);
      // The kernel's structure may be shorter or longer than the one compiled in: the common part
      // is copied and the rest stays zero.
      memcpy(&e, pBody + sizeof(cn_msg), cbEvent < sizeof e ? cbEvent : sizeof e);
      // PROC_EVENT_NONE is the kernel's answer to a subscription, not an event, so it stays out of
      // the counts and the sequence check.
      if (c.id.idx == CN_IDX_PROC && e.what != proc_event::PROC_EVENT_NONE) {
        ++ullMessages_;
        uint32_t uCpu = e.cpu;
        // Keeps an absurd processor number from growing the vectors without bound; the event
        // itself is still handled.
        if (uCpu < 65536) {
          if (uCpu >= nextSeq_.size()) {
            nextSeq_.resize(uCpu + 1, 0);
            seqSeen_.resize(uCpu + 1, false);
          }
          // A processor's first message just sets the starting point, since numbering began before
          // this listener did.
          if (seqSeen_[uCpu] && c.seq != nextSeq_[uCpu]) {
            // Unsigned arithmetic survives the counter's wrap: expecting 10 and getting 13 gives 3
            // lost, expecting 0xFFFFFFFF and getting 1 gives 2.
            uint32_t uGap = c.seq - nextSeq_[uCpu];
            if (uGap < 0x80000000u) {  // a message from before the gap that came late is no loss
              ullSeqLost_ += uGap;
              std::lock_guard<std::mutex> g(m_);
              bLost_ = true;
            }
          }
          seqSeen_[uCpu] = true;
          nextSeq_[uCpu] = c.seq + 1;
        }
        ProcEvent ev{};
        // TaskPart compares this stamp with its own CLOCK_MONOTONIC reading to hold back the
        // births of very young threads.
        ev.ullNs = e.timestamp_ns;
        switch (e.what) {
          case proc_event::PROC_EVENT_FORK:
            ++ullForks_;
            ev.kind = ProcEvent::kFork;
            // What the kernel calls pid here is a thread id, and tgid is the process. The two are
            // equal for a new process's first thread, which is how ApplyEvents tells a new process
            // from a new thread.
            ev.tid = e.event_data.fork.child_pid;
            ev.tgid = e.event_data.fork.child_tgid;
            ev.parentTid = e.event_data.fork.parent_pid;
            ev.parentTgid = e.event_data.fork.parent_tgid;
            pOut->push_back(ev);
            break;
          case proc_event::PROC_EVENT_EXEC:
            ++ullExecs_;
            ev.kind = ProcEvent::kExec;
            ev.tid = e.event_data.exec.process_pid;
            ev.tgid = e.event_data.exec.process_tgid;
            pOut->push_back(ev);
            break;
          case proc_event::PROC_EVENT_COMM:
            ++ullComms_;
            ev.kind = ProcEvent::kComm;
            ev.tid = e.event_data.comm.process_pid;
            ev.tgid = e.event_data.comm.process_tgid;
            memcpy(ev.szComm, e.event_data.comm.comm, sizeof ev.szComm);
            ev.szComm[sizeof ev.szComm - 1] = '\0';
            pOut->push_back(ev);
            break;
          case proc_event::PROC_EVENT_EXIT:
            ++ullExits_;
            ev.kind = ProcEvent::kExit;
            ev.tid = e.event_data.exit.process_pid;
            ev.tgid = e.event_data.exit.process_tgid;
            pOut->push_back(ev);
            break;
          // Other kinds are not queued, but they use up sequence numbers too, which is why the gap
          // check comes before this switch.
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

// Borrows bufs_[0], which is free again because DrainConnector runs on the same thread and has
// finished parsing.
void ProcEventListener::DrainExitStats() {
  std::vector<ExitStats> batch;
  for (;;) {
    ssize_t cb = recv(fdStats_, bufs_[0].data(), kStatsMsgBytes, MSG_DONTWAIT);
    if (cb < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // Does not set bLost_: a missing statistic makes a death record less exact, but the set of
        // known threads stays right.
        ++ullExitStatsOverruns_;
        continue;
      }
      break;
    }
    if (cb == 0) break;
    HandleExitStats(bufs_[0].data(), static_cast<size_t>(cb), &batch);
  }
  if (batch.empty()) return;
  std::lock_guard<std::mutex> g(m_);
  if (exits_.size() + batch.size() > kMaxQueued) return;  // statistics only improve a death record
  exits_.insert(exits_.end(), batch.begin(), batch.end());
}

void ProcEventListener::HandleExitStats(const uint8_t *pb, size_t cb, std::vector<ExitStats> *pOut) {
  while (cb >= NLMSG_HDRLEN) {
    nlmsghdr h;
    memcpy(&h, pb, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > cb) return;
    if (h.nlmsg_type != NLMSG_ERROR && h.nlmsg_len >= NLMSG_LENGTH(GENL_HDRLEN)) {
      ForAttrs(pb + NLMSG_LENGTH(GENL_HDRLEN), h.nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN),
               [&](uint16_t usType, const uint8_t *pv, size_t cbv) {
                 // Statistics come nested, a TASKSTATS_TYPE_STATS inside an aggregate. The kernel
                 // also sends a per-process aggregate when a process's last thread exits; skipping
                 // it leaves one record per thread.
                 if (usType != TASKSTATS_TYPE_AGGR_PID) return;
                 ForAttrs(pv, cbv, [&](uint16_t usInner, const uint8_t *ps, size_t cbs) {
                   if (usInner != TASKSTATS_TYPE_STATS) return;
                   taskstats t;
                   memset(&t, 0, sizeof t);
                   // As with the events, a kernel with a shorter structure leaves the missing
                   // fields at 0.
                   memcpy(&t, ps, cbs < sizeof t ? cbs : sizeof t);
                   ExitStats x;
                   x.tid = static_cast<pid_t>(t.ac_pid);
                   x.tgid = static_cast<pid_t>(t.ac_tgid);
                   memcpy(x.szComm, t.ac_comm, sizeof x.szComm);
                   x.szComm[sizeof x.szComm - 1] = '\0';
                   x.ullUtimeUs = t.ac_utime;
                   x.ullStimeUs = t.ac_stime;
                   x.ullMinflt = t.ac_minflt;
                   x.ullMajflt = t.ac_majflt;
                   x.ullNvcsw = t.nvcsw;
                   x.ullNivcsw = t.nivcsw;
                   // The kernel's field is an unsigned byte, so a nice value of -5 arrives as 251;
                   // the cast restores the sign.
                   x.lNice = static_cast<int8_t>(t.ac_nice);
                   ++ullExitStats_;
                   pOut->push_back(x);
                 });
               });
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= cb) return;
    pb += step;
    cb -= step;
  }
}

// Swapping keeps the lock short and gives the listener the caller's emptied vectors, whose
// capacity is used again.
void ProcEventListener::Take(std::vector<ProcEvent> *pEvents, std::vector<ExitStats> *pExits, bool *pbLost) {
  std::lock_guard<std::mutex> g(m_);
  pEvents->clear();
  pExits->clear();
  pEvents->swap(events_);
  pExits->swap(exits_);
  *pbLost = bLost_;
  // Cleared under the same lock that took the queues, so a loss is reported once, and one that
  // happens after this goes to the next call.
  bLost_ = false;
}

// Takes no lock: the counters are atomics read one after another, so they may differ by a few
// messages while the thread runs. The plain members were set before the thread started.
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
  c.ullReceiveCalls = ullCalls_;
  c.ullDropped = ullDropped_;
  c.cbRcvBuf = cbRcvBuf_;
  c.bForced = bForced_;
  c.bExitStatsOn = fdStats_ >= 0;
  c.tidThread = tidThread_;
  return c;
}

std::unique_ptr<GroupStatsQuery> GroupStatsQuery::Open() {
  std::unique_ptr<GroupStatsQuery> q(new GroupStatsQuery);
  q->fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (q->fd_ < 0) return nullptr;
  q->usFamily_ = TaskstatsFamily(q->fd_);
  if (q->usFamily_ == 0) return nullptr;
  // The family query was acknowledged after its reply: read the
  // acknowledgement, so that every later reply is the answer to its request.
  pollfd pfd{q->fd_, POLLIN, 0};
  uint8_t ab[256];
  if (RetryEintr([&] { return poll(&pfd, 1, 200); }) > 0) (void)recv(q->fd_, ab, sizeof ab, MSG_DONTWAIT);
  uint64_t ull = 0;
  // A trial on this very process: a kernel may know the family and still refuse the query, and
  // then the caller gets null and reads each thread instead.
  if (!q->Activity(getpid(), &ull)) return nullptr;
  return q;
}

GroupStatsQuery::~GroupStatsQuery() {
  if (fd_ >= 0) close(fd_);
}

// The figure mixes counts, nanoseconds and microseconds, so it has no unit and is good just for
// comparison with an earlier one. TaskPart::Refresh skips the threads of a process whose figure
// has not changed.
bool GroupStatsQuery::Activity(pid_t tgid, uint64_t *pullActivity) {
  uint32_t ulTgid = static_cast<uint32_t>(tgid);
  uint32_t ulSeq = ++ulSeq_;
  // No acknowledgement is asked for, so that a successful request leaves nothing behind its single
  // reply.
  if (!GenlRequest(fd_, usFamily_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_TGID, &ulTgid, sizeof ulTgid, &reply_, false,
                   ulSeq))
    return false;
  nlmsghdr h;
  memcpy(&h, reply_.data(), sizeof h);
  // The sequence number keeps a late answer to an earlier request from being taken for this
  // process's figure.
  if (h.nlmsg_seq != ulSeq || h.nlmsg_type == NLMSG_ERROR || h.nlmsg_len > reply_.size() ||
      h.nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN))
    return false;
  // Stays false when the reply has no process aggregate, and *pullActivity is then left as it was.
  bool bOk = false;
  ForAttrs(reply_.data() + NLMSG_LENGTH(GENL_HDRLEN), h.nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN),
           [&](uint16_t usType, const uint8_t *pv, size_t cb) {
             if (usType != TASKSTATS_TYPE_AGGR_TGID) return;
             ForAttrs(pv, cb, [&](uint16_t usInner, const uint8_t *ps, size_t cbs) {
               if (usInner != TASKSTATS_TYPE_STATS) return;
               taskstats t;
               memset(&t, 0, sizeof t);
               memcpy(&t, ps, cbs < sizeof t ? cbs : sizeof t);
               // Each is a sum over the threads that never falls while they
               // live: the total moves when any of them moves.
               *pullActivity = t.cpu_count + t.cpu_run_real_total + t.nvcsw + t.nivcsw + t.ac_utime + t.ac_stime;
               bOk = true;
             });
           });
  return bOk;
}

}  // namespace host::perf::lnx
