#include "core/engine/ask_map.hpp"

#include <algorithm>
#include <stdexcept>

namespace korva {
namespace {

void put_sized(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// What a later ask must share with an approved one for the engine to say it
// was approved before: each part with its length, so no two different
// requests give the same text.
std::string approved_key(const Request& request) {
  std::string key;
  put_sized(key, request.agent_id);
  put_sized(key, std::to_string(static_cast<int>(request.action)));
  put_sized(key, request.service);
  // The target counts too: an approved change of one file is not "the same
  // thing" as a change of another file of the same service.
  put_sized(key, request.scope);
  if (request.destination) {
    key += 'd';
    put_sized(key, *request.destination);
  } else {
    key += 'n';
  }
  std::size_t cursor = 0;
  while (auto value = next_decisive_value(request, cursor)) put_sized(key, *value);
  return key;
}

}  // namespace

const Ask& AskMap::at(std::string_view id) const {
  auto it = asks_.find(id);
  if (it == asks_.end()) throw std::out_of_range("no ask with this id");
  return it->second;
}

Ask& AskMap::at(std::string_view id) {
  auto it = asks_.find(id);
  if (it == asks_.end()) throw std::out_of_range("no ask with this id");
  unsettled_.push_back(it->first);
  return it->second;
}

template <class A>
std::pair<AskMap::const_iterator, bool> AskMap::put(const std::string& id, A&& ask, bool replace) {
  auto found = asks_.find(id);
  if (found != asks_.end()) {
    if (!replace) return {found, false};
    found->second = std::forward<A>(ask);
    reindex(found->first);
    return {found, false};
  }
  // The key is copied from `id` before the ask is moved into the node.
  auto it = asks_.emplace_hint(found, id, std::forward<A>(ask));
  reindex(it->first);
  return {it, true};
}

std::pair<AskMap::const_iterator, bool> AskMap::insert_or_assign(const std::string& id, const Ask& ask) {
  return put(id, ask, true);
}

std::pair<AskMap::const_iterator, bool> AskMap::insert_or_assign(const std::string& id, Ask&& ask) {
  return put(id, std::move(ask), true);
}

std::pair<AskMap::const_iterator, bool> AskMap::emplace(const std::string& id, const Ask& ask) {
  return put(id, ask, false);
}

std::pair<AskMap::const_iterator, bool> AskMap::emplace(const std::string& id, Ask&& ask) {
  return put(id, std::move(ask), false);
}

void AskMap::unindex(const std::string& id) const {
  auto it = indexed_.find(id);
  if (it == indexed_.end()) return;
  const Indexed& old = it->second;
  if (old.due) due_.erase(std::pair{*old.due, id});
  if (old.unclosed) unclosed_.erase(id);
  if (old.open) {
    --open_total_;
    auto agent = open_by_agent_.find(old.agent);
    if (agent != open_by_agent_.end() && --agent->second == 0) open_by_agent_.erase(agent);
  }
  if (old.approved) {
    auto approved = approved_.find(*old.approved);
    if (approved != approved_.end() && --approved->second == 0) approved_.erase(approved);
  }
  indexed_.erase(it);
}

void AskMap::reindex(const std::string& id) const {
  unindex(id);
  auto it = asks_.find(id);
  if (it == asks_.end()) return;
  const Ask& ask = it->second;
  Indexed now;
  now.due = ask_sweep_due(ask);
  now.unclosed = !is_closed_status(ask.status);
  now.open = is_open_status(ask.status);
  if (ask.status == AskStatus::Approved) now.approved = approved_key(ask.request);
  if (!now.due && !now.unclosed && !now.open && !now.approved) return;

  if (now.due) due_.emplace(*now.due, id);
  if (now.unclosed) unclosed_.insert(id);
  if (now.open) {
    now.agent = ask.request.agent_id;
    ++open_total_;
    ++open_by_agent_[now.agent];
  }
  if (now.approved) ++approved_[*now.approved];
  indexed_.insert_or_assign(id, std::move(now));
}

void AskMap::settle() const {
  if (unsettled_.empty()) return;
  // Taken out first: reindexing never adds to the list, but the list is
  // cleared whatever happens.
  std::vector<std::string> ids = std::move(unsettled_);
  unsettled_.clear();
  for (const std::string& id : ids) reindex(id);
}

std::vector<std::string> AskMap::due_for_sweep(std::int64_t now) const {
  settle();
  std::vector<std::string> ids;
  for (const auto& [due, id] : due_) {
    if (due > now) break;
    ids.push_back(id);
  }
  // The sweep saves the asks in id order, as a walk over every ask would.
  std::sort(ids.begin(), ids.end());
  return ids;
}

const std::set<std::string, std::less<>>& AskMap::unclosed() const {
  settle();
  return unclosed_;
}

std::size_t AskMap::open_count() const {
  settle();
  return open_total_;
}

std::size_t AskMap::open_count_of(std::string_view agent) const {
  settle();
  auto it = open_by_agent_.find(agent);
  return it == open_by_agent_.end() ? 0 : it->second;
}

bool AskMap::has_approved_like(const Request& request) const {
  settle();
  return approved_.contains(approved_key(request));
}

}  // namespace korva
