#include "client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/url.h"
#include "base/secret.h"
#include "base/text.h"
#include "client/retry.h"

namespace corv::client {

const base::Error kMalformedResponse = base::Error::sentinel("malformed server response");

base::Error malformedResponse(const base::Error& cause) {
  return base::Error::withCauses(std::string(kMalformedResponse.message()) + ": " + cause.message(),
                                 {cause, kMalformedResponse});
}

namespace {

constexpr base::Duration kDefaultPerRequestTimeout = std::chrono::seconds(10);
constexpr base::Duration kMinBudget = std::chrono::seconds(20);
constexpr int kRetryAttempts = 3;

std::string processGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Marks a failure to obtain the token to present: nothing was sent, so the
// failure is passed on as it is, not as an unreachable server.
const base::Error kLeaseFailed = base::Error::sentinel("the agent token could not be leased");

// The successor's generation: a positive decimal, else 0 (unknown).
std::int64_t parseGeneration(std::string_view text) {
  text = base::trimSpace(text);
  std::int64_t g = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), g);
  if (ec != std::errc{} || end != text.data() + text.size() || g <= 0) return 0;
  return g;
}

}  // namespace

api::Context withNoMutationRetry(api::Context ctx) {
  ctx.noMutationRetry = true;
  return ctx;
}

bool problemMediaType(const api::Response& response) {
  if (response.status != 403 && response.status != 404) return true;
  const std::string header = response.headers.get("Content-Type");
  const std::string_view ct = std::string_view(header).substr(0, header.find(';'));
  return base::equalFoldASCII(base::trimSpace(ct), api::kProblemMediaType);
}

base::Result<api::Json> decodeAnswer(const api::Answer& answer) {
  if (!answer) {
    if (base::is(answer.error(), kLeaseFailed)) return base::fail(answer.error());
    return base::fail(unreachableError(answer.error(), 0));
  }
  const api::Response& resp = *answer;
  // A body that could not be read is a lost answer, whatever its status said
  // (a 5xx or a 429 is one anyway).
  if (resp.bodyError && resp.status < 500 && resp.status != 429) {
    return base::fail(unreachableError(*resp.bodyError, 0));
  }
  const bool over = resp.bodyTruncated || resp.body.size() > kMaxBodyBytes;
  const std::string_view body = std::string_view(resp.body).substr(0, kMaxBodyBytes);
  if (resp.status >= 200 && resp.status <= 299) {
    if (over) {
      return base::fail(
          malformedResponse(base::Error(fmt::format("body exceeds {} bytes", kMaxBodyBytes))));
    }
    auto doc = api::parseJSON(body);
    if (!doc) return base::fail(malformedResponse(doc.error()));
    return std::move(*doc);
  }
  if (resp.status >= 500 || resp.status == 429) {
    return base::fail(unreachableError(std::nullopt, resp.status));
  }
  if (auto doc = api::parseJSON(body)) {
    if (auto problem = api::decodeProblem(*doc);
        problem && !problem->code.empty() && problemMediaType(resp)) {
      return base::fail(apiError(resp.status, std::move(*problem)));
    }
  }
  return base::fail(unexpectedStatusError(resp.status, api::originOf(resp.request.url)));
}

Client::Client(Options options) : opts_(std::move(options)) {}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (base::hasControl(options.Token.view())) return base::fail(kTokenControlCharacter);
  while (!options.BaseURL.empty() && options.BaseURL.back() == '/') options.BaseURL.pop_back();
  if (!options.Logf) options.Logf = [](const std::string&) {};
  if (options.PerRequestTimeout <= base::Duration::zero()) {
    options.PerRequestTimeout = kDefaultPerRequestTimeout;
  }
  if (options.Version.empty()) options.Version = "dev";
  if (!options.Getenv) options.Getenv = processGetenv;
  std::unique_ptr<Client> c(new Client(std::move(options)));
  c->token_ = c->opts_.Token;
  c->generation_ = c->opts_.Generation;
  c->transport_.caFile = c->opts_.Getenv("SSL_CERT_FILE");
  c->transport_.caPath = c->opts_.Getenv("SSL_CERT_DIR");
  c->transport_.bodyLimit = kMaxBodyBytes;
  auto api = api::NewClient(c->opts_.BaseURL, {api::WithHTTPClient(c.get())});
  if (!api) return std::unexpected(api.error());
  c->api_ = std::move(*api);
  return c;
}

base::SecretString Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Client::AllowServerHold(base::Duration d) {
  if (d <= base::Duration::zero()) return;
  std::lock_guard lock(mu_);
  serverHold_ = d;
}

base::Time Client::now() const {
  return opts_.Now ? opts_.Now() : base::Time(base::Clock::now());
}

base::Result<api::Response> Client::Do(const api::Request& request) {
  base::Duration hold;
  {
    std::lock_guard lock(mu_);
    hold = serverHold_;
  }
  // A --timeout in the centuries saturates rather than wrapping negative.
  const base::Duration once = base::addSaturating(opts_.PerRequestTimeout, hold);
  const base::Duration budget = std::max(base::addSaturating(once, once), kMinBudget);
  return doRequest(request, budget);
}

void Client::authorize(api::Request& request, const base::SecretString& token) const {
  // The token itself is written into the Authorization header by the
  // transport, in memory that is wiped; none of the caller's reaches the wire.
  request.headers.del("Authorization");
  if (!token.empty() && opts_.SuppressRotation) request.headers.set(kRotationHeader, "suppress");
}

std::optional<Client::Successor> Client::captureSuccessor(api::Response& response,
                                                          const base::SecretString& presented) {
  // Taken out of the answer at once, so that only wiping memory holds it.
  const base::SecretString successor = response.headers.take(kSuccessorTokenHeader);
  // A successor that could not be sent back is no token at all.
  if (successor.empty() || opts_.SuppressRotation || base::hasControl(successor.view())) return {};
  const std::int64_t generation = parseGeneration(response.headers.get(kSuccessorGenerationHeader));
  std::lock_guard lock(mu_);
  // The same successor seen again (answers to requests that were in flight
  // together) changes nothing and is not reported twice.
  if (successor.equals(token_.span())) return {};
  const bool accept = generation == 0 || generation_ == 0 || generation_ < generation;
  if (!accept) return {};
  token_ = successor;
  generation_ = generation;
  replaced_ = presented;
  return Successor{presented, successor, generation};
}

void Client::wait(base::Duration d, base::Time deadline, const api::Context& ctx) const {
  if (opts_.Sleep) {
    opts_.Sleep(d);
    return;
  }
  // In short steps, so that a cancelled request stops waiting promptly.
  const base::Time until = std::min(base::addSaturating(now(), d), deadline);
  while (!ctx.cancelled()) {
    const base::Duration left = until - now();
    if (left <= base::Duration::zero()) return;
    std::this_thread::sleep_for(std::min<base::Duration>(left, std::chrono::milliseconds(100)));
  }
}

base::Result<api::Response> Client::doRequest(const api::Request& original, base::Duration budget) {
  std::vector<Successor> successors;
  base::Result<api::Response> answer = [&]() -> base::Result<api::Response> {
    std::optional<TokenLease> lease;
    if (opts_.LeaseToken) {
      auto l = opts_.LeaseToken();
      if (!l)
        return base::fail(base::Error::withCauses(l.error().message(), {l.error(), kLeaseFailed}));
      lease = std::move(*l);
      std::lock_guard lock(mu_);
      if (!replaced_.empty() && lease->Token.equals(replaced_.span())) {
        // The successor this client took up could not be stored: the store
        // still holds the token it replaced. Go on with the successor.
        lease->Token = token_;
        lease->Generation = generation_;
      } else {
        token_ = lease->Token;
        generation_ = lease->Generation;
      }
    }
    return attempts(original, budget, lease, successors);
  }();  // the lease, if any, ends here
  if (opts_.OnSuccessor) {
    for (const auto& s : successors) opts_.OnSuccessor(s.presented, s.token, s.generation);
  }
  return answer;
}

base::Result<api::Response> Client::attempts(const api::Request& original, base::Duration budget,
                                             const std::optional<TokenLease>& lease,
                                             std::vector<Successor>& successors) {
  api::Request req = original;
  req.headers.set("User-Agent", "corvane-cli/" + opts_.Version);
  const int attempts = opts_.Retry && !req.context.noMutationRetry ? kRetryAttempts : 1;
  base::Time deadline = base::addSaturating(now(), budget);
  if (req.context.deadline && *req.context.deadline < deadline) deadline = *req.context.deadline;
  base::Duration perAttempt;
  {
    std::lock_guard lock(mu_);
    perAttempt = base::addSaturating(opts_.PerRequestTimeout, serverHold_);
  }

  for (int k = 0;; ++k) {
    if (req.context.cancelled()) return base::fail(api::kCanceled);
    const base::Duration left = base::subSaturating(deadline, now());
    if (left <= base::Duration::zero()) return base::fail(api::kDeadlineExceeded);
    // Under a lease every attempt presents the leased token: a successor is
    // not presented before the other holders of the older one are done.
    const base::SecretString token = lease ? lease->Token : Token();
    authorize(req, token);
    auto answer =
        detail::curlSend(req, token, std::min(perAttempt, left), left < perAttempt, transport_);
    if (answer) {
      if (auto s = captureSuccessor(*answer, token)) successors.push_back(std::move(*s));
      if (answer->status < 500 && answer->status != 429) return answer;
    }
    if (k + 1 >= attempts) return answer;

    base::Duration delay = backoff(k);
    if (answer) {
      if (const auto after = retryAfter(*answer, now()); after > base::Duration::zero()) {
        delay = after;
      }
    }
    // A wait that would overrun the budget is not taken: the last answer
    // stands.
    if (delay > base::subSaturating(deadline, now())) return answer;
    const std::string reason =
        answer ? fmt::format("HTTP {}", answer->status) : answer.error().message();
    opts_.Logf(
        fmt::format("retrying in {}: {} (attempt {}/{})",
                    base::formatDuration(std::chrono::round<std::chrono::milliseconds>(delay)),
                    reason, k + 1, attempts));
    wait(delay, deadline, req.context);
    if (req.context.cancelled()) return base::fail(api::kCanceled);
    if (now() >= deadline) return base::fail(api::kDeadlineExceeded);
  }
}

}  // namespace corv::client
