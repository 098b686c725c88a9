#pragma once
// Owner reads that can run long (the check of the whole ledger chain, the
// check of every proof record) run on a thread of their own, so that the
// main thread goes on judging agents' calls meanwhile. Such a read needs
// nothing the main thread owns: it opens what it reads itself. One read
// runs at a time; the others wait their turn.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "korvad/api_reply.hpp"
#include "korvad/service_context.hpp"

namespace korva {

class OwnerReads {
 public:
  using Read = std::function<ApiReply()>;
  // Gets the read's reply, or none when the service stopped before it ran.
  using Done = std::function<void(std::optional<WireReply>)>;

  OwnerReads();
  // Finishes the read that runs; those still waiting get no reply.
  ~OwnerReads();
  OwnerReads(const OwnerReads&) = delete;
  OwnerReads& operator=(const OwnerReads&) = delete;

  void submit(Read read, Done done);

 private:
  struct Job {
    Read read;
    Done done;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// What a route whose read can run long gives back: with a thread for such
// reads at hand (the request loop offers one while it serves the request),
// the read is left there and the reply stands in for nothing; otherwise the
// read runs here.
ApiReply read_elsewhere(ServiceContext& context, OwnerReads::Read read);

}  // namespace korva
