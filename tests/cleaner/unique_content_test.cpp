// The unique-content invariant: a phrase goes only when the phrases that stay carry its
// informative words, asked where a pass decides and once more after the last pass.
#include "cleaner/unique_content.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dedup_fixture.hpp"

namespace sonotrim::cleaner {
namespace {

using testing_support::DedupRun;
using testing_support::Take;

TEST(UniqueContentTest, RemovalMustLeaveItsWordsInTheEdit) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::size_t drop;
    bool allowed;
  };
  // A phrase may go when little of its own is lost. In the first row "молоком сегодня утром" would
  // vanish with the long take, so its removal is refused; in the second the long take holds every
  // word of the short one. In the last row "сегодня" also occurs in the longer take.
  const Case cases[] = {
      {"long take against a later short one",
       {"я пошел в магазин за хлебом и молоком сегодня утром", "я пошел в магазин за хлебом"},
       0,
       false},
      {"the later short one is carried by the long take",
       {"я пошел в магазин за хлебом и молоком сегодня утром", "я пошел в магазин за хлебом"},
       1,
       true},
      {"parallel sentences",
       {"в понедельник я иду на работу", "во вторник я еду в офис на работу"},
       0,
       false},
      {"corrected take (one word of three differs)", {"купить хлеб и сыр", "купить молоко и сыр"}, 0, true},
      {"full repeat", {"мы идем домой", "мы идем домой"}, 0, true},
      {"unrelated sentence", {"купить молоко и сыр", "поезд в город с вокзала"}, 0, false},
      {"false start without two words of its own",
       {"мы сегодня", "мы сегодня поговорим о программе"},
       0,
       true},
  };
  for (const Case& c : cases) {
    std::vector<Take> takes;
    double start = 0.0;
    for (const auto& text : c.texts) {
      takes.push_back({text, start, 0.0});
      start += 10.0;
    }
    // Each row gets a fresh run with its takes 10 s apart, so the block count below starts from
    // nothing and belongs to this row alone.
    DedupRun run(takes);
    EXPECT_EQ(unique_content_allows_removal(run.state, c.drop, "tie_last_hc"), c.allowed) << c.what;
    // Indexing creates a zero entry when the pass has blocked nothing, which is what the allowed
    // rows compare with.
    EXPECT_EQ(run.state.unique_content.blocked_by_pass["tie_last_hc"], c.allowed ? 0 : 1) << c.what;
  }
}

TEST(UniqueContentTest, PhrasesLeavingInTheSamePassDoNotCount) {
  DedupRun run({{"купить молоко и сыр", 0.0, 0.0}, {"купить молоко и сыр", 5.0, 0.0}});
  // Phrase 1 is still present but marked as leaving, so phrase 0 is the last carrier of the
  // sentence and must stay. Without the list, phrase 1 counts as staying and phrase 0 may go.
  std::vector<bool> leaving = {false, true};
  EXPECT_FALSE(unique_content_allows_removal(run.state, 0, "global_dedup", &leaving));
  EXPECT_TRUE(unique_content_allows_removal(run.state, 0, "global_dedup"));
}

TEST(UniqueContentTest, FinalCheckRestoresOneTakeOfEachSentence) {
  // Both takes of a sentence and an unrelated sentence's take were removed; the final check puts
  // back the later take of the sentence said twice and the unrelated sentence, and nothing else.
  DedupRun run({{"купить молоко и сыр", 0.0, 0.0},
                {"поезд в город с вокзала", 3.0, 0.0},
                {"купить молоко и сыр", 6.0, 0.0},
                {"мы идем домой", 9.0, 0.0}});
  run.state.unique_content.settings.min_unique = 2;
  // The removals go through remove_phrase with their pass names, because the restore figures below
  // are broken down by the pass that removed each phrase.
  ASSERT_TRUE(run.state.remove_phrase(0, "group_score", "score"));
  ASSERT_TRUE(run.state.remove_phrase(1, "tie_last_hc", "high_confidence_tie_last_postpass"));
  ASSERT_TRUE(run.state.remove_phrase(2, "group_score", "score"));
  restore_unique_content(run.state);
  EXPECT_TRUE(run.state.removed[0]);
  EXPECT_FALSE(run.state.removed[1]);
  EXPECT_FALSE(run.state.removed[2]);
  // Three were removed and two came back. Phrase 0 stays out because the restored phrase 2 carries
  // the same words.
  EXPECT_EQ(run.state.removed_count, 1);

  const UniqueContentRecord& record = run.state.unique_content;
  EXPECT_EQ(record.restored, 2);
  EXPECT_EQ(record.restored_by_pass.at("group_score"), 1);
  EXPECT_EQ(record.restored_by_pass.at("tie_last_hc"), 1);
  const Json provenance = run.state.phrase_removal_provenance.to_json();
  EXPECT_EQ(provenance["restoredCount"], 2);
  ASSERT_EQ(provenance["restores"].size(), 2u);
  EXPECT_EQ(provenance["restores"][0]["reason"], "unique_content_restored");
  // A restore is taken off the count of the removing pass: group_score goes from 2 to 1, and
  // tie_last_hc from 1 to 0 with its entry kept.
  EXPECT_EQ(provenance["countsByPass"]["group_score"], 1);
  EXPECT_EQ(provenance["countsByPass"]["tie_last_hc"], 0);
  EXPECT_EQ(record.to_json()["restored"], 2);
}

TEST(UniqueContentTest, OffWhenTheCoverageGuardIsOff) {
  DedupRun run({{"купить молоко и сыр", 0.0, 0.0}, {"поезд в город с вокзала", 3.0, 0.0}});
  // Nothing else carries the first sentence, so with the guard on its removal would be at stake.
  // Switched off, the question is always answered with yes, the final restore does nothing, and no
  // check is counted.
  run.state.unique_content.settings.enabled = false;
  EXPECT_TRUE(unique_content_allows_removal(run.state, 0, "group_score"));
  ASSERT_TRUE(run.state.remove_phrase(0, "group_score", "score"));
  restore_unique_content(run.state);
  EXPECT_TRUE(run.state.removed[0]);
  EXPECT_EQ(run.state.unique_content.checked, 0);
}

}  // namespace
}  // namespace sonotrim::cleaner
