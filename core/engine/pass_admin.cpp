/*
 * Turns a person's sentence into a stored pass, and a dial name into a dial change, working on the
 * pass store and ledger held by the engine. Creation picks a pack, probes it against the engine's
 * rules, fills the pass from the sentence and renders both cards; a preview stops there, while a
 * real creation goes on to write. The ledger result and the store result come back separately, and
 * the ledger's is looked at first. Both changing functions ask for the owner key before anything
 * else.
 */
#include "core/engine/pass_admin.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/pass_packs.hpp"
#include "core/engine/pass_probe.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

std::unexpected<std::string> failure(std::string_view code) { return std::unexpected(std::string(code)); }

std::string_view admin_code(const PassAdminError& error) { return pass_admin_error_code(error); }

}  // namespace

// The words must already be folded, because the tests are exact: a capital or an accent left in
// would miss. Only the Romanian week is matched by its start, so "saptamana" counts while
// "weekend" does not.
std::int64_t pass_duration_secs(std::span<const std::string> words) {
  const auto any = [&](auto&& test) { return std::any_of(words.begin(), words.end(), test); };
  // The week is looked for first: "today and all week" means the week.
  if (any([](const std::string& w) { return w == "week" || w.starts_with("saptam"); })) return kPassWeekSecs;
  if (any([](const std::string& w) { return w == "today" || w == "azi" || w == "astazi"; })) return kPassDaySecs;
  return kPassDefaultSecs;
}

std::expected<PassCreated, std::string> create_pass(Engine& engine, const PassCreateRequest& request,
                                                    std::int64_t now, std::int64_t utc_offset) {
  // Previews need the key too. It is an optional that is dereferenced when the pass is added, so
  // this check has to stay ahead of that call.
  if (!engine.owner_key) return failure("no_owner_key");
  // The size is counted in bytes, so an accented letter in UTF-8 uses two or more of the 500.
  if (request.sentence.size() > kPassSentenceMaxBytes || trim_white_space(request.sentence).empty()) {
    return failure("bad_sentence");
  }
  const std::string id = new_pass_id(now);

  const std::optional<std::string_view> named =
      request.pack.empty() ? std::nullopt : std::optional<std::string_view>(request.pack);
  auto chosen = choose_pass_pack(request.sentence, named);
  if (!chosen) return failure(admin_code(chosen.error()));
  const PassPack& pack = **chosen;

  const std::vector<std::string> words = sentence_words(request.sentence);
  PassProbeContext probed = probe_pass_pack(pack, engine.rules, now);

  Pass pass;
  pass.id = id;
  pass.agent_id = request.agent_id.empty() ? std::string(kDefaultAgent) : std::string(request.agent_id);
  pass.sentence = std::string(request.sentence);
  pass.pack = pack.id;
  pass.created = now;
  // Saturated: a clock near the end of time must not wrap the expiry into
  // the past, and the expiry check below refuses what does not fit.
  const std::int64_t duration = pass_duration_secs(words);
  // The comparison subtracts from the maximum instead of adding to the clock, so the test itself
  // cannot overflow. A default pass made at 1'700'000'000 ends at 1'700'014'400.
  pass.expires_at = now > std::numeric_limits<std::int64_t>::max() - duration ? std::numeric_limits<std::int64_t>::max()
                                                                              : now + duration;
  pass.does_alone = std::move(probed.does_alone);
  pass.asks_first = std::move(probed.asks_first);
  pass.never = std::move(probed.never);
  // Only the values go into the pass; the amounts found in the sentence are dropped here.
  pass.values = text_values_and_amounts(request.sentence).values;
  pass.max_uses = kPassMaxUses;
  pass.docs = sentence_doc_ids(request.sentence);

  // The id stays empty until the store has been saved, so a card never carries the id of a pass
  // that was not kept.
  PassCreated created{std::string(), pass_card_text(pass, kCardEnglish, utc_offset),
                      pass_card_text(pass, kCardRomanian, utc_offset)};
  if (request.preview) return created;

  // Exactly one week is still accepted. With the clock at its maximum the saturated expiry equals
  // the creation time, and the pass is refused here.
  if (!(pass.created < pass.expires_at) || pass.expires_at - pass.created > kPassWeekSecs) {
    return failure(admin_code(PassAdminError::expiry_invalid()));
  }

  Json extra = Json::object();
  extra.set("agent_id", pass.agent_id);
  extra.set("pack", pass.pack);
  extra.set("created", pass.created);
  extra.set("expires_at", pass.expires_at);
  extra.set("dial", dial_name(engine.passes.dial));
  extra.set("summary_en", created.card_en.summary);
  extra.set("summary_ro", created.card_ro.summary);

  // Kept to take the pass back out when the file cannot be written.
  PassStore before = engine.passes;
  PassChangeOutcome outcome = add_pass(engine.passes, engine.log, *engine.owner_key, pass, extra);
  // When the ledger takes no entry the store has not changed, so there is nothing to put back.
  if (!outcome.logged) return failure("log_failed");
  if (!outcome.saved) {
    // The ledger already holds the entry; the opening accepts a ledger ahead
    // of the store, and a pass is never rebuilt from the ledger, so the pass
    // the person was told failed never acts. The distrust flags are kept.
    const bool tampered = engine.passes.tampered;
    const bool out_of_step = engine.passes.out_of_step;
    // The copy brings its own older flags with it, so the current ones are read out beforehand and
    // merged afterwards: once either side is true, the result is true.
    engine.passes = std::move(before);
    engine.passes.tampered = engine.passes.tampered || tampered;
    engine.passes.out_of_step = engine.passes.out_of_step || out_of_step;
    return failure(admin_code(outcome.saved.error()));
  }
  created.id = id;
  return created;
}

std::expected<void, std::string> set_dial_by_name(Engine& engine, std::string_view name, std::int64_t now) {
  if (!engine.owner_key) return failure("no_owner_key");
  const auto found = std::find(kDialNames.begin(), kDialNames.end(), name);
  if (found == kDialNames.end()) return failure("bad_dial");
  // The position in the name list becomes the enum value, so index 2 gives the dial numbered 2.
  // The list and the enum must keep the same order.
  const Dial dial = static_cast<Dial>(found - kDialNames.begin());

  PassChangeOutcome outcome = set_pass_dial(engine.passes, engine.log, *engine.owner_key, dial, now);
  if (!outcome.logged) return failure("log_failed");
  if (!outcome.saved) return failure(admin_code(outcome.saved.error()));
  return {};
}

Json pass_created_json(const PassCreated& created, bool preview) {
  Json card = Json::object();
  card.set("en", pass_card_serialize(created.card_en));
  card.set("ro", pass_card_serialize(created.card_ro));
  Json body = Json::object();
  body.set("card", std::move(card));
  body.set("ok", true);
  // The reply carries either the preview mark or the id, not both, so a client can tell a stored
  // pass from a draft.
  if (preview) {
    body.set("preview", true);
  } else {
    body.set("id", created.id);
  }
  return body;
}

}  // namespace korva
