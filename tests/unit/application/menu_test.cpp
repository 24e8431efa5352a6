/*
 * Checks the menu bar's texts and item ids in both languages, then the command that changes the
 * menu language. The first tests read the model directly and map its ids to actions. The later
 * ones send set_menu_language through the dispatcher to a recording app and wait for the reply.
 * There the app stands in for the shell: it either records the language or returns an error that
 * must reach the caller.
 */
#include "application/menu.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "../support/recording_app.hpp"
#include "application/dispatcher.hpp"

namespace {

TEST(MenuLanguage, OnlyTheExactTextEnSelectsEnglish) {
  for (auto lang : {"en", "de", "EN", "En", "en-US", "en_GB", "", "fr", " en"}) {
    auto bar = menu::model(lang);
    bool english = std::string_view(lang) == "en";
    EXPECT_EQ(bar[1].title, english ? "File" : "Ablage") << lang;
    EXPECT_EQ(menu::about(lang).comments,
              english ? "Quelmor to USB & Backup USB" : "ISO auf USB brennen & USB sichern")
        << lang;
  }
}

TEST(MenuModel, IdsAreTheSameInBothLanguagesAndNineteenOfThemAreKnown) {
  // Ids are collected in menu order, so comparing the two vectors also proves equal order and
  // equal repeats, not just the same set.
  auto ids = [](std::string_view lang) {
    std::vector<std::string> out;
    for (const auto& s : menu::model(lang))
      for (const auto& i : s.items)
        if (i.kind == menu::Item::Kind::custom) out.push_back(i.id);
    return out;
  };
  auto de = ids("de");
  EXPECT_EQ(de, ids("en"));
  // A set drops repeats, so a size of 16 means 16 different forwarded ids; with the three handled
  // apart that makes 19.
  std::set<std::string> forwarded;
  for (const auto& id : de) {
    auto action = menu::action_for(id);
    EXPECT_NE(action, menu::Action::none) << id;
    if (action == menu::Action::emit) forwarded.insert(id);
  }
  EXPECT_EQ(de.size(), 19u);
  EXPECT_EQ(forwarded.size(), 16u);  // plus the two language items and the project page
  EXPECT_EQ(menu::action_for("lang_de"), menu::Action::switch_to_german);
  EXPECT_EQ(menu::action_for("lang_en"), menu::Action::switch_to_english);
  EXPECT_EQ(menu::action_for("github"), menu::Action::open_project_page);
  for (auto other : {"about", "quit", "Help", "help ", "", "lang_fr"}) EXPECT_EQ(menu::action_for(other), menu::Action::none) << other;
}

TEST(MenuModel, TheEnglishWriteItemIsTheProductName) {
  for (const auto& s : menu::model("en"))
    for (const auto& i : s.items)
      if (i.id == "start_burn") {
        EXPECT_EQ(i.label, "Quelmor to USB");
      }
  auto about = menu::about("en");
  EXPECT_EQ(about.name, "Quelmor to USB");
  EXPECT_EQ(about.version, "1.4.18");
}

// The callback captures the local promise by reference, so get() must wait for the reply before
// this function returns. It also makes a reply from another thread work.
Result<std::string> call(RecordingApp& app, Json args) {
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  EXPECT_TRUE(commands::dispatch(app, "set_menu_language", std::move(args),
                                 [&](Result<std::string> r) { promise.set_value(r); }));
  return future.get();
}

TEST(SetMenuLanguage, PassesTheLanguageOnAndRepliesNull) {
  RecordingApp app;
  EXPECT_EQ(call(app, Json{{"lang", "en"}}), Result<std::string>("null"));
  // The command does not check the value: "EN" arrives as sent, although the model would treat it
  // as German.
  EXPECT_EQ(call(app, Json{{"lang", "EN"}}), Result<std::string>("null"));
  EXPECT_EQ(app.menu_languages, (std::vector<std::string>{"en", "EN"}));
  auto missing = call(app, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `lang` for command `set_menu_language`: command set_menu_language missing required key lang");
}

class FailingMenuApp : public RecordingApp {
 public:
  Status set_menu_language(std::string_view) override { return fail("menu bar refused"); }
};

TEST(SetMenuLanguage, RepliesTheShellsMenuError) {
  FailingMenuApp app;
  auto r = call(app, Json{{"lang", "de"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu bar refused");
}

}  // namespace
