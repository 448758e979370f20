// The profile files: field rules, the indented form, missing and empty files, reader errors and
// the temporary-file save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tarn/profiles/profile_files.hpp"
#include "tarn/profiles/profile_store.hpp"

namespace tarn::profiles {
namespace {
namespace fs = std::filesystem;

// Gives each test a scratch folder of its own and small helpers around the library calls. put()
// plants raw bytes and get() returns them, for checks on exact layout. load_text() and
// load_assoc_text() load through the library and turn the result back into compact JSON, or into
// "ERR " plus the message, so a table of cases can hold good and failing input as plain string
// pairs. The layout test at the end needs no folder and stands outside the fixture.
class ProfileFiles : public ::testing::Test {
protected:
  ProfileFiles() { fs::create_directories(dir_); }
  ~ProfileFiles() override {
    std::error_code ec;
    // The error_code form does not report a failed clean-up by throwing, which in a destructor
    // would end the whole test program.
    fs::remove_all(dir_, ec);
  }
  static fs::path fresh() {
    std::random_device rd;
    // The random number keeps test programs that run side by side out of each other's folders.
    return fs::temp_directory_path() / ("tarn-profiles-" + std::to_string(rd()));
  }
  void put(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is complete before
    // the next load. Opening it also cuts off what an earlier case had written.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string load_text() {
    auto r = load_profiles(dir_);
    return r ? json::to_json_string(*r) : "ERR " + r.error();
  }
  std::string load_assoc_text() {
    auto r = load_associations(dir_);
    return r ? json::to_json_string(*r) : "ERR " + r.error();
  }
  // Initialised before the constructor body runs, which can therefore create the folder. fresh()
  // is static because it runs while the object is still being built.
  fs::path dir_ = fresh();
};

TEST_F(ProfileFiles, MissingAndEmptyFiles) {
  EXPECT_EQ(load_text(), "[]");
  EXPECT_EQ(load_assoc_text(), "{}");
  put("profiles.json", "");
  put("profile-associations.json", "");
  EXPECT_EQ(load_text(), "[]");
  EXPECT_EQ(load_assoc_text(), "{}");
  put("profiles.json", "\n");
  EXPECT_EQ(load_text(), "ERR EOF while parsing a value at line 2 column 0");
  // A folder that does not exist yet is as good as a missing file.
  EXPECT_EQ(json::to_json_string(*load_profiles(dir_ / "nope")), "[]");
}

TEST_F(ProfileFiles, ReadingRules) {
  // The cases cover defaults, free member order, an ignored unknown member ("x") and the array
  // form, where values go by position. Error columns count from 1: the doubled `icon` is reported
  // at the closing quote of its second key, column 30, a missing `name` at the closing brace,
  // column 13, and a seventh array value at that value, column 21.
  struct Case {
    std::string file, answer;
  } cases[] = {
      {R"([{"name":"a"}])",
       R"([{"name":"a","location":null,"icon":null,"shortName":null,"extra":null}])"},
      {R"([{"extra":{"z":1,"a":[2]},"name":"b","useDefaultFlags":{"settings":true},"icon":"i","x":[1]}])",
       R"([{"name":"b","location":null,"useDefaultFlags":{"settings":true},"icon":"i","shortName":null,"extra":{"a":[2],"z":1}}])"},
      {R"([{"name":"c","useDefaultFlags":null,"location":"/p"}])",
       R"([{"name":"c","location":"/p","icon":null,"shortName":null,"extra":null}])"},
      {R"([["only a name"]])",
       R"([{"name":"only a name","location":null,"icon":null,"shortName":null,"extra":null}])"},
      {R"([{"name":"a","icon":"x","icon":"y"}])", "ERR duplicate field `icon` at line 1 column 30"},
      {R"([{"icon":"x"}])", "ERR missing field `name` at line 1 column 13"},
      {"[[]]",
       "ERR invalid length 0, expected struct StoredUserDataProfile with 6 elements at line 1 "
       "column 3"},
      {R"([["n",1,2,"i","s",3,4]])", "ERR trailing characters at line 1 column 21"},
      {R"({"name":"a"})", "ERR invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name":null}])", "ERR invalid type: null, expected a string at line 1 column 13"},
  };
  for (const auto& c : cases) {
    put("profiles.json", c.file);
    EXPECT_EQ(load_text(), c.answer) << c.file;
  }
}

TEST_F(ProfileFiles, AssociationsRules) {
  // A null map counts as absent. "[]" is accepted here, unlike "[[]]" for profiles, because
  // neither member is required. Repeated keys inside a map are allowed and the last wins, so "b"
  // ends as 3, whereas a repeated record field is an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"workspaces": null})", "{}"},
      {"[]", "{}"},
      {R"({"workspaces":{"b":1,"a":2,"b":3},"other":0})", R"({"workspaces":{"a":2,"b":3}})"},
      {R"({"empty_windows":{"w":"p"}})", R"({"empty_windows":{"w":"p"}})"},
  };
  for (const auto& [file, answer] : cases) {
    put("profile-associations.json", file);
    EXPECT_EQ(load_assoc_text(), answer) << file;
  }
}

TEST_F(ProfileFiles, SavesTheIndentedFormAtomically) {
  ASSERT_TRUE(save_profiles(dir_, {}));
  EXPECT_EQ(get("profiles.json"), "[]");

  // The compact input lacks location, icon and shortName, and names "b" before "a". The save below
  // must write the nulls out and put the keys of "extra" in order.
  put("profiles.json", R"([{"name":"x","useDefaultFlags":{"k":true},"extra":{"b":[],"a":{}}}])");
  auto list = load_profiles(dir_);
  ASSERT_TRUE(list);
  // Values follow the declaration order of the struct: name, location, default flags, icon, short
  // name, extra. The flags are left out here, so the second profile must have no "useDefaultFlags"
  // line at all, while its missing short name is written as null.
  list->push_back(StoredUserDataProfile{"y \"q\"", json::Value("loc"), std::nullopt, "i",
                                        std::nullopt, json::Value()});
  ASSERT_TRUE(save_profiles(dir_, *list));
  EXPECT_EQ(get("profiles.json"), "[\n"
                                  "  {\n"
                                  "    \"name\": \"x\",\n"
                                  "    \"location\": null,\n"
                                  "    \"useDefaultFlags\": {\n"
                                  "      \"k\": true\n"
                                  "    },\n"
                                  "    \"icon\": null,\n"
                                  "    \"shortName\": null,\n"
                                  "    \"extra\": {\n"
                                  "      \"a\": {},\n"
                                  "      \"b\": []\n"
                                  "    }\n"
                                  "  },\n"
                                  "  {\n"
                                  "    \"name\": \"y \\\"q\\\"\",\n"
                                  "    \"location\": \"loc\",\n"
                                  "    \"icon\": \"i\",\n"
                                  "    \"shortName\": null,\n"
                                  "    \"extra\": null\n"
                                  "  }\n"
                                  "]");
  EXPECT_FALSE(fs::exists(dir_ / "profiles.tmp"));
  // Compares the reloaded list with the one in memory as JSON text, which shows that the indents
  // and the escaped quotes do not change the data.
  EXPECT_EQ(json::to_json_string(*load_profiles(dir_)), json::to_json_string(*list));

  ASSERT_TRUE(save_associations(dir_, StoredProfileAssociations{}));
  EXPECT_EQ(get("profile-associations.json"), "{}");
  StoredProfileAssociations a;
  a.workspaces = std::map<std::string, json::Value>{{"file:///w", json::Value("p1")}};
  ASSERT_TRUE(save_associations(dir_, a));
  EXPECT_EQ(get("profile-associations.json"),
            "{\n  \"workspaces\": {\n    \"file:///w\": \"p1\"\n  }\n}");
}

TEST_F(ProfileFiles, SaveLeavesOnlyTheTargetAndKeepsALinkALink) {
  // A target that is not a file is refused and left as it was; nothing else is left behind.
  fs::create_directories(dir_ / "profiles.json" / "keep");
  // profiles.json is a folder with something in it here, so a save that replaced it would lose
  // "keep".
  auto r = save_profiles(dir_, {StoredUserDataProfile{"n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a regular file");
  EXPECT_TRUE(fs::is_directory(dir_ / "profiles.json" / "keep"));
  fs::remove_all(dir_ / "profiles.json");

  // A profiles file linked from elsewhere gets the new list where it lives; the link stays.
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "mine.json") << "[]";
  // The link's target is relative and resolves from the folder that holds the link, not from the
  // working directory.
  fs::create_symlink("elsewhere/mine.json", dir_ / "profiles.json");
  ASSERT_TRUE(save_profiles(dir_, {StoredUserDataProfile{"n"}}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "profiles.json"));
  EXPECT_EQ(load_text(),
            R"([{"name":"n","location":null,"icon":null,"shortName":null,"extra":null}])");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before they are compared. A
  // leftover temporary file would appear as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "profiles.json"}));
  EXPECT_EQ(fs::directory_iterator(dir_ / "elsewhere")->path().filename(), "mine.json");
}

TEST_F(ProfileFiles, SaveCreatesTheFolder) {
  // Neither "a" nor "b" exists yet, so the save has to create both levels before it can write.
  ASSERT_TRUE(save_profiles(dir_ / "a" / "b", {}));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "profiles.json"));
  auto store = prepare_profile_store(dir_ / "UserData");
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory((*store)->dir()));
  // A regular file in the place of a parent folder makes the creation fail, which shows the prefix
  // and the system's message together.
  put("file", "x");
  auto bad = prepare_profile_store(dir_ / "file" / "UserData");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "create UserData: Not a directory (os error 20)");
}

TEST(IndentCompactJson, Layout) {
  // The string value holds each structural character and an escaped quote and must come through
  // unchanged. The 1 sits two levels deep, hence four spaces, while the empty "c" and "d" stay on
  // one line.
  EXPECT_EQ(indent_compact_json(R"({"a":[1,{"b":"x,y:[]{}\"z"}],"c":{},"d":[]})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:[]{}\\\"z\"\n    }\n  ],\n"
            "  \"c\": {},\n  \"d\": []\n}");
  // A bare value has no structure, so it is copied character by character with no line break.
  EXPECT_EQ(indent_compact_json("null"), "null");
}

} // namespace
} // namespace tarn::profiles
