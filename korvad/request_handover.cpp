/*
 * Carries a request's one reply through its slot, and finishes the slot without a reply when the
 * request is destroyed unanswered.
 */
#include "korvad/request_handover.hpp"

namespace korva {

PendingRequest::PendingRequest(IncomingRequest request, std::shared_ptr<Slot> slot)
    : request_(std::move(request)), slot_(std::move(slot)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    // Finished before it is replaced, since dropping the slot alone would run no callback.
    if (slot_) slot_->finish(std::nullopt);
    request_ = std::move(other.request_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PendingRequest::~PendingRequest() {
  if (slot_) slot_->finish(std::nullopt);
}

void PendingRequest::respond(WireReply reply) {
  if (!slot_) return;
  slot_->finish(std::move(reply));
  slot_.reset();
}

}  // namespace korva
