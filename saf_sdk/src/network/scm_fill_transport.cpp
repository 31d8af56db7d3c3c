/* The filling transport: ScmFill_sendPack and its write callback. */
#include "network/scm_fill_transport.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <string>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"
#include "network/curl_request.h"
#include "network/net.h"
#include "network/reply_mask.h"
#include "tool/json_divert.h"
#include "tool/json_text.h"
#include "tool/scm_fill_reply.h"

namespace {

/* Filled by ScmFill_setProxy only; never read by a request. */
ProxySetting scm_fill_proxy;

/* The reply of one request and its bound. With a diversion the text is
 * the diversion's kept text. */
struct ScmFillReply {
  // The reply's text when no diversion is given; with one, the diversion keeps its own text and
  // body() picks that.
  std::string text;
  // Bound in bytes on the whole reply: 64 KiB for a GET, 4 x fillLength + 1 MiB for a POST
  // (fillLength 1000 gives 1052576).
  uint64_t max;
  bool post;
  // Set when a piece would take the reply past max; the transfer then ends with libcurl's write
  // error.
  bool tooLong;
  CURL *handle;       /* for the announced length */
  JsonDivert *divert; /* null: the whole reply in text */
  // Bytes taken so far, counted whether they went to the text or to the diversion.
  uint64_t received;
  bool divertFailed;
  const ScmFillLink *link;
  std::string &body() { return divert != nullptr ? divert->kept() : text; }
};

/* Room for the whole reply at its first bytes when the server announced
 * its length: a large reply then takes one allocation instead of a chain
 * of doublings, each of which the allocator may keep. */
void reserveAnnounced(ScmFillReply *r) {
  curl_off_t length = -1;
  // No reservation when the length is unknown (-1), zero, or past the bound, since such a reply is
  // aborted anyway.
  if (r->handle == nullptr || curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0 || static_cast<uint64_t>(length) > r->max) {
    return;
  }
  if (r->divert != nullptr) {
    r->divert->reserve(static_cast<size_t>(length));
  } else {
    r->text.reserve(static_cast<size_t>(length));
  }
}

}  // namespace

void ScmFill_timeouts(const ScmFillLink *link, int method, long *connectTimeout, long *timeout) {
  // A POST waits 50 s both to connect and in all; a GET uses the link's seconds for both.
  long t = method == kScmFillPost ? kScmFillPostTimeout : static_cast<long>(link->timeout);
  *connectTimeout = t;
  *timeout = t;
}

size_t ScmFill_onRecvResp(char *data, size_t size, size_t count, void *reply) {
  ScmFillReply *r = static_cast<ScmFillReply *>(reply);
  size_t n = size * count;
  // Checked before anything is stored: with max 65536 and 65000 received, a 1000-byte piece gives
  // 66000 and the transfer stops.
  if (r->received + n > r->max) {
    r->tooLong = true;
    return 0;
  }
  // Only at the first piece, so the buffer is sized once for the whole reply.
  if (r->received == 0) reserveAnnounced(r);
  r->received += n;
  if (r->divert != nullptr) {
    if (!r->divert->feed(data, n)) {
      r->divertFailed = true;
      return 0;
    }
  } else {
    try {
      r->text.append(data, n);
    } catch (const std::bad_alloc &) {
      // Returning 0 makes libcurl abort with a write error, which is reported as a network error.
      return 0;
    }
  }
  if (r->post && r->link->fetch != nullptr) r->link->fetch(r->received, r->link->fillLength);
  return n;
}

json_t *ScmFill_sendPack(const ScmFillLink *link, int method, const char *url, const json_t *body, JsonDivert *divert) {
  bool post = method == kScmFillPost;
  if (!Curl_allowUrl(url, __func__)) return nullptr;
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    LOG_LOG(LOG_ERROR, "curl_easy_init() error!");
    Saf_fail(SAF_ERR_NETWORK);
    return nullptr;
  }
  NetTrace trace;
  if (!Net_newTrace(&trace)) return nullptr;

  // The printed text must outlive curl_easy_perform, because libcurl reads CURLOPT_POSTFIELDS in
  // place without copying it.
  JsonText printed = post ? Saf_printJson(body) : nullptr;
  if (post && !printed) {
    Saf_fail(SAF_ERR_MEMORY);
    return nullptr;
  }
  if (post) LOG_LOG(LOG_DEBUG, "post_data:%s", printed.get());
  LOG_LOG(LOG_DEBUG, "post url:%s", url);
  const NetHeader ids[] = {{"traceId", trace.traceId}, {"spanId", trace.spanId}};
  LOG_LOG(LOG_INFO, "header is traceId:%s, spanId:%s", trace.traceId, trace.spanId);
  CurlList headers = Curl_headers(ids, 2);
  if (!headers) {
    Saf_fail(SAF_ERR_MEMORY);
    return nullptr;
  }

  ScmFillReply reply = {};
  reply.max = post ? scmFillPostReplyMax(link->fillLength) : kScmFillGetReplyMax;
  reply.post = post;
  reply.handle = handle.get();
  reply.divert = divert;
  reply.link = link;
  long connectTimeout = 0;
  long timeout = 0;
  ScmFill_timeouts(link, method, &connectTimeout, &timeout);
  CURL *h = handle.get();
  CURLcode rc = Curl_setCommon(h, url, headers.get(), connectTimeout, timeout);
  if (rc == CURLE_OK && post) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, printed.get());
  if (rc == CURLE_OK && !post) rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ScmFill_onRecvResp);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // The handle is freed once the transfer is over; only the reply and rc are read below.
  handle.reset();

  std::string &text = reply.body();
  // Only a successful GET reply is logged, masked; a POST reply is not written to the log here.
  if (!post && rc == CURLE_OK) {
    std::string masked = Net_maskReply(text);
    LOG_LOG(LOG_DEBUG, "Response msg len:%d bytes,data:%s", static_cast<int>(text.size()), masked.c_str());
  }
  // Checked before rc: a failed diversion also aborts the transfer with a write error, which must
  // be reported as an unparsable reply, not as a network error.
  if (reply.divertFailed) {
    std::string masked = Net_maskReply(text);
    LOG_LOG(LOG_ERROR, "parse response failed! %s", masked.c_str());
    Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
    return nullptr;
  }
  if (rc != CURLE_OK) {
    // A reply past its bound reaches here as a write error and is reported as a network error.
    if (reply.tooLong) LOG_LOG(LOG_ERROR, "reply longer than %llu bytes", static_cast<unsigned long long>(reply.max));
    LOG_LOG(LOG_ERROR, "curl_easy_perform post error: %s", curl_easy_strerror(rc));
    Saf_fail(rc == CURLE_OPERATION_TIMEDOUT ? SAF_ERR_NETWORK_TIMEOUT : SAF_ERR_NETWORK);
    return nullptr;
  }
  // The envelope is checked there: a transferred text still fails when it is no JSON or its code
  // is not 200.
  return ScmFill_readEnvelope(text);
}

bool ScmFill_setProxy(const char *proxyUrl, const char *user, const char *password) {
  return ProxySetting_set(&scm_fill_proxy, proxyUrl, user, password);
}
