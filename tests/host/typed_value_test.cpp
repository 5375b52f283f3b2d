// Typed values: formats, the printed text, and reading them back.
#include "host/assistant/typed_value.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// Packs C arguments into typed cJSON values, prints them, and unpacks both packed and parsed ones.
// This helper takes over the value it is given: it copies the printed text, then frees the text
// and the value, so a packing call can be passed in directly. A print that fails yields an empty
// string, which shows up as a mismatch.
std::string printed(cJSON* value) {
  char* text = print_typed(value);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(value);
  return out;
}

TEST(TypedValueTest, FormatsAcceptedAndRefused) {
  // Several items need parentheses and a single item must not have them, so "(is)" passes while
  // "is" and "(s)" fail. The letter v is accepted inside parentheses but not alone.
  struct Case {
    const char* format;
    bool valid;
  } cases[] = {{"s", true},        {"i", true},      {"y", true},      {"d", true},
               {"v", false},       {"(s)", false},  {"()", false},   {"(is)", true},
               {"(sssss)", true}, {"(isv)", true}, {"(ix)", false}, {"is", false},
               {"(is", false},     {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(typed_format_valid(c.format), c.valid) << c.format;
  }
  EXPECT_EQ(PackTyped("(s)", "a"), nullptr);
  cJSON* two = PackTyped("(is)", 1, "a");
  ASSERT_NE(two, nullptr);
  int i = 0;
  const char* s = nullptr;
  EXPECT_EQ(UnpackTyped(two, "(is)", &i, &s), 1);
  // A sound value is still refused when the requested format differs from its own.
  EXPECT_EQ(UnpackTyped(two, "(s)", &s), 0);
  cJSON_Delete(two);
}

TEST(TypedValueTest, PrintedTextKeepsTheKeyOrder) {
  EXPECT_EQ(printed(PackTyped("s", "ASSISTANT")), R"j({"D":0,"T":"s","V":"ASSISTANT"})j");
  EXPECT_EQ(printed(PackTyped("i", -7)), R"j({"D":0,"T":"i","V":-7})j");
  // The y type keeps the low 8 bits: 300 - 256 = 44.
  EXPECT_EQ(printed(PackTyped("y", 300)), R"j({"D":0,"T":"y","V":44})j");
  EXPECT_EQ(printed(PackTyped("(is)", 1, "x")),
            R"j({"D":1,"T":"(is)","V":[{"D":0,"T":"i","V":1},{"D":0,"T":"s","V":"x"}]})j");
  EXPECT_EQ(PackTyped("s", nullptr), nullptr);
  // One null string fails the whole group, so no half-filled value is returned.
  EXPECT_EQ(PackTyped("(si)", nullptr, 1), nullptr);
}

TEST(TypedValueTest, ReadBackFromParsedText) {
  // The outer keys are lower case here, and reading accepts them like the upper-case ones.
  cJSON* value =
      cJSON_Parse(R"j({"d":1,"t":"(sv)","v":[{"D":0,"T":"s","V":"a"},{"D":0,"T":"i","V":5}]})j");
  ASSERT_NE(value, nullptr);
  const char* s = nullptr;
  // Points at an item owned by value, so it is used before cJSON_Delete and never deleted itself.
  const cJSON* inner = nullptr;
  ASSERT_EQ(UnpackTyped(value, "(sv)", &s, &inner), 1);
  EXPECT_STREQ(s, "a");
  int i = 0;
  EXPECT_EQ(UnpackTyped(inner, "i", &i), 1);
  EXPECT_EQ(i, 5);
  cJSON_Delete(value);

  struct Case {
    const char* text;
    const char* format;
  } refused[] = {
      {R"j({"D":1,"T":"s","V":"a"})j", "s"},                            // scalar with D 1
      {R"j({"D":0,"T":"s"})j", "s"},                                    // no value
      {R"j({"D":0,"T":"i","V":"a"})j", "i"},                            // wrong kind
      {R"j({"D":0,"T":"s","V":"a"})j", "i"},                            // other format
      {R"j({"D":1,"T":"(is)","V":[{"D":0,"T":"i","V":1}]})j", "(is)"},  // too few items
      {R"j({"D":1,"T":"(is)","V":{}})j", "(is)"},                       // not an array
  };
  for (const Case& c : refused) {
    cJSON* v = cJSON_Parse(c.text);
    int out_i = 0;
    const char* out_s = nullptr;
    const std::string f = c.format;
    // The variable arguments must match the format in number and type, so each format has its own
    // call.
    const int ok = f == "s"   ? UnpackTyped(v, "s", &out_s)
                   : f == "i" ? UnpackTyped(v, "i", &out_i)
                              : UnpackTyped(v, "(is)", &out_i, &out_s);
    EXPECT_EQ(ok, 0) << c.text;
    cJSON_Delete(v);
  }
}

}  // namespace
}  // namespace host
