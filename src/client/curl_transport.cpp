#include "client/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/url.h"
#include "base/secret.h"
#include "base/shared_library.h"
#include "base/text.h"
#include "base/wiping_heap.h"

namespace corv::client::detail {
namespace {

// libcurl and the thirty-odd libraries under it (TLS, Kerberos, LDAP, ...)
// are opened on the first request rather than linked, so that commands that
// never talk to the service start as fast as a small program.
#define CORV_CURL_FUNCTIONS(X) \
  X(curl_global_init_mem)      \
  X(curl_easy_init)            \
  X(curl_easy_setopt)          \
  X(curl_easy_perform)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_cleanup)         \
  X(curl_easy_strerror)        \
  X(curl_slist_append)         \
  X(curl_slist_free_all)

struct CurlApi {
#define CORV_CURL_FIELD(name) decltype(&::name) name = nullptr;
  CORV_CURL_FUNCTIONS(CORV_CURL_FIELD)
#undef CORV_CURL_FIELD
};

// The library, loaded and globally initialised once per process.
base::Result<const CurlApi*> curlApi() {
  static std::once_flag once;
  static CurlApi api;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    auto lib = base::SharedLibrary::open(CORV_CURL_SONAME, "HTTP");
    if (!lib) {
      failure = lib.error();
      return;
    }
#define CORV_CURL_LOAD(name)                       \
  if (auto st = lib->bind(#name, api.name); !st) { \
    failure = st.error();                          \
    return;                                        \
  }
    CORV_CURL_FUNCTIONS(CORV_CURL_LOAD)
#undef CORV_CURL_LOAD
    // Its buffers hold answers as they arrive: every block it frees is
    // wiped first.
    if (api.curl_global_init_mem(CURL_GLOBAL_DEFAULT, base::heapAlloc, base::heapFree,
                                 base::heapRealloc, base::heapStrdup,
                                 base::heapCalloc) != CURLE_OK) {
      failure = base::Error("the HTTP library did not initialise");
    }
  });
  if (failure) return std::unexpected(*failure);
  return &api;
}

struct Exchange {
  const api::Request* request = nullptr;
  api::Response response;
  std::size_t limit = 0;
  bool truncated = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string& body = x->response.body;
  const std::size_t room = x->limit > body.size() ? x->limit - body.size() : 0;
  if (len > room) {
    body.append(data, room);
    x->truncated = true;
    return 0;  // stops the transfer: nothing beyond the limit is read
  }
  body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A new status line (after a proxy's CONNECT answer or an interim 1xx)
  // starts the final answer's header block afresh.
  if (line.starts_with("HTTP/")) {
    x->response.headers = api::Headers();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->response.headers.add(std::string(base::trimSpace(line.substr(0, colon))),
                          std::string(base::trimSpace(line.substr(colon + 1))));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->request->context.cancelled() ? 1 : 0;
}

// "Post", "Get": the method as the error texts name it.
std::string methodWord(std::string_view method) {
  std::string w;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    w.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return w;
}

// Loopback never goes through a proxy: the variables describe the way out
// of this machine, not the way to a service running on it. The reading is
// the endpoint check's own, and the connection goes to the address that
// reading found (libcurl would otherwise resolve "127.0.0.1." or
// "localhost." through DNS), so a plain-http request that check let through
// (the token in it) reaches this machine and nothing else.
std::optional<std::string> loopbackAddressOf(std::string_view url) {
  auto u = api::parseURL(url);
  if (!u) return std::nullopt;
  return api::loopbackAddress(u->host);
}

// The header list holds the bearer token (curl_slist_append copies each
// line): wiped before it is freed.
struct SlistDeleter {
  const CurlApi* cu;
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n != nullptr; n = n->next) base::wipe(n->data, std::strlen(n->data));
    cu->curl_slist_free_all(l);
  }
};
struct EasyDeleter {
  const CurlApi* cu;
  void operator()(CURL* h) const { cu->curl_easy_cleanup(h); }
};

}  // namespace

base::Result<api::Response> curlSend(const api::Request& request, const base::SecretString& token,
                                     base::Duration timeout, bool timeoutIsDeadline,
                                     const TransportConfig& config) {
  const std::string what = methodWord(request.method) + " " + base::quote(request.url);
  auto loaded = curlApi();
  if (!loaded) return base::fail(what + ": " + loaded.error().message());
  const CurlApi& cu = **loaded;
  std::unique_ptr<CURL, EasyDeleter> h(cu.curl_easy_init(), EasyDeleter{&cu});
  if (!h) return base::fail(what + ": cannot start an HTTP transfer");
  CURL* c = h.get();

  Exchange x;
  x.request = &request;
  x.limit = config.bodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {0};

  cu.curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  cu.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  cu.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  cu.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  cu.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const auto ms = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  cu.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  cu.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  cu.curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  cu.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  cu.curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  cu.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  cu.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  cu.curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  std::unique_ptr<curl_slist, SlistDeleter> connectTo(nullptr, SlistDeleter{&cu});
  if (const auto loopback = loopbackAddressOf(request.url)) {
    cu.curl_easy_setopt(c, CURLOPT_PROXY, "");
    cu.curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Any host and port of this URL: the same port, at the loopback address.
    const std::string rule = "::" + *loopback + ":";
    connectTo.reset(cu.curl_slist_append(nullptr, rule.c_str()));
    if (!connectTo) return base::fail(what + ": out of memory");
    cu.curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  }
  // libcurl does not read these itself; other tools on the system do.
  if (!config.caFile.empty()) cu.curl_easy_setopt(c, CURLOPT_CAINFO, config.caFile.c_str());
  if (!config.caPath.empty()) cu.curl_easy_setopt(c, CURLOPT_CAPATH, config.caPath.c_str());

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers.fields()) {
    std::string line = name + ": " + value;
    raw = cu.curl_slist_append(raw, line.c_str());
    base::wipe(line.data(), line.size());
  }
  if (!token.empty()) {
    constexpr std::string_view kBearer = "Authorization: Bearer ";
    base::SecretString line(kBearer);
    line.append(token.span());
    line.push_back(0);
    raw = cu.curl_slist_append(raw, reinterpret_cast<const char*>(line.data()));
  }
  // No "Expect: 100-continue" round trip, and no form content type that
  // libcurl would add to a body on its own.
  raw = cu.curl_slist_append(raw, "Expect:");
  if (!request.headers.has("Content-Type")) raw = cu.curl_slist_append(raw, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw, SlistDeleter{&cu});
  cu.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET" && !request.body) {
    cu.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.body || request.method == "POST") {
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    cu.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    cu.curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    if (request.method != "POST") {
      cu.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    cu.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = cu.curl_easy_perform(c);
  long status = 0;
  cu.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.truncated)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.context.cancelled()) {
      return std::unexpected(base::wrap(what, api::kCanceled));
    }
    base::Error err =
        rc == CURLE_OPERATION_TIMEDOUT && timeoutIsDeadline
            ? base::wrap(what, api::kDeadlineExceeded)
            : base::Error(what + ": " +
                          (errbuf[0] != '\0' ? std::string(errbuf) : cu.curl_easy_strerror(rc)));
    // Failed before the answer's headers were in: no answer at all.
    if (status <= 0) return std::unexpected(std::move(err));
    // The headers were in (a successor token among them, perhaps); only the
    // body was lost.
    x.response.bodyError = std::move(err);
  }
  x.response.status = static_cast<int>(status);
  x.response.bodyTruncated = x.truncated;
  // The answer keeps its request for the origin; the token was never in it.
  x.response.request = request;
  return std::move(x.response);
}

}  // namespace corv::client::detail
