#include "internal/dane/validator.h"

#include <fmt/format.h>
#include <poll.h>
#include <unbound.h>

#include <algorithm>
#include <chrono>

namespace dane {
namespace {

constexpr int kTypeMX = 15;
// The most one question may take, whatever the caller's deadline: a
// validating resolver that cannot get an answer by then will not get one.
constexpr std::chrono::seconds kLookupTimeout{30};
constexpr int kTypeTLSA = 52;
constexpr int kClassIN = 1;

// Filled by libunbound's callback, on the thread that calls ub_process.
struct Pending {
  bool done = false;
  int err = 0;
  ub_result* result = nullptr;
};

void onResult(void* data, int err, ub_result* result) {
  auto* pending = static_cast<Pending*>(data);
  pending->done = true;
  pending->err = err;
  pending->result = result;
}

struct ResultFree {
  void operator()(ub_result* r) const { ub_resolve_free(r); }
};

}  // namespace

std::string_view SecurityName(Security security) {
  switch (security) {
    case Security::kSecure:
      return "secure";
    case Security::kBogus:
      return "bogus";
    case Security::kInsecure:
      break;
  }
  return "insecure";
}

base::Result<std::shared_ptr<Validator>> Validator::New(ValidatorOptions options) {
  auto validator = std::make_shared<Validator>(std::move(options));
  // A first context now, so a missing anchor shows at start-up.
  auto ctx = validator->take();
  if (!ctx) return base::Fail(ctx.error());
  validator->giveBack(*ctx);
  return validator;
}

Validator::~Validator() {
  for (ub_ctx* ctx : idle_) ub_ctx_delete(ctx);
}

base::Result<ub_ctx*> Validator::take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      ub_ctx* ctx = idle_.back();
      idle_.pop_back();
      return ctx;
    }
  }
  ub_ctx* ctx = ub_ctx_create();
  if (ctx == nullptr) return base::Fail("dnssec: cannot create a resolver");
  auto fail = [ctx](std::string_view what, int err) {
    ub_ctx_delete(ctx);
    return base::Fail(fmt::format("dnssec: {}: {}", what, ub_strerror(err)));
  };
  // A thread, not a forked process, answers the asynchronous questions.
  if (int err = ub_ctx_async(ctx, 1); err != 0) return fail("async", err);
  for (const std::string& file : options_.AnchorFiles) {
    if (int err = ub_ctx_add_ta_file(ctx, file.c_str()); err != 0) {
      return fail(fmt::format("trust anchor {}", file), err);
    }
  }
  for (const std::string& anchor : options_.Anchors) {
    if (int err = ub_ctx_add_ta(ctx, anchor.c_str()); err != 0) return fail("trust anchor", err);
  }
  if (!options_.Stubs.empty()) {
    // Stub servers of tests listen on this host, which is otherwise never asked.
    if (int err = ub_ctx_set_option(ctx, "do-not-query-localhost:", "no"); err != 0) {
      return fail("do-not-query-localhost", err);
    }
  }
  for (const auto& [zone, server] : options_.Stubs) {
    // Names under reserved zones ("test.") are answered locally by
    // default; a stub zone below one must reach its server. (A
    // "nodefault" zone does not lift that in libunbound; a transparent
    // one with no data of its own does.)
    for (std::string_view name = zone; !name.empty();) {
      const std::string transparent = fmt::format("{}. transparent", name);
      if (int err = ub_ctx_set_option(ctx, "local-zone:", transparent.c_str()); err != 0) {
        return fail("local-zone", err);
      }
      const size_t dot = name.find('.');
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    if (int err = ub_ctx_set_stub(ctx, zone.c_str(), server.c_str(), 0); err != 0) {
      return fail(fmt::format("stub {}", zone), err);
    }
  }
  return ctx;
}

void Validator::giveBack(ub_ctx* ctx) const {
  std::lock_guard lock(mu_);
  idle_.push_back(ctx);
}

base::Result<Answer> Validator::Resolve(const base::Context& outer, std::string_view name,
                                        int type) const {
  const base::Context ctx = outer.WithTimeout(kLookupTimeout);
  if (auto done = ctx.Err()) return base::Fail(*done);
  auto taken = take();
  if (!taken) return base::Fail(taken.error());
  ub_ctx* ub = *taken;
  Pending pending;
  int id = 0;
  const std::string qname(name);
  if (int err = ub_resolve_async(ub, qname.c_str(), type, kClassIN, &pending, onResult, &id);
      err != 0) {
    giveBack(ub);
    return base::Fail(fmt::format("dnssec: {}: {}", qname, ub_strerror(err)));
  }
  // Wait on libunbound's descriptor in short steps so that a stop is seen
  // soon; the deadline ends the wait.
  while (!pending.done) {
    if (auto done = ctx.Err()) {
      // The context may still answer later; it is not given back.
      ub_cancel(ub, id);
      ub_ctx_delete(ub);
      return base::Fail(done->Wrap(fmt::format("dnssec: {}", qname)));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx.Deadline() - std::chrono::steady_clock::now());
    pollfd fd{.fd = ub_fd(ub), .events = POLLIN, .revents = 0};
    ::poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 200)));
    if (int err = ub_process(ub); err != 0) {
      ub_ctx_delete(ub);
      return base::Fail(fmt::format("dnssec: {}: {}", qname, ub_strerror(err)));
    }
  }
  giveBack(ub);
  std::unique_ptr<ub_result, ResultFree> result(pending.result);
  if (pending.err != 0)
    return base::Fail(fmt::format("dnssec: {}: {}", qname, ub_strerror(pending.err)));
  Answer answer;
  if (result->bogus) {
    answer.security = Security::kBogus;
    answer.why_bogus = result->why_bogus != nullptr ? result->why_bogus : "validation failed";
    return answer;
  }
  // SERVFAIL without a bogus verdict: the servers failed, not the proof.
  if (result->rcode != 0 && !result->nxdomain) {
    return base::Fail(fmt::format("dnssec: {}: rcode {}", qname, result->rcode));
  }
  answer.security = result->secure ? Security::kSecure : Security::kInsecure;
  if (result->havedata) {
    for (int i = 0; result->data[i] != nullptr; ++i) {
      answer.rdata.emplace_back(result->data[i], static_cast<size_t>(result->len[i]));
    }
  }
  return answer;
}

base::Result<net::TLSARecord> ParseTLSA(std::string_view rdata) {
  if (rdata.size() < 4) return base::Fail("TLSA record too short");
  return net::TLSARecord{.usage = static_cast<uint8_t>(rdata[0]),
                         .selector = static_cast<uint8_t>(rdata[1]),
                         .matching = static_cast<uint8_t>(rdata[2]),
                         .data = std::string(rdata.substr(3))};
}

base::Result<Security> MXSecurity(const Validator& validator, const base::Context& ctx,
                                  std::string_view domain) {
  auto answer = validator.Resolve(ctx, domain, kTypeMX);
  if (!answer) return base::Fail(answer.error());
  return answer->security;
}

base::Result<HostTLSA> LookupTLSA(const Validator& validator, const base::Context& ctx,
                                  std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto answer = validator.Resolve(ctx, fmt::format("_25._tcp.{}", host), kTypeTLSA);
  if (!answer) return base::Fail(answer.error());
  HostTLSA tlsa{.security = answer->security, .records = {}, .detail = answer->why_bogus};
  if (answer->security != Security::kSecure) return tlsa;
  for (const std::string& rdata : answer->rdata) {
    auto record = ParseTLSA(rdata);
    // A record too short to read is unusable, like one of an unknown type.
    if (record) tlsa.records.push_back(std::move(*record));
  }
  return tlsa;
}

}  // namespace dane
