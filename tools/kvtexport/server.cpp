// The request handler and the response bodies. A /metrics body is read
// straight from the published text by a callback, so a scrape copies
// nothing however many series it holds: the connection keeps a reference
// to the text it started with until it is done.
#include "server.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "names.h"

namespace kvtexport {

namespace {

constexpr char kPage[] =
    "<!DOCTYPE html>\n<html><head><title>kvtexport</title></head><body>\n"
    "<h1>kvtexport</h1>\n<p><a href=\"/metrics\">Metrics</a></p>\n</body></html>\n";
constexpr char kNotFound[] = "not found: only / and /metrics are served\n";
constexpr char kNotAllowed[] = "method not allowed: only GET and HEAD\n";
constexpr char kText[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kOpenMetrics[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr size_t kBlock = size_t{64} * 1024;  // the most a read callback hands over at once

using Clock = std::chrono::steady_clock;

// One /metrics body: the published text, then the scrape's own lines.
struct Body {
  Server *pServer = nullptr;
  std::shared_ptr<const Exposition> exposition;
  const std::string *pText = nullptr;  // into exposition
  std::string tail;
  Clock::time_point start;
};

ssize_t ReadBody(void *pv, uint64_t ullPos, char *pBuf, size_t cbMax) {
  auto *pBody = static_cast<Body *>(pv);
  const size_t cbText = pBody->pText->size();
  const size_t cbAll = cbText + pBody->tail.size();
  if (ullPos >= cbAll) return MHD_CONTENT_READER_END_OF_STREAM;
  size_t at = static_cast<size_t>(ullPos);
  size_t cb = std::min(std::min(cbMax, cbAll - at), kBlock);
  if (at < cbText) {
    cb = std::min(cb, cbText - at);
    memcpy(pBuf, pBody->pText->data() + at, cb);
  } else {
    memcpy(pBuf, pBody->tail.data() + (at - cbText), cb);
  }
  return static_cast<ssize_t>(cb);
}

void FreeBody(void *pv) {
  auto *pBody = static_cast<Body *>(pv);
  pBody->pServer->ScrapeTook(std::chrono::duration<double>(Clock::now() - pBody->start).count());
  delete pBody;
}

MHD_Result Queue(MHD_Connection *pConn, unsigned uStatus, const char *pszType, const char *psz) {
  MHD_Response *pResponse =
      MHD_create_response_from_buffer(strlen(psz), const_cast<char *>(psz), MHD_RESPMEM_PERSISTENT);
  if (pResponse == nullptr) return MHD_NO;
  MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, pszType);
  if (uStatus == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result r = MHD_queue_response(pConn, uStatus, pResponse);
  MHD_destroy_response(pResponse);
  return r;
}

bool WantsOpenMetrics(MHD_Connection *pConn) {
  const char *psz = MHD_lookup_connection_value(pConn, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  return psz != nullptr && strstr(psz, "application/openmetrics-text") != nullptr;
}

MHD_Result QueueMetrics(Server *pServer, MHD_Connection *pConn) {
  auto *pBody = new Body;
  pBody->pServer = pServer;
  pBody->start = Clock::now();
  pBody->exposition = pServer->Current();
  const bool bOpen = WantsOpenMetrics(pConn);
  pBody->pText = bOpen ? &pBody->exposition->openMetrics : &pBody->exposition->text;
  pBody->tail = std::string(
                    "# HELP kvt_exporter_last_scrape_seconds Time taken to serve the last scrape before this one.\n"
                    "# TYPE kvt_exporter_last_scrape_seconds gauge\n"
                    "kvt_exporter_last_scrape_seconds ") +
                Number(pServer->LastScrape()) + "\n" + (bOpen ? "# EOF\n" : "");
  const uint64_t cb = pBody->pText->size() + pBody->tail.size();
  MHD_Response *pResponse = MHD_create_response_from_callback(cb, kBlock, ReadBody, pBody, FreeBody);
  if (pResponse == nullptr) {
    delete pBody;
    return MHD_NO;
  }
  MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, bOpen ? kOpenMetrics : kText);
  const MHD_Result r = MHD_queue_response(pConn, MHD_HTTP_OK, pResponse);
  MHD_destroy_response(pResponse);
  return r;
}

MHD_Result Handle(void *pv, MHD_Connection *pConn, const char *pszUrl, const char *pszMethod, const char *,
                  const char *, size_t *pcbUpload, void **ppState) {
  // A request's first call only marks it: a body it sends is skipped by
  // the calls after, and the answer goes with the last.
  static int s_marker;
  if (*ppState == nullptr) {
    *ppState = &s_marker;
    return MHD_YES;
  }
  if (*pcbUpload != 0) {
    *pcbUpload = 0;
    return MHD_YES;
  }
  const bool bGet = strcmp(pszMethod, MHD_HTTP_METHOD_GET) == 0 || strcmp(pszMethod, MHD_HTTP_METHOD_HEAD) == 0;
  const bool bMetrics = strcmp(pszUrl, "/metrics") == 0;
  if (!bMetrics && strcmp(pszUrl, "/") != 0) return Queue(pConn, MHD_HTTP_NOT_FOUND, "text/plain", kNotFound);
  if (!bGet) return Queue(pConn, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", kNotAllowed);
  if (!bMetrics) return Queue(pConn, MHD_HTTP_OK, "text/html; charset=utf-8", kPage);
  return QueueMetrics(static_cast<Server *>(pv), pConn);
}

}  // namespace

Server::~Server() { Stop(); }

bool Server::Start(int fdListen, const ServerLimits &limits, std::string *pWhy) {
  if (!current_) current_ = std::make_shared<Exposition>();
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  // Strict: an HTTP/1.1 request without Host gets 400, as the protocol
  // asks; every scraper sends one.
  pDaemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, Handle, this, MHD_OPTION_LISTEN_SOCKET, fdListen,
                              MHD_OPTION_CONNECTION_LIMIT, limits.uConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                              limits.uTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.cbConnection,
                              MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
  if (pDaemon_ == nullptr) {
    *pWhy = "the HTTP server could not start (libmicrohttpd refused its options or the socket)";
    close(fdListen);
    return false;
  }
  return true;
}

void Server::Stop() {
  if (pDaemon_ != nullptr) MHD_stop_daemon(pDaemon_);
  pDaemon_ = nullptr;
}

void Server::Publish(std::shared_ptr<const Exposition> exposition) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.swap(exposition);
  // The old text is released outside the lock (exposition goes out of scope after it).
}

std::shared_ptr<const Exposition> Server::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

}  // namespace kvtexport
