#include "core/action/text_answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/action/path_class.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::EnvGuard;

// The written class of a word is kept from one call to the next; each of
// the things it depends on changes the answer at once when it changes.
TEST(KeptAnswers, AWordsKeptClassFollowsEverythingItDependsOn) {
  EnvGuard data("KORVA_HOME", "/srv/kept-test/data");
  const ScopeContext project{{"/home/ann/proj"}, "/home/ann", "/home/ann/proj"};
  const ScopeContext no_roots{{}, "/home/ann", "/home/ann/proj"};
  const ScopeContext in_data{{"/home/ann/proj"}, "/home/ann", "/srv/kept-test/data"};
  const ScopeContext other_home{{"/home/ann/proj"}, "/srv/kept-test", "/home/ann/proj"};
  const ScopeContext no_cwd{{"/home/ann/proj"}, "/home/ann", std::nullopt};

  struct Case {
    const ScopeContext* context;
    const char* word;
    PathClass cls;
  };
  const Case cases[] = {
      {&project, "notes.txt", PathClass::ProjectFile},
      {&no_roots, "notes.txt", PathClass::OrdinaryFile},
      {&in_data, "notes.txt", PathClass::Protected},
      {&project, "~/.bashrc", PathClass::Persistence},
      {&other_home, "~/data/x", PathClass::Protected},
      {&project, "~/data/x", PathClass::OrdinaryFile},
      {&no_cwd, "notes.txt", PathClass::OrdinaryFile},
  };
  // Twice over, so that the second round reads what the first one kept.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      PathLookups lookups;
      EXPECT_EQ(written_path_facts(c.word, *c.context, lookups).cls, c.cls) << round << " " << c.word;
    }
  }

  // The own folders follow the environment, and the kept answers with them.
  PathLookups before;
  EXPECT_EQ(written_path_facts("/srv/moved/x", project, before).cls, PathClass::OrdinaryFile);
  EnvGuard moved("KORVA_HOME", "/srv/moved");
  PathLookups after;
  EXPECT_EQ(written_path_facts("/srv/moved/x", project, after).cls, PathClass::Protected);
}

// Words an agent makes up cannot fill the memory: a context's answers are
// emptied past their bound, and the context used longest ago makes room
// for a new one.
TEST(KeptAnswers, KeptAnswersStayWithinTheirBounds) {
  TextAnswers& first = KeptAnswers::for_context("first");
  for (int i = 0; i < 5000; ++i) first.put(1, "word-" + std::to_string(i), 1);
  EXPECT_EQ(KeptAnswers::for_context("first").count(), 0u);

  TextAnswers& big = KeptAnswers::for_context("long words");
  big.put(1, std::string(300 * 1024, 'a'), 1);
  EXPECT_EQ(KeptAnswers::for_context("long words").count(), 0u);

  KeptAnswers::for_context("kept").put(2, "x", 3);
  for (const char* other : {"a", "b", "c"}) KeptAnswers::for_context(other).put(2, "x", 4);
  EXPECT_EQ(KeptAnswers::for_context("kept").find(2, "x"), std::optional<std::uint8_t>(3));
  for (const char* other : {"d", "e", "f", "g"}) KeptAnswers::for_context(other);
  EXPECT_FALSE(KeptAnswers::for_context("kept").find(2, "x").has_value());
}

}  // namespace
}  // namespace korva
