// Messages made from a template: placeholders filled from each row's columns, the escape for
// a literal {{, bad rows for what cannot be filled, parts measured per row after filling, and
// a resume that keeps the template its journal was made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/MessageTemplate.h>
#include <zelsms/batch/Run.h>

#include "BatchFixture.h"
#include "ScriptedSender.h"

namespace zelsms::batch {
namespace {

namespace fs = std::filesystem;
using testing::Accepted;
using testing::Answer;
using testing::BatchFixture;
using testing::CountingObserver;
using testing::ScriptedSender;

class Templates : public BatchFixture {
 protected:
  Templates() : BatchFixture("template") {}

  // `text` as nullopt means no template, and each message then comes from the message column. With
  // skipBad set, a bad row is reported and the good rows of the same file still go.
  Plan PlanFor(const std::string& file, std::optional<std::string> text) {
    Plan plan = SendPlan(file, 1);
    plan.templateText = std::move(text);
    plan.skipBad = true;
    return plan;
  }

  // The messages a run sends, in row order, and the bad rows as "line: reason".
  struct Sent {
    std::vector<std::string> messages, bad;
  };
  // Builds a batch from `plan`, collecting its bad rows through the callback, then runs it with a
  // sender that accepts each row for one recipient. The texts are taken as the sender gets them,
  // so they are what filling produced and not what the file holds.
  static Sent Send(const Plan& plan) {
    Sent sent;
    std::mutex mutex;
    ScriptedSender sender([&](const Row& row, int) {
      // ScriptedSender calls its script outside its own lock, so the shared vector needs this one.
      std::lock_guard lock(mutex);
      sent.messages.push_back(row.message);
      return Answer(Accepted());
    });
    Batch batch(plan, [&](const BadRow& bad) { sent.bad.push_back(std::to_string(bad.line) + ": " + bad.reason); });
    CountingObserver observer;
    // A batch that is not usable is never run: messages stays empty, and the test still has the
    // bad rows to compare.
    if (batch.Usable()) (void)batch.Run(sender, {}, observer);
    return sent;
  }
};

TEST_F(Templates, EachRowsMessageIsTheTemplateFilledFromItsColumns) {
  const std::string people = "to,name,time\n09120000001,Ali,10:00\n09120000002,Sara,11:30\n";
  const struct {
    const char* name;
    std::string csv;
    std::optional<std::string> text;
    bool allowEmpty;
    std::vector<std::string> messages;
    std::vector<std::string> bad;
  } cases[] = {
      {"two placeholders", people, "Hi {{name}}, see you at {{time}}", false,
       {"Hi Ali, see you at 10:00", "Hi Sara, see you at 11:30"}, {}},
      {"one placeholder twice, spaces inside the braces", people, "{{ name }}! {{name}}?", false,
       {"Ali! Ali?", "Sara! Sara?"}, {}},
      {"{{{{ writes {{", people, "{{{{name}} is {{name}}", false, {"{{name}} is Ali", "{{name}} is Sara"}, {}},
      {"braces that open nothing are text", people, "a } b { c }} d {x}", false,
       {"a } b { c }} d {x}", "a } b { c }} d {x}"}, {}},
      {"any column, to and id too", "to,id\n09120000001,A7\n", "{{id}} for {{to}}", false, {"A7 for 09120000001"}, {}},
      {"a message column is not needed, and one there is not used",
       "to,message,name\n09120000001,ignored,Ali\n", "Hi {{name}}", false, {"Hi Ali"}, {}},
      {"a placeholder that names no column: every row bad", people, "Hi {{nick}}", false, {},
       {"2: the template's {{nick}} names no column of the file", "3: the template's {{nick}} names no column of the file"}},
      {"an empty value is a bad row", "to,name\n09120000001,\n09120000002,Sara\n", "Hi {{name}}", false, {"Hi Sara"},
       {"2: the name is empty, and the template's {{name}} needs it (--allow-empty sends it so)"}},
      {"an empty value with --allow-empty", "to,name\n09120000001,\n09120000002,Sara\n", "Hi {{name}}", true,
       {"Hi ", "Hi Sara"}, {}},
      {"a value that is not UTF-8", "to,name\n09120000001,caf\xE9\n", "Hi {{name}}", false, {},
       {"2: the name is not UTF-8 (byte 4)"}},  // counted from 1, as the template's bytes are
      {"without a template, braces are sent as written", "to,message\n09120000001,Hi {{name}}\n", std::nullopt, false,
       {"Hi {{name}}"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a file of its own (list1.csv, list2.csv and so on), so no case runs on
    // another's list.
    Plan plan = PlanFor(Write("list" + std::to_string(++n) + ".csv", c.csv), c.text);
    plan.allowEmpty = c.allowEmpty;
    const Sent sent = Send(plan);
    EXPECT_EQ(sent.messages, c.messages);
    EXPECT_EQ(sent.bad, c.bad);
  }
}

// The refusal must come from the Batch constructor, as nothing is run here. Bytes are counted from
// 1: in "Hi {{name" the braces open at byte 4, after "H", "i" and the space.
TEST_F(Templates, ATemplateThatCannotBeFilledIsRefusedBeforeAnyJournal) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"Hi {{name", "the template has {{ with no }} after it (at byte 4); write {{{{ for {{"},
      {"Hi {{ }}", "the template has {{}} with no column name in it (at byte 4)"},
  };
  // The list itself is good, so only the template can be the cause of the refusal.
  const std::string file = Write("list.csv", "to,name\n09120000001,Ali\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Batch batch(PlanFor(file, c.text), [](const BadRow&) {});
      ADD_FAILURE() << "not refused";
    } catch (const InputError& error) {
      EXPECT_EQ(std::string(error.what()), c.says);
    }
    // Checked after each case, since both use the same file and a journal left by the first would
    // still be there for the second.
    EXPECT_FALSE(fs::exists(DefaultJournalPath(file)));
  }
}

TEST_F(Templates, PartsAreMeasuredPerRowAfterFilling) {
  // 150 GSM-7 characters and a name: one part for Ali, two for a long name, and UCS-2 (three
  // parts of 67) for a Persian one.
  const std::string text = std::string(150, 'x') + " {{name}}";
  // The fixed text is 151 characters with its space. Ali makes it 154, within the 160 of a single
  // GSM-7 part; Alexandrina makes it 162, so two parts. A three-letter Persian name also gives
  // 154, but in UCS-2 that passes two parts of 67 (134) and takes three.
  const std::string file = Write("parts.csv",
                                 "to,name\n09120000001,Ali\n\"09120000002,09120000003\",Alexandrina\n"
                                 "09120000004,علی\n09120000005,Bob\n09120000006,رضا\n");
  Plan plan = PlanFor(file, text);
  const Checked checked = DryRun(plan, [](const BadRow&) {});
  EXPECT_EQ(checked.good, 5u);
  // In row order, 12 in all; the second row's two parts count once for each of its two recipients.
  EXPECT_EQ(checked.parts, 1 + 2 * 2 + 3 + 1 + 3);
  // Cost is parts times recipients: this row's 4 beats the 3 of a Persian row, though that one has
  // more segments per message.
  EXPECT_EQ(checked.costliest.line, 3u);  // two parts for each of two recipients
  EXPECT_EQ(checked.costliest.parts, 4);
  EXPECT_EQ(checked.costliest.segments, 2);
  EXPECT_EQ(checked.costliest.encoding, MessageEncoding::Gsm7);
  EXPECT_EQ(checked.turnedUcs2, 2u);
  EXPECT_EQ(checked.turnedUcs2Lines, (std::vector<std::size_t>{4, 6}));
  // A template that is UCS-2 itself: no row is turned by its values.
  plan.templateText = "سلام {{name}}";
  EXPECT_EQ(DryRun(plan, [](const BadRow&) {}).turnedUcs2, 0u);
}

// One journal serves the whole test: a first run leaves it half done, two changed plans are
// refused on it, and a plan without a template then finishes it.
TEST_F(Templates, AResumeKeepsTheJournalsTemplateAndRefusesAnother) {
  const std::string file = Write("resume.csv", "to,name\n09120000001,Ali\n09120000002,Sara\n");
  Plan plan = PlanFor(file, "Hi {{name}}");
  StopSource stop;
  ScriptedSender first([&](const Row&, int) {
    // Asked for during the first send, whose answer is still recorded; Sara's row is left for the
    // resume.
    stop.RequestStop();
    return Answer(Accepted());
  });
  CountingObserver observer;
  (void)batch::Run(plan, first, StopToken(stop), observer);

  // Copies of the first plan, each with one setting changed, so that setting alone decides whether
  // the journal is accepted.
  Plan other = plan;
  other.templateText = "Bye {{name}}";
  Plan none = plan;
  none.templateText.reset();
  Plan allowing = plan;
  // The template is the same here: a different allowEmpty is enough to be refused.
  allowing.allowEmpty = true;
  for (const Plan* refused : {&other, &allowing}) {
    try {
      Batch batch(*refused, [](const BadRow&) {});
      ADD_FAILURE() << "not refused";
    } catch (const InputError& error) {
      EXPECT_NE(std::string(error.what()).find("was written with"), std::string::npos) << error.what();
    }
  }
  // Without --template, the journal's is used: the file has no message column to read.
  EXPECT_EQ(Send(none).messages, (std::vector<std::string>{"Hi Sara"}));
}

}  // namespace
}  // namespace zelsms::batch
