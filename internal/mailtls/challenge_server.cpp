#include "internal/mailtls/challenge_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "internal/base/log.h"

namespace mailtls {
namespace {

// More connections than this at once wait for a free thread rather than
// each taking one.
constexpr int kMaxConnectionThreads = 256;
// Beyond this many waiting connections the accept loop serves the next one
// itself, so it stops accepting for a while and the kernel's backlog, not
// our descriptor table, absorbs a flood.
constexpr size_t kMaxWaiting = 1024;
// Bodies are never needed; this only bounds what a client can make us read.
constexpr size_t kMaxBody = 64 * 1024;

// httplib binds its own socket by default; this one serves a socket that is
// already listening, so binding errors are reported by the caller's listener
// with their real cause.
class AdoptingServer : public httplib::Server {
 public:
  void Adopt(int fd) { svr_sock_ = fd; }
};

}  // namespace

struct ChallengeServer::Tasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  std::deque<std::function<void()>> waiting;
  std::chrono::seconds grace{5};
  // Set when the owner shuts down while connections are still open: the
  // server object then lives until the last of them is done with it.
  std::shared_ptr<httplib::Server> keepAlive;

  // Runs fn and then whatever queued up behind it.
  static void Work(std::shared_ptr<Tasks> self, std::function<void()> fn) {
    for (;;) {
      fn();
      std::unique_lock lock(self->mu);
      if (self->waiting.empty()) {
        --self->running;
        self->idle.notify_all();
        std::shared_ptr<httplib::Server> last;
        if (self->running == 0) last = std::move(self->keepAlive);
        lock.unlock();
        return;  // last, if set, destroys the server here, outside the lock
      }
      fn = std::move(self->waiting.front());
      self->waiting.pop_front();
    }
  }
};

namespace {

// httplib's task queue interface over the shared state: the queue object
// itself belongs to httplib and dies when serving ends, while threads still
// finishing their connection keep the state alive.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ChallengeServer::Tasks> tasks)
      : tasks_(std::move(tasks)) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(tasks_->mu);
    if (tasks_->running >= kMaxConnectionThreads) {
      if (tasks_->waiting.size() >= kMaxWaiting) {
        lock.unlock();
        fn();
        return;
      }
      tasks_->waiting.push_back(std::move(fn));
      return;
    }
    ++tasks_->running;
    lock.unlock();
    try {
      std::thread(ChallengeServer::Tasks::Work, tasks_, std::move(fn)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection waits for a running one.
      lock.lock();
      --tasks_->running;
      tasks_->waiting.push_back(std::move(fn));
    }
  }

  void shutdown() override {
    std::unique_lock lock(tasks_->mu);
    tasks_->idle.wait_for(lock, tasks_->grace,
                          [&] { return tasks_->running == 0 && tasks_->waiting.empty(); });
  }

 private:
  std::shared_ptr<ChallengeServer::Tasks> tasks_;
};

}  // namespace

ChallengeServer::ChallengeServer(std::string addr, std::chrono::seconds grace)
    : addr_(std::move(addr)),
      server_(std::make_shared<AdoptingServer>()),
      tasks_(std::make_shared<Tasks>()) {
  tasks_->grace = grace;
}

base::Result<std::shared_ptr<ChallengeServer>> ChallengeServer::Start(
    std::unique_ptr<net::Listener> listener, acme::HTTPHandler handler,
    std::chrono::seconds ioTimeout) {
  auto srv = std::make_shared<ChallengeServer>(listener->Addr(), std::chrono::seconds(5));
  base::Fd socket = listener->Release();
  // httplib closes the descriptor it serves; it gets a duplicate so the two
  // owners never close the same number. Its accept loop waits in poll and
  // then accepts, which wants a blocking socket.
  int fd = ::fcntl(socket.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("dup: {}", std::strerror(errno)));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto& server = static_cast<AdoptingServer&>(*srv->server_);
  server.set_read_timeout(ioTimeout);
  server.set_write_timeout(ioTimeout);
  server.set_payload_max_length(kMaxBody);
  auto tasks = srv->tasks_;
  server.new_task_queue = [tasks] { return new ThreadPerConnection(tasks); };
  server.set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        acme::HTTPRequest request{req.method, req.path, req.get_header_value("Host")};
        acme::HTTPResponse answer = handler(request);
        res.status = answer.Status;
        res.set_content(answer.Body, answer.ContentType.c_str());
        return httplib::Server::HandlerResponse::Handled;
      });
  server.Adopt(fd);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  srv->serveThread_ = std::thread([&server, ended] {
    if (!server.listen_after_bind())
      base::Logf("[mailtls] challenge server stopped: accept failed");
    ended->store(true);
  });
  // httplib's stop only works once its loop runs; Start returns after that
  // so that a Shutdown right away is never lost.
  while (!server.is_running() && !ended->load()) std::this_thread::yield();
  return srv;
}

void ChallengeServer::Shutdown(std::chrono::seconds grace) {
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->grace = grace;
  }
  server_->stop();
  if (serveThread_.joinable()) serveThread_.join();
  std::lock_guard lock(tasks_->mu);
  if (tasks_->running > 0) tasks_->keepAlive = server_;
}

ChallengeServer::~ChallengeServer() { Shutdown(std::chrono::seconds(0)); }

}  // namespace mailtls
