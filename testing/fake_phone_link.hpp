#pragma once
// A phone link for tests: it records the commands it is sent and answers a
// pair command the way the test chose, without a thread or a relay.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/relay/phone_link.hpp"

namespace korva::testing {

class FakePhoneLink : public PhoneLink {
 public:
  // What the link does with a pair command's reply channel.
  enum class PairBehaviour {
    Answer,  // sends `answer` at once
    Drop,    // drops the channel without an answer
    Keep,    // keeps the channel; the test answers later with answer_kept()
  };

  struct PairCommand {
    std::string relay;
    std::optional<std::string> host;
  };

  // Set by the test before the route runs.
  bool running = true;
  PairBehaviour behaviour = PairBehaviour::Answer;
  PairAnswer answer = std::string("no answer was set");
  PhoneStatus status;

  bool send_pair(std::string relay, std::optional<std::string> host, PairReplySender reply) override;
  bool send_unpair() override;
  bool send_info(PhoneInfoCards cards) override;
  bool send_asks(std::vector<AskSummary> asks) override;
  std::optional<PhoneEvent> try_recv_event() override;
  PhoneStatus clone_status() const override;

  // The commands received so far, in order.
  std::vector<PairCommand> pairs() const;
  int unpairs() const;
  std::vector<PhoneInfoCards> infos() const;
  std::vector<std::vector<AskSummary>> asks() const;

  // Queues an event for the service to take, as the link's thread would.
  void push_event(PhoneEvent event);

  // Answers the channel kept by the last pair command; the sender's result
  // (false when nobody waits any longer).
  bool answer_kept(PairAnswer late);

 private:
  mutable std::mutex mutex_;
  std::vector<PairCommand> pairs_;
  int unpairs_ = 0;
  std::vector<PhoneInfoCards> infos_;
  std::vector<std::vector<AskSummary>> asks_;
  std::deque<PhoneEvent> events_;
  std::optional<PairReplySender> kept_;
};

}  // namespace korva::testing
