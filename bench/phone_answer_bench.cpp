// Speed of checking one phone answer on the link's thread: an approval
// proved by a passkey assertion (strict read of clientDataJSON, SHA-256,
// reading the stored key, a P-256 signature check) and an answer signed
// with the device key (Ed25519). Each runs once per answer, against a link
// whose list of seen replay keys is full, as after long use.

#include <benchmark/benchmark.h>

#include <string>

#include "core/foundation/json_read.hpp"
#include "core/relay/phone_answer.hpp"
#include "testing/relay/scripted_phone.hpp"

namespace {

constexpr std::int64_t kNow = 1700000000;

struct AnswerSetup {
  korva::testing::ScriptedPhone phone;
  korva::LinkPaired link;
  korva::ShownAsk shown;
  korva::Json message;
};

void make_setup(AnswerSetup& setup, const std::string& tier) {
  setup.phone.set_site("localhost", "http://localhost:8790");
  setup.phone.set_clock([] { return kNow; });
  setup.link.rp_id = "localhost";
  setup.link.origin = "http://localhost:8790";
  setup.link.device_pub = setup.phone.device_pub_hex();
  setup.link.passkey = korva::Passkey{
      .id = setup.phone.credential_id(), .public_key_spki = setup.phone.passkey_spki_base64(), .sign_count = 0};
  for (std::size_t i = 0; i + 1 < korva::kSeenKeep; ++i) {
    setup.link.seen.push_back("ask-" + std::to_string(i) + "|n-" + std::to_string(i));
  }
  const korva::testing::PhoneCard card{"ask-bench", std::string(64, 'a'), tier};
  setup.shown = korva::ShownAsk{card.id, card.hash, card.tier};
  setup.message = *korva::parse_json(setup.phone.answer(card, true));
}

// Takes the accepted answer back out of the link, so every pass checks the
// same message against the same state.
void undo_acceptance(korva::LinkPaired& link) {
  link.seen.pop_back();
  link.passkey->sign_count = 0;
}

// Checks the same good answer again and again, taking each acceptance back.
void check_answers(benchmark::State& state, const std::string& tier) {
  AnswerSetup setup;
  make_setup(setup, tier);
  for (auto _ : state) {
    auto result = korva::check_phone_answer(setup.link, setup.shown, setup.message, kNow);
    if (!result) state.SkipWithError("the answer was refused");
    benchmark::DoNotOptimize(result);
    undo_acceptance(setup.link);
  }
}

// An approval of a money ask: proved by a passkey assertion.
void BM_CheckPhoneAnswerPasskey(benchmark::State& state) { check_answers(state, "money_send"); }
BENCHMARK(BM_CheckPhoneAnswerPasskey)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// An approval of a low ask: signed with the device key.
void BM_CheckPhoneAnswerDevice(benchmark::State& state) { check_answers(state, "low"); }
BENCHMARK(BM_CheckPhoneAnswerDevice)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
