/*
 * Pins down the texts agents read, in both languages, by building messages through the factories
 * and comparing what agent_message returns. Some texts are compared in full, so a change of
 * wording has to be repeated here, while others are only searched for the part that matters, such
 * as the place of the ask id. Loops over the enum numbers check that texts exist and differ by
 * language, and that the two spellings of a reason agree.
 */
#include "core/engine/agent_messages.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

constexpr auto kEn = Language::English;
constexpr auto kRo = Language::Romanian;

// Short wrappers, so that a check shows the message and not the language argument.
std::string en(const AgentMessage& m) { return agent_message(kEn, m); }
std::string ro(const AgentMessage& m) { return agent_message(kRo, m); }

TEST(AgentMessagesTest, RefusalsAreWordedByReason) {
  EXPECT_EQ(en(AgentMessage::refused(Reason::NoRule)),
            "Korva blocked this action because none of your rules allows it. Tell the person what you wanted to do. "
            "They can add a rule in Korva.");
  EXPECT_EQ(ro(AgentMessage::refused(Reason::RuleNever)),
            "Korva a oprit această acțiune: regulile tale spun că nu este permisă niciodată. Nu încerca o altă cale "
            "ocolitoare. Spune-i persoanei ce voiai să faci și las-o să decidă în Korva.");
  // Both limit reasons share one text; reasons without their own text get the general one.
  EXPECT_EQ(en(AgentMessage::refused(Reason::ExceededAsk)), en(AgentMessage::refused(Reason::ExceededDeny)));
  // Compared with each other and not with a literal, so the limit text can be reworded without
  // touching this test.
  EXPECT_EQ(ro(AgentMessage::refused(Reason::ExceededAsk)), ro(AgentMessage::refused(Reason::ExceededDeny)));
  const std::string general_en =
      "Korva blocked this action. Tell the person what you wanted to do and wait for their decision.";
  const std::string general_ro =
      "Korva a oprit această acțiune. Spune-i persoanei ce voiai să faci și așteaptă decizia ei.";
  // None of these four has a case in refusal_text. KillSwitch is a reason as well as a message
  // kind: as a reason for refusal it gets the general text, and only the kind gets the one about
  // the stop button.
  for (Reason r : {Reason::RuleAsk, Reason::KillSwitch, Reason::OriginLock, Reason::DaemonUnreachable}) {
    EXPECT_EQ(en(AgentMessage::refused(r)), general_en);
    EXPECT_EQ(ro(AgentMessage::refused(r)), general_ro);
  }
  EXPECT_EQ(en(AgentMessage::refused(Reason::NoSecondHolder)),
            "Korva blocked this action. No second key holder. Name one on People.");
  // Holds as long as the Romanian half of this pair repeats the English one. Once it is
  // translated, this check has to change with it.
  EXPECT_EQ(ro(AgentMessage::refused(Reason::NoSecondHolder)), en(AgentMessage::refused(Reason::NoSecondHolder)));
  EXPECT_NE(en(AgentMessage::refused(Reason::PassDeny)), general_en);
}

TEST(AgentMessagesTest, UntrustedValuesCarryTheirLabelsByPosition) {
  const std::string prefix = "Korva stopped this because the address or number (";
  const std::string suffix =
      ") came from an email, page or file you did not write. The action did NOT run. Stop and tell the person. If "
      "they allow it in Korva (on their computer or phone), run the same action again once.";
  struct Case {
    std::vector<std::string> values, labels;
    std::string inside;
  };
  // The cases cover an empty label, fewer labels than values, no values at all and no labels at
  // all. An empty label adds no colon, values past the last label stand bare, and an empty list
  // leaves "()" in the text.
  const Case cases[] = {
      {{"a@x.com", "123"}, {"from an email", ""}, "a@x.com: from an email; 123"},
      {{"a", "b", "c"}, {"one"}, "a: one; b; c"},
      {{}, {}, ""},
      {{"v"}, {}, "v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(en(AgentMessage::untrusted(c.values, c.labels)), prefix + c.inside + suffix);
  }
  EXPECT_TRUE(ro(AgentMessage::untrusted({"x"}, {"y"}))
                  .starts_with("Korva a oprit asta pentru că adresa sau numărul (x: y) vine dintr-un email"));
}

// A refusal about values seen nowhere names no page or file: the labels say
// Korva has not seen them, and the frame does not contradict them.
TEST(AgentMessagesTest, ARefusalAboutValuesSeenNowhereClaimsNoOrigin) {
  // The label does the explaining here: it ends up inside the brackets after the value, and the
  // frame around it must not say anything different.
  const AgentMessage message = AgentMessage::unseen({"DE89370400440532013000"}, {"Korva has not seen it anywhere before"});
  EXPECT_EQ(en(message),
            "Korva stopped this because the person did not give the address or number (DE89370400440532013000: Korva "
            "has not seen it anywhere before). The action did NOT run. Stop and tell the person. If they allow it in "
            "Korva (on their computer or phone), run the same action again once.");
  // "did not write" can only catch the English wording. "email" appears in the kUntrusted text of
  // both languages, so that search is the one that would notice the wrong Romanian frame.
  for (const std::string& text : {en(message), ro(message)}) {
    EXPECT_EQ(text.find("did not write"), std::string::npos) << text;
    EXPECT_EQ(text.find("email"), std::string::npos) << text;
  }
  EXPECT_TRUE(ro(message).starts_with("Korva a oprit asta pentru că persoana nu a dat adresa sau numărul (DE89"));
}

TEST(AgentMessagesTest, AnOpenAskAboutValuesSaysItWaitsAndClaimsNoOrigin) {
  // The id and the values sit in separate brackets, so this message exercises both the frame and
  // the closing text appended after it.
  const auto waiting =
      AgentMessage::untrusted_waiting({"DE89370400440532013000"}, {"Korva has not seen it anywhere before"}, "A7");
  const std::string text = en(waiting);
  EXPECT_EQ(text,
            "Korva is waiting for the person's yes (question A7) because the person did not give the address or "
            "number (DE89370400440532013000: Korva has not seen it anywhere before). The action did NOT run. Tell "
            "the person to open Korva and answer. After they say yes, run the same action again once. Do not change "
            "it, and do not find another way.");
  // Neither stopped for good nor said to come from a page or a file.
  EXPECT_EQ(text.find("stopped"), std::string::npos);
  EXPECT_EQ(text.find("did not write"), std::string::npos);
  // The prefix runs through both Romanian brackets, which shows that the id comes first and the
  // value second in that language too.
  EXPECT_TRUE(ro(waiting).starts_with("Korva așteaptă un da de la persoană (întrebarea A7) pentru că persoana nu a "
                                      "dat adresa sau numărul (DE89370400440532013000: "));
}

TEST(AgentMessagesTest, AskIdSitsRightAfterQuestion) {
  const auto waiting = AgentMessage::with_ask(AgentMessageKind::WaitingForYes, "A12");
  EXPECT_EQ(en(waiting),
            "Korva is waiting for the person's yes (question A12). The action did NOT run. Tell the person to open "
            "Korva and answer. After they say yes, run the same action again once. Do not change it, and do not "
            "find another way.");
  EXPECT_EQ(ro(waiting),
            "Korva așteaptă un da de la persoană (întrebarea A12). Acțiunea NU s-a executat. Spune-i persoanei să "
            "deschidă Korva și să răspundă. După ce spune da, rulează aceeași acțiune încă o dată. Nu o schimba și "
            "nu căuta altă cale.");
  // These kinds differ in their wording but share the form of the question number, so only that is
  // searched for, in each language.
  for (auto kind : {AgentMessageKind::WaitingPersistence, AgentMessageKind::WaitingUnreadable,
                    AgentMessageKind::WaitingScript, AgentMessageKind::ParkedForBrief,
                    AgentMessageKind::WaitingOwnControls}) {
    const auto m = AgentMessage::with_ask(kind, "A7");
    EXPECT_NE(en(m).find("(question A7)"), std::string::npos) << en(m);
    EXPECT_NE(ro(m).find("(întrebarea A7)"), std::string::npos) << ro(m);
  }
}

// An ask about Korva's own controls says plainly what the agent tried.
TEST(AgentMessagesTest, OwnControlsSayTheAgentMustNotAnswerOrStopKorva) {
  const auto m = AgentMessage::with_ask(AgentMessageKind::WaitingOwnControls, "A3");
  // Only the sentences that must survive rewording are searched for, which leaves the rest of the
  // text free to change.
  EXPECT_NE(en(m).find("an agent must never answer or switch off Korva itself"), std::string::npos) << en(m);
  EXPECT_NE(en(m).find("The action did NOT run."), std::string::npos) << en(m);
  EXPECT_NE(ro(m).find("Acțiunea NU s-a executat."), std::string::npos) << ro(m);
}

TEST(AgentMessagesTest, FixedTextsAndNoText) {
  EXPECT_EQ(en(AgentMessage::plain(AgentMessageKind::TooManyOpenAsks)),
            "Korva has too many open questions for this agent. This action did not run. Stop and tell the person to "
            "answer the open questions in Korva first.");
  EXPECT_EQ(ro(AgentMessage::plain(AgentMessageKind::InternalError)),
            "Korva a avut o problemă internă la verificarea acestei acțiuni, așa că a fost oprită ca să rămâi în "
            "siguranță. Spune-i persoanei. Nu s-a rulat nimic.");
  EXPECT_EQ(en(AgentMessage::plain(AgentMessageKind::AgentStopped)),
            "Korva stopped this agent after several blocked actions in a row. Nothing more runs until the person "
            "restarts it in Korva. Tell them.");
  // None is the one kind without a text, so an empty string is the right result and not a missing
  // translation.
  EXPECT_EQ(en(AgentMessage::plain(AgentMessageKind::None)), "");
  EXPECT_EQ(ro(AgentMessage::plain(AgentMessageKind::None)), "");
  // Every kind with text differs between the two languages, except the
  // second-key refusal checked above.
  for (int k = 1; k < 16; ++k) {
    // Runs over kinds 1 to 15: 0 is Refused, whose wording depends on the reason, and 16 is None.
    // One factory serves them all because an id the text does not use is ignored, and kinds that
    // take values simply get empty brackets. Kinds 17 to 19 lie past the end of the loop and are
    // checked by the tests above.
    const auto m = AgentMessage::with_ask(static_cast<AgentMessageKind>(k), "A1");
    EXPECT_FALSE(en(m).empty());
    EXPECT_NE(en(m), ro(m)) << k;
  }
  EXPECT_EQ(language_from_code(1), kRo);
  EXPECT_EQ(language_from_code(0), kEn);
  // 7 stands for a code outside the enum, which has to give English and not fail.
  EXPECT_EQ(language_from_code(7), kEn);
}

TEST(AgentMessagesTest, ReasonSpellings) {
  // The first spelling is a JSON value and so comes out with quotes, while the second is a bare
  // name.
  EXPECT_EQ(json_compact(reason_code_name(Reason::AgentWrittenScript)), "\"agent_written_script\"");
  EXPECT_EQ(reason_debug_name(Reason::AgentWrittenScript), "AgentWrittenScript");
  EXPECT_EQ(reason_debug_name(Reason::KillSwitch), "KillSwitch");
  EXPECT_EQ(reason_debug_name(Reason::NoSecondHolder), "NoSecondHolder");
  // The two spellings name the same reason for every code.
  for (int i = 0; i < 22; ++i) {
    // 22 is the length of the name table. A name at the wrong position turns up here, because its
    // converted form no longer equals what reason_name gives for that number.
    const auto r = static_cast<Reason>(i);
    std::string snake;
    for (char c : reason_debug_name(r)) {
      if (c >= 'A' && c <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    EXPECT_EQ(snake, reason_name(r));
  }
}

}  // namespace
}  // namespace korva
