/*
 * Sends the queries of several record types for one name on a single pooled channel and waits for
 * all of them with poll. Exchange gives each type a Pending slot that OnReply fills. Drive then
 * loops: it collects the sockets c-ares watches plus a wakeup descriptor for cancellation, polls
 * until c-ares's next timeout or the context deadline, and lets c-ares process what became ready.
 * If Drive stops early, the lease is not marked reusable, so destroying the channel ends the open
 * queries with ARES_EDESTRUCTION. Each type then gets its own Reply: the reply bytes, a mapped
 * c-ares error, or the reason the wait stopped.
 */
#include "internal/dns/exchange.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "internal/dns/wakeup.h"

namespace dns {
namespace {

// What one query is waiting for; filled by the c-ares callback.
struct Pending {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> reply;
};

// Also runs while a channel is destroyed, with ARES_EDESTRUCTION. The bytes are copied because
// abuf remains c-ares's buffer.
void OnReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* pending = static_cast<Pending*>(arg);
  pending->done = true;
  pending->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0)
    pending->reply.assign(abuf, abuf + alen);
}

// Poll timeout in milliseconds, rounded up so the loop never wakes early.
int PollMillis(const timeval& tv) {
  // Microseconds round up: 1 s and 1 µs gives 1000 + 1 = 1001 ms. The result is clamped to 0 to
  // 60000 so it fits poll's int.
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

timeval ToTimeval(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const long long capped =
      std::min<long long>(us, 60LL * 1'000'000);  // poll again at least every minute
  return timeval{static_cast<time_t>(capped / 1'000'000),
                 static_cast<suseconds_t>(capped % 1'000'000)};
}

// Runs the channel until every query is answered or ctx ends; returns the
// reason it stopped early, if it did.
std::optional<base::Error> Drive(const base::Context& ctx, ares_channel channel,
                                 const std::vector<Pending>& pending) {
  // The wakeup descriptor becomes readable when ctx's stop token fires, so a cancelled context
  // ends a poll that would otherwise wait for its timeout.
  Wakeup wakeup(ctx.StopToken());
  auto all_done = [&] { return std::ranges::all_of(pending, &Pending::done); };
  while (!all_done()) {
    // Checked once per round, so cancellation or an expired deadline is seen after each poll
    // returns.
    if (auto err = ctx.Err()) return err;

    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM + 1> fds{};
    size_t count = 0;
    for (size_t i = 0; i < sockets.size(); ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      // ares_getsock fills slots from the front, so the first slot with no interest ends the list.
      if (events == 0) break;
      fds[count++] = pollfd{sockets[i], events, 0};
    }
    // Only the first socket_count entries belong to c-ares; the wakeup descriptor after them is
    // never passed to ares_process_fd.
    const size_t socket_count = count;
    if (wakeup.fd() >= 0) fds[count++] = pollfd{wakeup.fd(), POLLIN, 0};

    timeval limit = ToTimeval(ctx.Remaining());
    timeval next{};
    // ares_timeout returns whichever is sooner, the context limit or c-ares's own next retry time,
    // so poll wakes for both.
    const timeval* wait = ares_timeout(channel, &limit, &next);
    const int ready = poll(fds.data(), count, PollMillis(*wait));
    if (ready < 0) {
      // A signal interrupting poll only restarts the round.
      if (errno == EINTR) continue;
      return base::Error(fmt::format("poll: {}", std::strerror(errno)));
    }

    bool processed = false;
    for (size_t i = 0; i < socket_count; ++i) {
      const short got = fds[i].revents;
      if (got == 0) continue;
      // Errors and hangups are passed as readable so that c-ares reads the socket and notices the
      // failure.
      const ares_socket_t read_fd =
          (got & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t write_fd = (got & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(channel, read_fd, write_fd);
      processed = true;
    }
    // With no socket ready this still lets c-ares expire tries that timed out.
    if (!processed) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Reply>> Exchange(const base::Context& ctx, ChannelPool& channels,
                                          std::string_view name, std::span<const int> types) {
  // Declared before the channel: destroying a channel whose queries are
  // still open calls back into these.
  std::vector<Pending> pending(types.size());
  std::optional<base::Error> stopped;
  {
    auto channel = channels.Take();
    if (!channel) return base::Fail(channel.error());
    const std::string query_name(name);
    for (size_t i = 0; i < types.size(); ++i) {
      // The same test for every type: a name containing NUL fails each query with ARES_EBADNAME
      // without sending anything.
      if (query_name.find('\0') != std::string::npos) {
        // c-ares would silently ask for the name cut at the NUL.
        OnReply(&pending[i], ARES_EBADNAME, 0, nullptr, 0);
        continue;
      }
      // ares_search expands the name with the resolv.conf search list; ares_query asks for it
      // exactly as given.
      if (channels.config().use_search_list) {
        ares_search(channel->get(), query_name.c_str(), ns_c_in, types[i], &OnReply, &pending[i]);
      } else {
        ares_query(channel->get(), query_name.c_str(), ns_c_in, types[i], &OnReply, &pending[i]);
      }
    }
    // The lease ends with this block, either returning the channel or destroying it. Destruction
    // can still call OnReply, which is why pending is read only after the block.
    stopped = Drive(ctx, channel->get(), pending);
    if (!stopped) channel->Reusable();
  }

  std::vector<Reply> replies;
  replies.reserve(pending.size());
  for (Pending& p : pending) {
    // A query that never finished, or was ended by the channel's destruction, carries the reason
    // Drive stopped; DeadlineExceeded is only a fallback when no reason was recorded.
    if (!p.done || p.status == ARES_EDESTRUCTION) {
      replies.push_back(base::Fail(stopped.value_or(base::DeadlineExceeded())));
    } else if (p.status != ARES_SUCCESS) {
      replies.push_back(base::Fail(StatusError(p.status)));
    } else {
      replies.push_back(std::move(p.reply));
    }
  }
  return replies;
}

// Both ENOTFOUND and ENODATA map to kNotFound and ETIMEOUT maps to kTimeout, so callers can tell a
// missing record or a slow server apart from other failures. Unlisted statuses keep c-ares's own
// text.
base::Error StatusError(int ares_status) {
  using base::ErrorKind;
  switch (ares_status) {
    case ARES_ENOTFOUND:
      return base::Error("no such host", ErrorKind::kNotFound);
    case ARES_ENODATA:
      return base::Error("no record of the requested type", ErrorKind::kNotFound);
    case ARES_ETIMEOUT:
      return base::Error("DNS server did not answer in time", ErrorKind::kTimeout);
    case ARES_ESERVFAIL:
      return base::Error("DNS server failure");
    case ARES_EREFUSED:
      return base::Error("DNS server refused the query");
    case ARES_EFORMERR:
      return base::Error("DNS server reported a malformed query");
    case ARES_EBADRESP:
      return base::Error("malformed DNS answer");
    case ARES_ECONNREFUSED:
      return base::Error("DNS server refused the connection");
    case ARES_EBADNAME:
      return base::Error("invalid domain name");
    default:
      return base::Error(ares_strerror(ares_status));
  }
}

}  // namespace dns
